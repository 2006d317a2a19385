// nanosleep is defined here, in the test executable, and exported from it:
// the module's calls bind to it first, and it hands them on to the C
// library's after noting who sleeps for how long.
#include "pause_watch.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

struct sleeper {
  std::atomic<pid_t> tid{0};
  std::atomic<int64_t> asked_ns{-1};  // -1 while not sleeping
};
// More than the threads of any test process; a thread beyond them is not
// watched.
sleeper sleepers[128];

sleeper* slot_of(pid_t tid) {
  for (sleeper& s : sleepers) {
    pid_t owner = s.tid.load();
    if (owner == tid) return &s;
    if (owner == 0 && s.tid.compare_exchange_strong(owner, tid)) return &s;
  }
  return nullptr;
}

using nanosleep_fn = int (*)(const timespec*, timespec*);

nanosleep_fn real_nanosleep() {
  static const auto real = reinterpret_cast<nanosleep_fn>(dlsym(RTLD_NEXT, "nanosleep"));
  return real;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int nanosleep(const timespec* asked, timespec* left) {
  sleeper* s = asked != nullptr ? slot_of(gettid()) : nullptr;
  if (s != nullptr) s->asked_ns.store(static_cast<int64_t>(asked->tv_sec) * 1000000000 + asked->tv_nsec);
  const int result = real_nanosleep()(asked, left);
  if (s != nullptr) s->asked_ns.store(-1);
  return result;
}

namespace testsupport {

bool wait_for_pause(pid_t tid, std::chrono::nanoseconds length, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const sleeper& s : sleepers) {
      if (s.tid.load() == tid && s.asked_ns.load() == length.count()) return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testsupport
