// How much later than the pause it asked for a module thread's next step may
// show in the bench's journal or the log: the thread's wake-up, its open and
// write through FUSE (or its log call), and the journal's own stamp.
//
// Natively, on the project's 2-core machine running six tests at once beside
// two busy loops, the most seen was 9.9 ms (40 pauses of the alternating
// thread and the watcher); the native slack is far above that and still
// fails a pause 0.1 s too long. Instrumented builds (ThreadSanitizer,
// AddressSanitizer), the leak run under valgrind (DREVIN_LEAK_RUN) and
// user-mode emulation run every step several times slower, and get their
// factor's worth more.
#ifndef DREVIN_TESTS_TIMING_SLACK_H
#define DREVIN_TESTS_TIMING_SLACK_H

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "emulation.h"

namespace testsupport {

constexpr std::chrono::milliseconds native_slack{75};

inline int slack_factor() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool instrumented = true;
#else
  constexpr bool instrumented = false;
#endif
  if (std::getenv("DREVIN_LEAK_RUN") != nullptr) return 4;
  if (instrumented) return 3;
  return emulation::tolerance_factor;
}

// The slack for this build and run, in nanoseconds.
inline int64_t slack_ns() {
  return std::chrono::nanoseconds(native_slack).count() * slack_factor();
}

}  // namespace testsupport

#endif
