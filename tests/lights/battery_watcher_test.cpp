// The battery status check and the watcher thread: charging shows amber, full
// switches to green and ends the watcher, repeated statuses write nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <dlfcn.h>

#include <atomic>

#include <thread>

#include "lights_fixture.h"
#include "timing_slack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::count_log;
using testsupport::lights_test;
using testsupport::live_threads;
using testsupport::wait_for_log;
using testsupport::write_pair;
using pairs = std::vector<write_pair>;

const pairs amber_on = {{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}};
const pairs green_on = {{"amber/brightness", "0\n"}, {"green/brightness", "1\n"}};
const char* const start_line = "start_battery_thread: start thread";
const char* const done_line = "battery_level_check: done with thread";

pairs concat(pairs a, const pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

size_t status_reads(const std::vector<sandbox::event>& events) {
  size_t n = 0;
  for (const auto& e : events) {
    n += (e.what == sandbox::op::read && e.which == sandbox::attr::battery_status) ? 1 : 0;
  }
  return n;
}

class BatteryWatcher : public lights_test {};

TEST_F(BatteryWatcher, ChargingShowsAmberUntilFullThenGreenAndTheWatcherEnds) {
  light_device_t* battery = open_light("battery");
  bench().set_status("Charging\n");

  // The check sees a new charging status, then the override renders the
  // steady green request amber once more.
  size_t from = mark();
  ASSERT_EQ(set(battery, 0xFF00FF00), 0);
  EXPECT_EQ(writes_since(from), concat(amber_on, amber_on));
  EXPECT_EQ(count_log("lights", start_line), 1u);
  EXPECT_EQ(live_threads(), 2) << "the watcher runs";

  // An unchanged status is polled every five seconds and writes nothing:
  // the request's check, the watcher's first at once, its second 5 s later.
  ASSERT_TRUE(bench().wait_until(
      [](const std::vector<sandbox::event>& e) { return status_reads(e) >= 3; }, 7s, from));
  EXPECT_EQ(writes_since(from).size(), 4u);

  // Full: the watcher turns the LEDs green and ends after its pause.
  from = mark();
  bench().set_status("Full\n");
  ASSERT_TRUE(wait_for_writes(from, 2, 6s));
  const auto writes = bench().writes(from);
  EXPECT_EQ(testsupport::as_pairs(writes), green_on);
  EXPECT_NE(writes[0].tid, gettid()) << "written by the watcher";
  // It ends after one more pause of 5 s, which began after its green write.
  ASSERT_TRUE(wait_for_log("lights", done_line, 1, 7s));
  int64_t done_ns = 0;
  for (const auto& line : testsupport::log_lines()) {
    if (line.message == done_line) done_ns = line.mono_ns;
  }
  EXPECT_GE(done_ns - writes[1].mono_ns, 5'000'000'001);
  EXPECT_LE(done_ns - writes[1].mono_ns, 5'000'000'001 + testsupport::slack_ns());
  std::printf("done line %.1f ms past the pause\n",
              static_cast<double>(done_ns - writes[1].mono_ns - 5'000'000'001) / 1e6);
  EXPECT_TRUE(testsupport::wait_for_threads(1, 1s));
  EXPECT_EQ(writes_since(from).size(), 2u);
}

TEST_F(BatteryWatcher, LengthDecidesAndIsCappedAtTheBufferSize) {
  light_device_t* battery = open_light("battery");
  // Neither charging nor full, first seen: the watcher starts and the
  // steady green comes out amber.
  bench().set_status("01234567890123456789");  // 20 bytes, no NUL
  size_t from = mark();
  ASSERT_EQ(set(battery, 0x0000FF00), 0);
  EXPECT_EQ(writes_since(from), amber_on);
  EXPECT_EQ(count_log("lights", start_line), 1u);
  // Let the watcher make its first check, so that it is in its pause below.
  ASSERT_TRUE(bench().wait_until(
      [](const std::vector<sandbox::event>& e) { return status_reads(e) >= 2; }, 2s, from));

  // A longer text reads as the same 20 bytes: unchanged, so no watcher and
  // plain green.
  bench().set_status("abcdefghijklmnopqrstuvwxyz\n");
  from = mark();
  ASSERT_EQ(set(battery, 0x0000FF00), 0);
  EXPECT_EQ(writes_since(from), green_on);
  EXPECT_EQ(count_log("lights", start_line), 1u);

  // A colour without green never checks the status.
  from = mark();
  bench().set_status("Charging\n");
  ASSERT_EQ(set(battery, 0x000000FF), 0);
  EXPECT_EQ(status_reads(bench().events(from)), 0u);
  EXPECT_EQ(writes_since(from), green_on);
}

// A check made while both lights are lit writes nothing and forgets nothing:
// the status is acted on by the first check after one light goes dark.
TEST_F(BatteryWatcher, CheckWhileBothLitIsDeferred) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  bench().set_status("Charging\n");
  ASSERT_EQ(set(battery, 0x0000FF00), 0);  // acts on charging
  ASSERT_EQ(set(notifications, 0x000000FF), 0);  // dual display
  bench().set_status("Full\n");

  // The exported watcher body run on a thread of ours: its first check comes
  // once the stopped watcher has left its pause.
  static std::atomic<pid_t> watcher_tid{0};
  const size_t from = mark();
  std::thread([] {
    watcher_tid = gettid();
    auto* body = reinterpret_cast<void* (*)(void*)>(
        dlsym(testsupport::lights_module()->dso, "battery_level_check"));
    body(nullptr);
  }).detach();
  // Its own read, not a late one of the stopped watcher.
  ASSERT_TRUE(bench().wait_until(
      [](const std::vector<sandbox::event>& events) {
        for (const auto& e : events) {
          if (e.what == sandbox::op::read && e.tid == watcher_tid.load()) return true;
        }
        return false;
      },
      7s, from));
  // The check decides after its read; once the body sleeps in its 5 s pause
  // the decision is made, whatever the scheduling.
  ASSERT_TRUE(testsupport::wait_for_pause(watcher_tid, 5s + 1ns, 2s));
  for (const auto& e : bench().writes(from)) EXPECT_NE(e.tid, watcher_tid);

  // The notification goes dark: the battery-alone check now sees "full" as
  // new (amber off, green on), then the steady green is rendered.
  const size_t after = mark();
  ASSERT_EQ(set(notifications, 0), 0);
  std::vector<write_pair> mine;
  for (const auto& e : bench().writes(after)) {
    if (e.tid == gettid()) mine.emplace_back(sandbox::attr_name(e.which), e.bytes);
  }
  EXPECT_EQ(mine, concat(green_on, green_on));
}

// Two arbitrations within one pause of a running watcher, the first starting
// a new watcher and the second none: the new one never checks, the old one
// ends after its pause, and no watcher remains.
TEST_F(BatteryWatcher, SupersededWatchersNeverCheckAndAllEnd) {
  light_device_t* battery = open_light("battery");
  bench().set_status("Charging\n");
  ASSERT_EQ(set(battery, 0x0000FF00), 0);
  ASSERT_TRUE(bench().wait_until(
      [](const std::vector<sandbox::event>& e) { return status_reads(e) >= 2; }, 2s));
  ASSERT_EQ(live_threads(), 2);

  ASSERT_EQ(set(battery, 0x0000FF00), 0);  // starts a second watcher, which waits
  EXPECT_EQ(count_log("lights", start_line), 2u);
  const size_t from = mark();
  ASSERT_EQ(set(battery, 0), 0);  // starts none
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "0\n"}, {"green/brightness", "0\n"}}));

  // The superseded waiting watcher ends at once, with its done line.
  EXPECT_TRUE(wait_for_log("lights", done_line, 1, 1s));
  EXPECT_TRUE(testsupport::wait_for_threads(1, 6s)) << live_threads() << " threads";
  EXPECT_EQ(count_log("lights", done_line), 2u);
  EXPECT_EQ(status_reads(bench().events(from)), 0u) << "no check after the last arbitration";
  EXPECT_EQ(writes_since(from).size(), 2u) << "no watcher wrote after the last arbitration";
}

}  // namespace
