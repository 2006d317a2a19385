// However fast requests come, the module keeps only a handful of threads.
#include <android/log.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "emulation.h"
#include "lights_fixture.h"
#include "timing_slack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::count_log;
using testsupport::lights_test;
using testsupport::live_threads;

// The README's promise: at most two threads of each kind running, one in its
// loop and one starting or leaving. A thread with nothing left to run calls
// itself "lights-ended" and exits; for that moment it is alive beside them.
constexpr int per_kind_bound = 2;
const char* const kinds[] = {"lights-battery", "lights-alt-led"};
// Threads that have finished and not yet exited, at one moment: in 12 runs
// of the burst beside two busy loops the samples saw at most 2 "ended" and
// at most 5 module threads in all. A thread's exit takes longer under a
// sanitizer (one run saw 7 in all under AddressSanitizer), valgrind and
// emulation.
const int exiting_allowance = 2 * testsupport::slack_factor();

// The threads of this process that are not the test's own, whatever they
// call themselves: in all, and by name (/proc/self/task/*/comm).
struct module_threads {
  int total = 0;
  std::map<std::string, int> by_name;
};

std::mutex own_mutex;
std::set<pid_t> own_tids;

// Marks the calling thread as the test's own.
void own_thread() {
  std::lock_guard<std::mutex> lock(own_mutex);
  own_tids.insert(gettid());
}

module_threads list_module_threads() {
  module_threads seen;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return seen;
  std::lock_guard<std::mutex> lock(own_mutex);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (own_tids.count(static_cast<pid_t>(std::atoi(entry->d_name))) != 0) continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
    ++seen.by_name[name];
    ++seen.total;
  }
  closedir(dir);
  // An emulator's own thread is no thread of the module.
  seen.total -= emulation::own_threads;
  return seen;
}

// A listing is no snapshot: a thread read early under its old name and one
// created after it was counted out can both show in one. Two listings one
// after the other, and what both saw, count.
module_threads count_module_threads() {
  const module_threads first = list_module_threads();
  module_threads both = list_module_threads();
  both.total = std::min(both.total, first.total);
  for (auto& [name, n] : both.by_name) {
    const auto it = first.by_name.find(name);
    n = std::min(n, it != first.by_name.end() ? it->second : 0);
  }
  return both;
}

// Samples the module's threads every 100 us until stopped, keeping the
// most seen at once.
class thread_sampler {
 public:
  thread_sampler()
      : thread_([this] {
          own_thread();
          started_.store(true);
          while (sampling_.load()) take();
        }) {
    while (!started_.load()) std::this_thread::sleep_for(100us);
  }
  ~thread_sampler() { stop(); }
  void take() {
    const module_threads now = count_module_threads();
    std::lock_guard<std::mutex> lock(mutex_);
    most_.total = std::max(most_.total, now.total);
    for (const auto& [name, n] : now.by_name) most_.by_name[name] = std::max(most_.by_name[name], n);
  }
  void stop() {
    sampling_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  module_threads most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }

 private:
  std::atomic<bool> sampling_{true};
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  module_threads most_;
  std::thread thread_;
};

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

  own_thread();
  thread_sampler sampler;
  // Main thread and sampler, before any module thread exists.
  const int baseline = live_threads();

  std::vector<std::thread> workers;
  for (int w = 0; w < callers; ++w) {
    workers.emplace_back([&, w] {
      own_thread();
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
  // Then, once the burst's threads are gone, both lit until the alternating
  // thread is in the pause after its first pass, so that a thread is in its
  // loop for the last request to stop. That request starts no thread: the
  // battery goes dark.
  ASSERT_EQ(set(battery, 0), 0);
  ASSERT_TRUE(testsupport::wait_for_threads(baseline, 6s));
  ASSERT_EQ(set(notifications, 0xFF0000FFu), 0);
  const size_t dual = mark();
  ASSERT_EQ(set(battery, 0xFF00FF00), 0);
  const pid_t alternator = first_thread_event(sandbox::op::write, dual, 3s).tid;
  ASSERT_NE(alternator, 0) << "no alternating thread wrote";
  ASSERT_TRUE(testsupport::wait_for_pause(alternator, 2s, 3s));
  const size_t last = mark();
  ASSERT_EQ(set(battery, 0), 0);
  const int64_t stopped_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();

  const bool drained = testsupport::wait_for_threads(baseline, 6s);
  sampler.stop();
  module_threads most = sampler.most();
  std::printf("most module threads at once: %d\n", most.total);
  EXPECT_LE(most.total, per_kind_bound * 2 + exiting_allowance) << "threads of the module, by any name";
  for (const char* kind : kinds) {
    std::printf("most %s threads alive at once: %d\n", kind, most.by_name[kind]);
    RecordProperty(std::string("most_") + kind, most.by_name[kind]);
    EXPECT_LE(most.by_name[kind], per_kind_bound) << kind;
    EXPECT_GT(most.by_name[kind], 0) << kind << ": the burst should have started threads";
  }
  EXPECT_TRUE(drained) << live_threads() - baseline << " threads alive 6 s after the burst";
  // Every watcher started, superseded or not, says it is done.
  EXPECT_EQ(count_log("lights", "battery_level_check: done with thread"),
            count_log("lights", "start_battery_thread: start thread"));
  // A thread the last request stopped may finish the pass it had begun, at
  // once, and writes nothing after its pause: the alternating thread had
  // just begun its 2 s pause.
  for (const auto& e : bench().writes(last)) {
    if (e.tid == gettid()) continue;
    EXPECT_LT(e.mono_ns, stopped_ns + testsupport::slack_ns())
        << "thread " << e.tid << " wrote " << sandbox::attr_name(e.which) << " "
        << (e.mono_ns - stopped_ns) / 1000000 << " ms after the last request stopped it";
  }
}

// Watchers that cannot end: the log blocks every "done" line until released,
// as a congested log might. Requests go on starting watchers all the same;
// the module must neither keep more than the bound alive nor make a request
// wait for one to end, and once the log moves again every start still gets
// its done line.
std::atomic<bool> hold_done_lines{true};
std::atomic<long> start_lines{0};
std::atomic<long> held_lines{0};
std::atomic<long> done_lines{0};

void holding_logger(const __android_logger_data*, const char* message) {
  if (message == nullptr) return;
  if (std::strcmp(message, "start_battery_thread: start thread") == 0) ++start_lines;
  if (std::strcmp(message, "battery_level_check: done with thread") == 0) {
    ++held_lines;
    while (hold_done_lines.load()) std::this_thread::sleep_for(1ms);
    ++done_lines;
  }
}

TEST_F(ThreadBound, WatchersHeldByTheLogStayWithinTheBoundAndNoRequestWaits) {
  constexpr int requests = 40;
  bench().set_status("Charging\n");
  light_device_t* battery = open_light("battery");
  __android_log_set_logger(holding_logger);
  own_thread();
  const int baseline = live_threads();

  // The first watcher is in its loop once it has checked; the second waits
  // for its guard until the third request supersedes it, and its done line
  // is held.
  const size_t from = mark();
  ASSERT_EQ(set(battery, 0xFF00FF00), 0);
  ASSERT_NE(first_thread_event(sandbox::op::read, from, 3s).tid, 0) << "the first watcher never checked";
  ASSERT_EQ(set(battery, 0xFF00FF00), 0);
  ASSERT_EQ(set(battery, 0xFF00FF00), 0);
  for (int i = 0; i < 3000 && held_lines.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held_lines.load(), 1) << "the superseded watcher's done line should be held by now";

  thread_sampler sampler;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < requests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(set(battery, 0xFF00FF00), 0);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    // Let a new watcher reach the log, as far as the bound lets it exist.
    std::this_thread::sleep_for(2ms);
  }
  const size_t last = mark();
  ASSERT_EQ(set(battery, 0), 0);
  std::this_thread::sleep_for(20ms);
  sampler.stop();
  module_threads most = sampler.most();
  // The first watcher in its loop and the second in its held log call; no
  // watcher can end while its line is held, so none is exiting.
  EXPECT_EQ(most.total, per_kind_bound) << "threads of the module, by any name";
  EXPECT_EQ(most.by_name["lights-battery"], per_kind_bound);
  // A start that had to wait for a watcher to end would wait for good here.
  EXPECT_LT(slowest, 250ms) << "a request waited for a watcher";

  hold_done_lines.store(false);
  EXPECT_TRUE(testsupport::wait_for_threads(baseline, 7s))
      << live_threads() - baseline << " threads alive 7 s after the log moved again";
  EXPECT_EQ(start_lines.load(), requests + 3);
  EXPECT_EQ(done_lines.load(), requests + 3) << "every watcher started says it is done";
  for (const auto& e : bench().writes(last)) {
    EXPECT_EQ(e.tid, gettid()) << sandbox::attr_name(e.which) << " written by a stopped watcher";
  }
}

}  // namespace
