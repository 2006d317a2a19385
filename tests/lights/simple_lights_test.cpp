// Backlight, buttons and attention lights, and the attribute writer behind
// them, observed at the real attribute files.
#include <gtest/gtest.h>

#include "lights_fixture.h"

namespace {

using sandbox::attr;
using sandbox::fault;
using testsupport::lights_test;
using testsupport::write_pair;
using pairs = std::vector<write_pair>;

class SimpleLights : public lights_test {};

// The expected levels fit (77r + 150g + 29b) >> 8 with alpha ignored. For example, 0x00102030
// gives 77*16 + 150*32 + 29*48 = 7424, and 7424 >> 8 = 29. White gives 256*255 >> 8 = 255.
TEST_F(SimpleLights, BacklightLevelIsTheWeightedLuminance) {
  light_device_t* backlight = open_light("backlight");
  const std::pair<uint32_t, const char*> cases[] = {
      {0x00FFFFFF, "255\n"}, {0x00FF0000, "76\n"}, {0x0000FF00, "149\n"},
      {0x000000FF, "28\n"},  {0xFF000000, "0\n"},  {0xFF808080, "128\n"},
      {0x00000000, "0\n"},   {0x00102030, "29\n"},
  };
  for (const auto& [color, text] : cases) {
    // mark() records the bench position, so writes_since sees only this iteration's write.
    const size_t from = mark();
    EXPECT_EQ(set(backlight, color), 0);
    EXPECT_EQ(writes_since(from), (pairs{{"lcd-backlight/brightness", text}}))
        << std::hex << color;
  }
}

TEST_F(SimpleLights, ButtonsAreFullyOnForAnyColourAndOffForNone) {
  light_device_t* buttons = open_light("buttons");
  // Alpha is ignored: 0xFF000000 has no colour and turns the buttons off.
  const std::pair<uint32_t, const char*> cases[] = {
      {0x00000001, "255\n"}, {0xFF000000, "0\n"}, {0x00FFFFFF, "255\n"}, {0x00000000, "0\n"},
  };
  for (const auto& [color, text] : cases) {
    const size_t from = mark();
    EXPECT_EQ(set(buttons, color), 0);
    EXPECT_EQ(writes_since(from), (pairs{{"button-backlight/brightness", text}}));
  }
}

TEST_F(SimpleLights, AttentionTouchesNothing) {
  light_device_t* attention = open_light("attention");
  const size_t from = mark();
  for (uint32_t color : {0xFFFFFFFFu, 0x00FF0000u, 0u}) {
    for (int mode : {0, 1, 2}) EXPECT_EQ(set(attention, color, mode), 0);
  }
  // bench().size() counts every event, opens included. An unchanged count therefore proves no
  // attribute was even opened, for any colour or mode.
  EXPECT_EQ(bench().size(), from) << "attention must not even open an attribute";
}

TEST_F(SimpleLights, EachWriteOpensWritesAndClosesOnTheCallersThread) {
  light_device_t* backlight = open_light("backlight");
  const size_t from = mark();
  ASSERT_EQ(set(backlight, 0x00FFFFFF), 0);
  // Waiting for three events first means the release is in the list before the count is checked.
  ASSERT_TRUE(bench().wait_until(
      [](const std::vector<sandbox::event>& e) { return e.size() >= 3; },
      std::chrono::seconds(2), from));
  const auto events = bench().events(from);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].what, sandbox::op::open);
  EXPECT_EQ(events[1].what, sandbox::op::write);
  EXPECT_EQ(events[1].bytes, "255\n");
  // The write must happen on the caller's thread, not on a thread of the module.
  EXPECT_EQ(events[1].tid, gettid());
  EXPECT_EQ(events[2].what, sandbox::op::release);
  // No descriptor stays open after the release.
  EXPECT_EQ(bench().open_files(), 0);
}

TEST_F(SimpleLights, FailuresAreReturnedAndOnlyTheFirstOpenFailureIsLogged) {
  light_device_t* backlight = open_light("backlight");
  light_device_t* buttons = open_light("buttons");
  const std::string first_failure = "write_int failed to open /sys/class/leds/lcd-backlight/brightness\n";

  // A missing file returns -2 and a refused open returns the negated errno. Only the very first
  // open failure is logged.
  bench().set_fault(attr::lcd_brightness, fault{fault::missing, 0, 0});
  EXPECT_EQ(set(backlight, 0x00FFFFFF), -2);
  EXPECT_EQ(set(backlight, 0x00FFFFFF), -2);
  bench().set_fault(attr::button_brightness, fault{fault::open_error, EACCES, 0});
  EXPECT_EQ(set(buttons, 0x1), -EACCES);

  const auto lines = testsupport::log_lines();
  ASSERT_EQ(lines.size(), 1u) << "only the first open failure in the module's life is logged";
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "lights");
  EXPECT_EQ(lines[0].message, first_failure);

  // Write failures are returned, never logged; a short write is a success.
  bench().clear_faults();
  bench().set_fault(attr::lcd_brightness, fault{fault::write_error, EIO, 0});
  EXPECT_EQ(set(backlight, 0x00FFFFFF), -EIO);
  bench().set_fault(attr::lcd_brightness, fault{fault::short_write, 0, 2});
  EXPECT_EQ(set(backlight, 0x00FFFFFF), 0);
  // The short write stores only two of the four bytes "255\n", yet the call reports success.
  EXPECT_EQ(bench().value(attr::lcd_brightness), "25");
  EXPECT_EQ(testsupport::log_lines().size(), 1u);
}

TEST_F(SimpleLights, NullDeviceOrStateIsRefusedWithoutWriting) {
  light_device_t* backlight = open_light("backlight");
  light_device_t* buttons = open_light("buttons");
  const light_state_t state = testsupport::make_state(0x00FFFFFF);
  const size_t from = mark();
  // Each null refusal returns -22 and leaves the bench untouched, checked at the end.
  EXPECT_EQ(backlight->set_light(nullptr, &state), -22);
  EXPECT_EQ(backlight->set_light(backlight, nullptr), -22);
  EXPECT_EQ(buttons->set_light(nullptr, &state), -22);
  EXPECT_EQ(buttons->set_light(buttons, nullptr), -22);
  EXPECT_EQ(bench().size(), from);
}

// Closing one record must not free anything its twin opened from the same name still uses.
TEST_F(SimpleLights, ClosingOneDeviceLeavesItsTwinWorking) {
  light_device_t* first = open_light("backlight");
  light_device_t* second = open_light("backlight");
  ASSERT_EQ(close_light(first), 0);
  const size_t from = mark();
  EXPECT_EQ(set(second, 0x00FF0000), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"lcd-backlight/brightness", "76\n"}}));
}

}  // namespace
