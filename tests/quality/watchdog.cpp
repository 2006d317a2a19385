/*
 * Every 100 ms, a thread started by the constructor sums the caller's progress counters and aborts
 * the process, after printing each counter and the live thread count to stderr, once the sum has
 * not changed for longer than `stall_limit`. The destructor clears `watching_` and joins, so
 * `progress` must outlive the watchdog.
 */
#include "watchdog.h"

#include <cstdio>
#include <cstdlib>

#include "lights_fixture.h"

namespace quality {

watchdog::watchdog(const std::vector<std::atomic<long>>& progress, std::chrono::seconds stall_limit)
    : thread_([this, &progress, stall_limit] {
        // Starting at -1 makes a first sum of zero or more count as a change, which starts the
        // stall clock.
        long last = -1;
        auto last_change = std::chrono::steady_clock::now();
        while (watching_.load()) {
          long now = 0;
          for (const auto& p : progress) now += p.load();
          if (now != last) {
            last = now;
            last_change = std::chrono::steady_clock::now();
          } else if (std::chrono::steady_clock::now() - last_change > stall_limit) {
            std::fprintf(stderr, "watchdog: no call finished for %lld s (deadlock); calls per thread:",
                         static_cast<long long>(stall_limit.count()));
            for (const auto& p : progress) std::fprintf(stderr, " %ld", p.load());
            std::fprintf(stderr, "; %d threads alive\n", testsupport::live_threads());
            std::abort();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }) {}

watchdog::~watchdog() {
  watching_.store(false);
  thread_.join();
}

}  // namespace quality
