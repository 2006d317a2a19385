// However fast requests come, the module keeps only a handful of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lights_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::lights_test;
using testsupport::live_threads;

class ThreadBound : public lights_test {};

// 10,000 arbitrations from 4 callers, every one of which starts a thread:
// the battery stays green while charging (a watcher each time) and the
// notification flips on and off (the alternating thread while it is on).
TEST_F(ThreadBound, BurstOfArbitrationsKeepsFewThreadsAndLeavesNone) {
  constexpr int callers = 4;
  constexpr int per_caller = 2500;
  constexpr int module_thread_bound = 16;
  bench().set_status("Charging\n");
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");

  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int n = live_threads();
      if (n > most.load()) most.store(n);
      std::this_thread::sleep_for(200us);
    }
  });
  // Main thread and sampler, before any module thread exists.
  const int baseline = live_threads();

  std::vector<std::thread> workers;
  for (int w = 0; w < callers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < per_caller; ++i) {
        if (w % 2 == 0) {
          EXPECT_EQ(set(battery, 0xFF00FF00), 0);
        } else {
          EXPECT_EQ(set(notifications, (i % 2) != 0 ? 0xFF0000FFu : 0u), 0);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  // A last request that starts no thread.
  ASSERT_EQ(set(battery, 0), 0);
  const auto burst_end = std::chrono::steady_clock::now();

  const bool drained = testsupport::wait_for_threads(baseline, 6s);
  sampling.store(false);
  sampler.join();
  EXPECT_TRUE(drained) << live_threads() - 1 << " module threads alive 6 s after the burst";
  EXPECT_LT(std::chrono::steady_clock::now() - burst_end, 6s);
  const int module_threads = most.load() - baseline - callers;
  RecordProperty("most_module_threads", module_threads);
  std::printf("most module threads alive at once: %d\n", module_threads);
  EXPECT_LE(module_threads, module_thread_bound);
  EXPECT_GT(module_threads, 0) << "the burst should have started threads";
}

}  // namespace
