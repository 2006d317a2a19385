// Which thread of this process sleeps in nanosleep now, and for how long it
// asked to: the module's threads sleep only in their pauses, so a thread
// seen in its pause has acted on everything it read before it. The module's
// nanosleep calls bind to the virtual clock's (sandbox/virtual_clock.h),
// which notes them whether the clock is on or not.
#ifndef DREVIN_TESTS_PAUSE_WATCH_H
#define DREVIN_TESTS_PAUSE_WATCH_H

#include <sys/types.h>

#include <chrono>

namespace testsupport {

// Waits until thread `tid` sleeps in a nanosleep of exactly `length`: on
// the virtual clock, moving it up to `timeout` on.
bool wait_for_pause(pid_t tid, std::chrono::nanoseconds length, std::chrono::milliseconds timeout);

}  // namespace testsupport

#endif
