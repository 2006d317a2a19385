// Arbitration between the battery and notification lights over the shared
// LEDs, and its failure handling.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "lights_fixture.h"

namespace {

using namespace std::chrono_literals;
using sandbox::attr;
using sandbox::fault;
using testsupport::lights_test;
using testsupport::write_pair;
using pairs = std::vector<write_pair>;

class IndicatorArbitration : public lights_test {};

TEST_F(IndicatorArbitration, NotificationAloneBlinksGreenWithoutAThread) {
  light_device_t* notifications = open_light("notifications");
  const size_t from = mark();
  ASSERT_EQ(set(notifications, 0xFF00FF00, 1), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"green/blink", "3\n"}, {"amber/brightness", "0\n"}}));
  run_for(100ms);
  EXPECT_EQ(testsupport::live_threads(), 1);
  EXPECT_TRUE(testsupport::log_lines().empty());
}

// Yellow has green, so it runs the status check and arms the override, but
// renders as amber and leaves the override for the next steady green.
TEST_F(IndicatorArbitration, YellowBatteryWhileChargingLeavesTheOverrideArmed) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  bench().set_status("Charging\n");
  size_t from = mark();
  ASSERT_EQ(set(battery, 0x00FFFF00), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "1\n"}, {"green/brightness", "0\n"},
                                        {"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}));
  EXPECT_EQ(testsupport::count_log("lights", "start_battery_thread: start thread"), 1u);

  ASSERT_EQ(set(battery, 0), 0);
  from = mark();
  ASSERT_EQ(set(notifications, 0x0000FF00), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}));
  from = mark();
  ASSERT_EQ(set(notifications, 0x0000FF00), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "0\n"}, {"green/brightness", "1\n"}}));
}

// The notification's colour and flash mode play no part in dual display.
TEST_F(IndicatorArbitration, DualDisplayIgnoresTheNotificationsLook) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(battery, 0x00FF0000), 0);
  for (uint32_t color : {0x000000FFu, 0x0000FF00u}) {
    for (int mode : {0, 1, 2}) {
      const size_t from = mark();
      ASSERT_EQ(set(notifications, color, mode), 0);
      std::vector<write_pair> callers;
      for (const auto& e : bench().writes(from)) {
        if (e.tid == gettid()) callers.emplace_back(sandbox::attr_name(e.which), e.bytes);
      }
      EXPECT_EQ(callers, (pairs{{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}));
    }
  }
  EXPECT_EQ(testsupport::count_log("lights", "set_led_state colorRGB=000000FF, unknown mode 2\n"), 0u);
}

// Every arbitration stops both threads: when the notification goes dark
// while the battery stays lit, the alternation must end with its pause and
// leave the LEDs as the battery alone shows them.
TEST_F(IndicatorArbitration, NotificationGoingDarkEndsTheAlternation) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(notifications, 0xFF00FF00, 1), 0);
  size_t from = mark();
  ASSERT_EQ(set(battery, 0xFFFF0000), 0);
  ASSERT_TRUE(wait_for_writes(from, 4, 2s)) << "the caller's pair, then the thread's first";

  from = mark();
  ASSERT_EQ(set(notifications, 0), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}));
  // The alternating thread ends when its 2 s pause does, without a write.
  EXPECT_TRUE(testsupport::wait_for_threads(1, 4s)) << "the alternating thread is still running";
  for (const auto& e : bench().writes(from)) {
    EXPECT_EQ(e.tid, gettid()) << sandbox::attr_name(e.which) << " <- " << e.bytes;
  }
  EXPECT_EQ(bench().value(attr::amber_brightness), "1\n");
  EXPECT_EQ(bench().value(attr::green_brightness), "0\n");
}

TEST_F(IndicatorArbitration, SetLightReturnsZeroWithEveryAttributeMissing) {
  for (int a = 0; a < sandbox::attr_count; ++a) {
    bench().set_fault(static_cast<attr>(a), fault{fault::missing, 0, 0});
  }
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  const std::pair<light_device_t*, uint32_t> requests[] = {
      {notifications, 0xFF00FF00}, {battery, 0xFF00FF00}, {battery, 0xFFFF0000},
      {notifications, 0}, {battery, 0}, {battery, 0x000000FF}, {notifications, 0x00FFFFFF},
  };
  for (const auto& [device, color] : requests) {
    EXPECT_EQ(set(device, color), 0);
    EXPECT_EQ(set(device, color, 1), 0);
  }
  EXPECT_EQ(testsupport::count_log(
                "lights", "write_int failed to open /sys/class/leds/green/blink\n") +
                testsupport::count_log(
                    "lights", "write_int failed to open /sys/class/leds/amber/brightness\n"),
            1u);
  EXPECT_TRUE(bench().writes().empty());
  const light_state_t state = testsupport::make_state(0xFF00FF00);
  EXPECT_EQ(battery->set_light(battery, nullptr), -22);
  EXPECT_EQ(notifications->set_light(nullptr, &state), -22);
}

}  // namespace
