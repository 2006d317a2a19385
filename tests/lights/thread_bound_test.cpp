// However fast requests come, the module keeps only a handful of threads.
#include <android/log.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "lights_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::count_log;
using testsupport::lights_test;
using testsupport::live_threads;

// The README's promise: at most two threads of each kind alive, one in its
// loop and one starting or leaving.
constexpr int per_kind_bound = 2;
const char* const kinds[] = {"lights-battery", "lights-alt-led"};

// Threads of this process by name (/proc/self/task/*/comm).
std::map<std::string, int> threads_by_name() {
  std::map<std::string, int> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
    ++names[name];
  }
  closedir(dir);
  return names;
}

class ThreadBound : public lights_test {};

// 10,000 arbitrations from 4 callers, every one of which starts a thread:
// the battery stays green while charging (a watcher each time) and the
// notification flips on and off (the alternating thread while it is on).
TEST_F(ThreadBound, BurstOfArbitrationsKeepsFewThreadsAndLeavesNone) {
  constexpr int callers = 4;
  constexpr int per_caller = 2500;
  bench().set_status("Charging\n");
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");

  std::atomic<bool> sampling{true};
  std::map<std::string, int> most;
  std::thread sampler([&] {
    while (sampling.load()) {
      for (const auto& [name, n] : threads_by_name()) most[name] = std::max(most[name], n);
      std::this_thread::sleep_for(100us);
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
  // A last request that starts no thread: whatever the notification ended
  // as, the battery goes dark.
  const size_t last = mark();
  ASSERT_EQ(set(battery, 0), 0);

  const bool drained = testsupport::wait_for_threads(baseline, 6s);
  sampling.store(false);
  sampler.join();
  for (const char* kind : kinds) {
    std::printf("most %s threads alive at once: %d\n", kind, most[kind]);
    RecordProperty(std::string("most_") + kind, most[kind]);
    EXPECT_LE(most[kind], per_kind_bound) << kind;
    EXPECT_GT(most[kind], 0) << kind << ": the burst should have started threads";
  }
  EXPECT_TRUE(drained) << live_threads() - baseline << " threads alive 6 s after the burst";
  // Every watcher started, superseded or not, says it is done.
  EXPECT_EQ(count_log("lights", "battery_level_check: done with thread"),
            count_log("lights", "start_battery_thread: start thread"));
  // Nothing a stopped thread did outlived the last request.
  for (const auto& e : bench().writes(last)) {
    EXPECT_EQ(e.tid, gettid()) << sandbox::attr_name(e.which) << " written by a stopped thread";
  }
}

// Watchers that cannot end: the log blocks every "done" line until released,
// as a congested log might. Requests go on starting watchers all the same;
// the module must neither keep more than the bound alive nor make a request
// wait for one to end, and once the log moves again every start still gets
// its done line.
std::atomic<bool> hold_done_lines{true};
std::atomic<long> start_lines{0};
std::atomic<long> done_lines{0};

void holding_logger(const __android_logger_data*, const char* message) {
  if (message == nullptr) return;
  if (std::strcmp(message, "start_battery_thread: start thread") == 0) ++start_lines;
  if (std::strcmp(message, "battery_level_check: done with thread") == 0) {
    while (hold_done_lines.load()) std::this_thread::sleep_for(1ms);
    ++done_lines;
  }
}

TEST_F(ThreadBound, WatchersHeldByTheLogStayWithinTheBoundAndNoRequestWaits) {
  constexpr int requests = 40;
  bench().set_status("Charging\n");
  light_device_t* battery = open_light("battery");
  __android_log_set_logger(holding_logger);
  const int baseline = live_threads();

  int most = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < requests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(set(battery, 0xFF00FF00), 0);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    // Let the new watcher reach the log, as far as the bound lets it exist.
    std::this_thread::sleep_for(2ms);
    most = std::max(most, threads_by_name()["lights-battery"]);
  }
  const size_t last = mark();
  ASSERT_EQ(set(battery, 0), 0);
  EXPECT_LE(most, per_kind_bound);
  EXPECT_EQ(most, per_kind_bound) << "the log should have held watchers up to the bound";
  // A start that had to wait for a watcher to end would wait for good here.
  EXPECT_LT(slowest, 250ms) << "a request waited for a watcher";

  hold_done_lines.store(false);
  EXPECT_TRUE(testsupport::wait_for_threads(baseline, 7s))
      << live_threads() - baseline << " threads alive 7 s after the log moved again";
  EXPECT_EQ(start_lines.load(), requests);
  EXPECT_EQ(done_lines.load(), requests) << "every watcher started says it is done";
  for (const auto& e : bench().writes(last)) {
    EXPECT_EQ(e.tid, gettid()) << sandbox::attr_name(e.which) << " written by a stopped watcher";
  }
}

}  // namespace
