// Dual display: the battery's LED and the other one take turns, 2 s and 1 s,
// on the alternating thread; a newer arbitration takes over cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include "lights_fixture.h"
#include "timing_slack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::lights_test;
using testsupport::write_pair;
using pairs = std::vector<write_pair>;

// The writes among `events` made by threads other than the test's own.
std::vector<sandbox::event> thread_writes(const std::vector<sandbox::event>& writes) {
  std::vector<sandbox::event> out;
  for (const auto& e : writes) {
    if (e.what == sandbox::op::write && e.tid != gettid()) out.push_back(e);
  }
  return out;
}

bool on(const sandbox::event& e) { return e.bytes == "1\n"; }

class AltLedThread : public lights_test {
 protected:
  // On the virtual clock every pause is exact. On the real one a phase's
  // pause runs from the thread's second write of a pair to its first write
  // of the next, as the bench received them: never shorter than the pause,
  // and longer by at most the thread's wake-up and the bench's round trip
  // (tests/support/timing_slack.h).
  int64_t late_ns() const { return on_real_clock() ? testsupport::slack_ns() : 0; }

  // Checks that the thread writes after `from` alternate `main_led` for 2 s
  // and the other LED for 1 s, over `phases` phases, the first at `first_ns`.
  void expect_alternation(size_t from, sandbox::attr main_led, sandbox::attr other, int phases,
                          int64_t first_ns) {
    ASSERT_TRUE(wait_events(
        [phases](const std::vector<sandbox::event>& events) {
          return thread_writes(events).size() >= static_cast<size_t>(2 * phases);
        },
        std::chrono::seconds(2 * phases + 3), from));
    const auto writes = thread_writes(bench().writes(from));
    EXPECT_GE(writes[0].mono_ns, first_ns);
    EXPECT_LE(writes[0].mono_ns, first_ns + late_ns());
    for (int phase = 0; phase < phases; ++phase) {
      const auto& first = writes[static_cast<size_t>(2 * phase)];
      const auto& second = writes[static_cast<size_t>(2 * phase + 1)];
      const bool main_phase = phase % 2 == 0;
      // Main phase: main on, then other off; other phase: main off, then other on.
      EXPECT_EQ(first.which, main_led) << "phase " << phase;
      EXPECT_EQ(second.which, other) << "phase " << phase;
      EXPECT_EQ(on(first), main_phase) << "phase " << phase;
      EXPECT_EQ(on(second), !main_phase) << "phase " << phase;
      if (phase + 1 < phases) {
        const int64_t pause = writes[static_cast<size_t>(2 * phase + 2)].mono_ns - second.mono_ns;
        const int64_t expected = main_phase ? 2'000'000'000 : 1'000'000'000;
        EXPECT_GE(pause, expected) << "phase " << phase;
        EXPECT_LE(pause, expected + late_ns()) << "phase " << phase;
      }
    }
    for (const auto& e : writes) {
      EXPECT_TRUE(e.which == main_led || e.which == other) << "only brightness attributes";
    }
  }
};

// The same alternation on the virtual clock and on the real one.
class AltLedThreadOnBothClocks : public AltLedThread, public ::testing::WithParamInterface<bool> {
 protected:
  bool on_real_clock() const override { return GetParam(); }
};

TEST_P(AltLedThreadOnBothClocks, RedBatteryMakesAmberTheMainLed) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0x000000FF, 1), 0);
  const size_t from = mark();
  const int64_t asked = now();
  ASSERT_EQ(set(battery, 0xFFFF0000), 0);
  EXPECT_EQ(exported_int("main_led"), 0);
  std::vector<write_pair> callers;
  for (const auto& e : bench().writes(from)) {
    if (e.tid == gettid()) callers.emplace_back(sandbox::attr_name(e.which), e.bytes);
  }
  EXPECT_EQ(callers, (pairs{{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}));
  // The thread finds the guard free and makes its first pass at once.
  expect_alternation(from, sandbox::attr::amber_brightness, sandbox::attr::green_brightness, 4,
                     asked);
  EXPECT_EQ(exported_int("alt_led"), 1);
}

INSTANTIATE_TEST_SUITE_P(Clocks, AltLedThreadOnBothClocks, ::testing::Values(false, true),
                         testsupport::clock_name);

TEST_F(AltLedThread, GreenBatteryMakesGreenTheMainLed) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0x00FF0000), 0);
  const size_t from = mark();
  ASSERT_EQ(set(battery, 0x0000FF00), 0);
  EXPECT_EQ(exported_int("main_led"), 1);
  expect_alternation(from, sandbox::attr::green_brightness, sandbox::attr::amber_brightness, 5,
                     now());
  EXPECT_EQ(exported_int("alt_led"), 0);
}

// A blue battery keeps main_led as it was (green here). The older thread X
// is in its 2 s pause; the new one tries the guard at once and then every
// half second, and so makes its first pass at its first step after X left.
TEST_F(AltLedThread, BlueBatteryLogsKeepsTheMainLedAndStillAlternates) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0x00FFFFFF), 0);
  const int64_t x_start = now();
  ASSERT_EQ(set(battery, 0x0000FF00), 0);  // main_led 1
  ASSERT_EQ(exported_int("main_led"), 1);

  run_for(300ms);
  const size_t from = mark();
  ASSERT_EQ(set(battery, 0xFF0000FF), 0);
  EXPECT_TRUE(bench().writes(from).empty()) << "no write of the caller";
  EXPECT_EQ(exported_int("main_led"), 1);
  const auto lines = testsupport::log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().priority, 6);
  EXPECT_EQ(lines.back().message, "set_led_state (dual) unexpected color: bcolorRGB=000000ff\n");
  // X leaves at +2 s without a write; the new thread's steps are at +0.3,
  // +0.8, ... +2.3 s.
  expect_alternation(from, sandbox::attr::green_brightness, sandbox::attr::amber_brightness, 3,
                     x_start + 2'300'000'000);
}

// A newer thread started during an older one's pause enters at its first
// half-second step after the older one leaves: not before, and not a step
// later. The older one ends when its pause ends, without writing.
TEST_F(AltLedThread, NewerThreadEntersAtItsFirstStepAfterTheOlderLeaves) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0x000000FF), 0);
  const int64_t x_start = now();
  size_t from = mark();
  ASSERT_EQ(set(battery, 0x00FF0000), 0);
  ASSERT_TRUE(wait_for_writes(from, 4, 1s));  // caller's pair, then the thread's first
  const pid_t x = bench().writes(from).back().tid;

  run_for(700ms);
  from = mark();
  ASSERT_EQ(set(notifications, 0x0000FF00), 0);  // still dual, still red: a new thread
  const auto callers = bench().writes(from);
  ASSERT_EQ(callers.size(), 2u);
  EXPECT_EQ(callers[0].tid, gettid());
  // X's pause ends at +2 s; the new thread's steps are at +0.7, +1.2, +1.7
  // and +2.2 s.
  expect_alternation(from, sandbox::attr::amber_brightness, sandbox::attr::green_brightness, 3,
                     x_start + 2'200'000'000);
  for (const auto& e : bench().writes(from)) EXPECT_NE(e.tid, x) << "the older thread wrote";
}

}  // namespace
