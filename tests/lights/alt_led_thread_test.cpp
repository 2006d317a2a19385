// Dual display: the battery's LED and the other one take turns, 2 s and 1 s,
// on the alternating thread; a newer arbitration takes over cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <thread>

#include "lights_fixture.h"
#include "timing_slack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::lights_test;
using testsupport::write_pair;
using pairs = std::vector<write_pair>;

// A phase's pause runs from the thread's second write of a pair to its first
// write of the next, as the bench received them: it starts only after the
// earlier write has returned, so the interval is never shorter than the
// pause. It can be longer by the thread's wake-up and the bench's round trip
// (tests/support/timing_slack.h).
const int64_t late_ns = testsupport::slack_ns();

// Writes made by threads other than the test's own.
std::vector<sandbox::event> thread_writes(const std::vector<sandbox::event>& writes) {
  std::vector<sandbox::event> out;
  for (const auto& e : writes) {
    if (e.tid != gettid()) out.push_back(e);
  }
  return out;
}

bool on(const sandbox::event& e) { return e.bytes == "1\n"; }

class AltLedThread : public lights_test {
 protected:
  // Checks that the thread's writes after `from` alternate `main_led` for
  // 2 s and the other LED for 1 s, over `phases` phases.
  void expect_alternation(size_t from, sandbox::attr main_led, sandbox::attr other, int phases) {
    ASSERT_TRUE(bench().wait_until(
        [phases](const std::vector<sandbox::event>& events) {
          int writes = 0;
          for (const auto& e : events) writes += e.what == sandbox::op::write && e.tid != gettid();
          return writes >= 2 * phases;
        },
        std::chrono::seconds(2 * phases + 3), from));
    const auto writes = thread_writes(bench().writes(from));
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
        EXPECT_LE(pause, expected + late_ns) << "phase " << phase;
        std::printf("phase %d: %.1f ms past its pause\n", phase, static_cast<double>(pause - expected) / 1e6);
      }
    }
    for (const auto& e : writes) {
      EXPECT_TRUE(e.which == main_led || e.which == other) << "only brightness attributes";
    }
  }
};

TEST_F(AltLedThread, RedBatteryMakesAmberTheMainLed) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0x000000FF, 1), 0);
  const size_t from = mark();
  ASSERT_EQ(set(battery, 0xFFFF0000), 0);
  EXPECT_EQ(exported_int("main_led"), 0);
  std::vector<write_pair> callers;
  for (const auto& e : bench().writes(from)) {
    if (e.tid == gettid()) callers.emplace_back(sandbox::attr_name(e.which), e.bytes);
  }
  EXPECT_EQ(callers, (pairs{{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}));
  expect_alternation(from, sandbox::attr::amber_brightness, sandbox::attr::green_brightness, 5);
  EXPECT_EQ(exported_int("alt_led"), 1);
}

TEST_F(AltLedThread, GreenBatteryMakesGreenTheMainLed) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0x00FF0000), 0);
  const size_t from = mark();
  ASSERT_EQ(set(battery, 0x0000FF00), 0);
  EXPECT_EQ(exported_int("main_led"), 1);
  expect_alternation(from, sandbox::attr::green_brightness, sandbox::attr::amber_brightness, 3);
  EXPECT_EQ(exported_int("alt_led"), 0);
}

TEST_F(AltLedThread, BlueBatteryLogsKeepsTheMainLedAndStillAlternates) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0x00FFFFFF), 0);
  const size_t green = mark();
  ASSERT_EQ(set(battery, 0x0000FF00), 0);  // main_led 1
  ASSERT_EQ(exported_int("main_led"), 1);
  ASSERT_TRUE(wait_for_writes(green, 4, 1s));  // the first thread's first pair

  const size_t from = mark();
  ASSERT_EQ(set(battery, 0xFF0000FF), 0);
  for (const auto& e : bench().writes(from)) EXPECT_NE(e.tid, gettid()) << "no write of the caller";
  EXPECT_EQ(exported_int("main_led"), 1);
  const auto lines = testsupport::log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().priority, 6);
  EXPECT_EQ(lines.back().message, "set_led_state (dual) unexpected color: bcolorRGB=000000ff\n");
  // The previous thread leaves after its 2 s pause; the new one then
  // alternates with green as the main LED.
  expect_alternation(from, sandbox::attr::green_brightness, sandbox::attr::amber_brightness, 2);
}

// A new arbitration while a thread runs: the old one ends when its pause
// ends, without writing; the new one takes over at its next half-second step.
TEST_F(AltLedThread, NewArbitrationTakesOverAfterTheOldPause) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0x000000FF), 0);
  size_t from = mark();
  ASSERT_EQ(set(battery, 0x00FF0000), 0);
  ASSERT_TRUE(wait_for_writes(from, 4, 1s));  // caller's pair, then the thread's first
  const int64_t old_last = bench().writes(from).back().mono_ns;

  std::this_thread::sleep_for(500ms);
  from = mark();
  ASSERT_EQ(set(notifications, 0x0000FF00), 0);  // still dual, still red: a new thread
  ASSERT_TRUE(wait_for_writes(from, 4, 4s));
  const auto writes = bench().writes(from);
  // Caller's pair at once, then the new thread's first pair: not before the
  // old thread's 2 s pause has ended, and no off-phase write of the old one.
  EXPECT_EQ(writes[0].tid, gettid());
  EXPECT_EQ(writes[1].tid, gettid());
  EXPECT_NE(writes[2].tid, gettid());
  EXPECT_EQ(testsupport::as_pairs({writes[2], writes[3]}),
            (pairs{{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}));
  // The old thread's 2 s pause began after its last write; the new thread
  // looks for the guard every half second from the request on.
  EXPECT_GE(writes[2].mono_ns - old_last, 2'000'000'000);
  EXPECT_LE(writes[2].mono_ns - writes[0].mono_ns, 2'000'000'000 + late_ns);
  expect_alternation(from, sandbox::attr::amber_brightness, sandbox::attr::green_brightness, 3);
}

}  // namespace
