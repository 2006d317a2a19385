/*
 * Waits until a given thread is seen in a nanosleep of an exact length, moving the virtual clock
 * when it is on and otherwise polling every millisecond.
 */
#include "pause_watch.h"

#include <thread>

#include "virtual_clock.h"

namespace testsupport {

bool wait_for_pause(pid_t tid, std::chrono::nanoseconds length, std::chrono::milliseconds timeout) {
  // The match is exact to the nanosecond: a 500 ms pause matches only 500'000'000.
  auto in_pause = [&] { return vclock::pause_of(tid) == length.count(); };
  if (vclock::active()) {
    return vclock::advance_until(in_pause, vclock::now_ns() + std::chrono::nanoseconds(timeout).count());
  }
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!in_pause()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
