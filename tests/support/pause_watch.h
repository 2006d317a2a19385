// Which thread of this process sleeps in nanosleep now, and for how long it
// asked to: the module's threads sleep only in their pauses, so a thread
// seen in its pause has acted on everything it read before it.
#ifndef DREVIN_TESTS_PAUSE_WATCH_H
#define DREVIN_TESTS_PAUSE_WATCH_H

#include <sys/types.h>

#include <chrono>

namespace testsupport {

// Waits until thread `tid` sleeps in a nanosleep of exactly `length`.
bool wait_for_pause(pid_t tid, std::chrono::nanoseconds length, std::chrono::milliseconds timeout);

}  // namespace testsupport

#endif
