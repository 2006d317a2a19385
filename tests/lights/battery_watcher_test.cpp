// The battery status check and the watcher thread: charging shows amber, full
// switches to green and ends the watcher, repeated statuses write nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "lights_fixture.h"
#include "timing_slack.h"
#include "virtual_clock.h"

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
constexpr int64_t watcher_pause_ns = 5'000'000'001;

pairs concat(pairs a, const pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool is_status_read(const sandbox::event& e) {
  return e.what == sandbox::op::read && e.which == sandbox::attr::battery_status;
}

size_t status_reads(const std::vector<sandbox::event>& events) {
  size_t n = 0;
  for (const auto& e : events) n += is_status_read(e) ? 1u : 0u;
  return n;
}

// The status reads of threads other than the test's own.
std::vector<sandbox::event> watcher_reads(const std::vector<sandbox::event>& events) {
  std::vector<sandbox::event> out;
  for (const auto& e : events) {
    if (is_status_read(e) && e.tid != gettid()) out.push_back(e);
  }
  return out;
}

// The done lines, in order.
std::vector<testsupport::log_line> done_lines() {
  std::vector<testsupport::log_line> out;
  for (const auto& line : testsupport::log_lines()) {
    if (line.message == done_line) out.push_back(line);
  }
  return out;
}

class BatteryWatcher : public lights_test {};

// The same watcher on the virtual clock, where every pause is exact, and on
// the real one, where it may end late by the slack.
class BatteryWatcherOnBothClocks : public lights_test, public ::testing::WithParamInterface<bool> {
 protected:
  bool on_real_clock() const override { return GetParam(); }
  int64_t late_ns() const { return on_real_clock() ? testsupport::slack_ns() : 0; }
};

TEST_P(BatteryWatcherOnBothClocks, ChargingShowsAmberUntilFullThenGreenAndTheWatcherEnds) {
  light_device_t* battery = open_light("battery");
  bench().set_status("Charging\n");

  // The check sees a new charging status, then the override renders the
  // steady green request amber once more.
  size_t from = mark();
  ASSERT_EQ(set(battery, 0xFF00FF00), 0);
  EXPECT_EQ(writes_since(from), concat(amber_on, amber_on));
  EXPECT_EQ(count_log("lights", start_line), 1u);
  EXPECT_EQ(live_threads(), 2) << "the watcher runs";

  // The watcher's first check comes at once; an unchanged status is polled
  // every 5 s and 1 ns and writes nothing (twice, where pauses cost nothing).
  const int unchanged_polls = on_real_clock() ? 0 : 2;
  ASSERT_TRUE(wait_events(
      [&](const std::vector<sandbox::event>& e) {
        return watcher_reads(e).size() >= static_cast<size_t>(1 + unchanged_polls);
      },
      std::chrono::milliseconds(1000 + 6000 * unchanged_polls), from));
  // The unchanged polls' pauses, exact on the virtual clock; on the real one
  // the pause waited for is the one before the switch to green, below.
  auto reads = watcher_reads(bench().events(from));
  ASSERT_EQ(reads.size(), static_cast<size_t>(1 + unchanged_polls));
  for (size_t i = 1; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].mono_ns - reads[i - 1].mono_ns, watcher_pause_ns) << "an unchanged poll's pause";
  }
  EXPECT_EQ(writes_since(from).size(), 4u);

  // Full: the next check turns the LEDs green, and the watcher ends after
  // one more pause.
  const int64_t last_check = reads.back().mono_ns;
  from = mark();
  bench().set_status("Full\n");
  ASSERT_TRUE(wait_for_writes(from, 2, 6s));
  const auto writes = bench().writes(from);
  EXPECT_EQ(testsupport::as_pairs(writes), green_on);
  EXPECT_NE(writes[0].tid, gettid()) << "written by the watcher";
  EXPECT_GE(writes[0].mono_ns - last_check, watcher_pause_ns);
  EXPECT_LE(writes[0].mono_ns - last_check, watcher_pause_ns + late_ns());
  // One real pause proves the real path; the watcher's last pause and its
  // end are checked where they cost nothing.
  if (on_real_clock()) return;
  ASSERT_TRUE(wait_for_log("lights", done_line, 1, 7s));
  EXPECT_EQ(done_lines().front().mono_ns - writes[1].mono_ns, watcher_pause_ns)
      << "the done line comes one pause after the switch to green";
  EXPECT_TRUE(testsupport::wait_for_threads(1, 1s));
  EXPECT_EQ(writes_since(from).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, BatteryWatcherOnBothClocks, ::testing::Values(false, true),
                         testsupport::clock_name);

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
  run_for(0ns);
  ASSERT_EQ(status_reads(bench().events(from)), 2u);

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
  // The watcher it started checks and begins its pause before the next
  // request stops it: it holds the guard until that pause ends.
  run_for(0ns);
  ASSERT_EQ(vclock::pause_of(watcher_reads(bench().events()).at(0).tid), watcher_pause_ns);
  ASSERT_EQ(set(notifications, 0x000000FF), 0);  // dual display
  bench().set_status("Full\n");

  // The exported watcher body, called directly on a thread of ours: its
  // first check comes once the stopped watcher has left its pause.
  static std::atomic<pid_t> watcher_tid{0};
  auto* body = reinterpret_cast<void* (*)(void*)>(module_symbol("battery_level_check"));
  const int64_t started = now();
  const size_t from = mark();
  vclock::spawn([body] {
    watcher_tid = gettid();
    body(nullptr);
  });
  ASSERT_TRUE(wait_events(
      [](const std::vector<sandbox::event>& events) {
        for (const auto& e : events) {
          if (is_status_read(e) && e.tid == watcher_tid.load()) return true;
        }
        return false;
      },
      7s, from));
  const auto reads = watcher_reads(bench().events(from));
  ASSERT_FALSE(reads.empty());
  // The stopped watcher leaves at the end of its pause; the body takes the
  // guard at its first half-second step after that.
  EXPECT_EQ(reads.back().tid, watcher_tid.load());
  EXPECT_EQ(reads.back().mono_ns - started, 5'500'000'000);
  // Settled: the check after that read has decided, and wrote nothing.
  run_for(0ns);
  EXPECT_EQ(vclock::pause_of(watcher_tid), watcher_pause_ns);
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

// W1 runs while charging; a repeated request at +1 s starts W2, which waits
// for W1's guard; the battery light goes off at +1.5 s. W2 is stopped while
// it waits: it still waits for W1 to leave, at the end of W1's pause at
// +5 s and 1 ns, takes and releases the guard at its next half-second step,
// +5.5 s, and says it is done, without a check.
TEST_F(BatteryWatcher, StoppedWaitingWatcherIsDoneOnlyAfterTheOlderLeaves) {
  light_device_t* battery = open_light("battery");
  bench().set_status("Charging\n");
  const int64_t t0 = now();
  ASSERT_EQ(set(battery, 0x0000FF00), 0);
  run_for(1s);
  ASSERT_EQ(set(battery, 0x0000FF00), 0);
  EXPECT_EQ(count_log("lights", start_line), 2u);
  run_for(500ms);
  const size_t off = mark();
  ASSERT_EQ(set(battery, 0), 0);  // starts none
  EXPECT_EQ(writes_since(off), (pairs{{"amber/brightness", "0\n"}, {"green/brightness", "0\n"}}));

  ASSERT_TRUE(wait_for_log("lights", done_line, 2, 7s));
  const auto done = done_lines();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].mono_ns - t0, watcher_pause_ns) << "W1 leaves when its pause ends";
  EXPECT_EQ(done[1].mono_ns - t0, 5'500'000'000) << "W2 at its first step after W1 left";
  EXPECT_NE(done[0].tid, done[1].tid);
  EXPECT_EQ(status_reads(bench().events(off)), 0u) << "no check after the battery went off";
  EXPECT_EQ(writes_since(off).size(), 2u) << "no watcher wrote after the battery went off";
  EXPECT_EQ(vclock::threads_alive(), 0);
}

// A full status stops the running watcher, but is no stop request for a
// watcher that waits for it to leave: that one runs its loop once the older
// has left. Here the waiting one is the exported body called directly,
// which counts as started by the latest arbitration.
TEST_F(BatteryWatcher, FullStatusLeavesAWaitingWatcherToRun) {
  light_device_t* battery = open_light("battery");
  bench().set_status("Charging\n");
  const int64_t t0 = now();
  ASSERT_EQ(set(battery, 0x0000FF00), 0);  // W1: checks at +0, then every 5 s
  run_for(1s);
  auto* body = reinterpret_cast<void* (*)(void*)>(module_symbol("battery_level_check"));
  vclock::spawn([body] { body(nullptr); });  // waits from +1 s
  bench().set_status("Full\n");
  const size_t from = mark();
  // W1 sees full at +5 s and 1 ns, and leaves after one more pause; the
  // waiting one takes the guard at its next step, +10.5 s, and checks at once.
  ASSERT_TRUE(wait_events([](const auto& e) { return watcher_reads(e).size() >= 2; }, 11s, from));
  const auto reads = watcher_reads(bench().events(from));
  EXPECT_EQ(reads[0].mono_ns - t0, watcher_pause_ns);
  EXPECT_EQ(reads[1].mono_ns - t0, 10'500'000'000);
  EXPECT_NE(reads[0].tid, reads[1].tid);
  EXPECT_EQ(testsupport::as_pairs(bench().writes(from)), green_on) << "only W1's green";
  EXPECT_EQ(done_lines().size(), 1u);
}

}  // namespace
