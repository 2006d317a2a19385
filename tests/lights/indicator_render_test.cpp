// What one light state shows on the amber/green pair: the write table for
// every colour class and flash mode, and the one-shot charge override.
#include <gtest/gtest.h>

#include "lights_fixture.h"

namespace {

using testsupport::lights_test;
using testsupport::write_pair;
using pairs = std::vector<write_pair>;

class IndicatorRender : public lights_test {};

struct render_case {
  uint32_t color;
  int mode;
  pairs writes;
};

TEST_F(IndicatorRender, WriteTableForEveryClassAndMode) {
  light_device_t* notifications = open_light("notifications");
  const render_case cases[] = {
      // Steady: brightness only, never a blink attribute.
      {0x00FF8000, 0, {{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}},
      {0xFFFFFF00, 0, {{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}},
      {0xFF00FF00, 0, {{"amber/brightness", "0\n"}, {"green/brightness", "1\n"}}},
      {0x000000FF, 0, {{"amber/brightness", "0\n"}, {"green/brightness", "1\n"}}},
      {0xFF000000, 0, {{"amber/brightness", "0\n"}, {"green/brightness", "0\n"}}},
      // Timed: the blinking LED's blink attribute (2 amber, 3 green), the other off.
      {0x00FF0000, 1, {{"amber/blink", "2\n"}, {"green/brightness", "0\n"}}},
      {0x0000FF00, 1, {{"green/blink", "3\n"}, {"amber/brightness", "0\n"}}},
      {0x00000080, 1, {{"green/blink", "3\n"}, {"amber/brightness", "0\n"}}},
      {0x00000000, 1, {{"amber/blink", "0\n"}, {"green/blink", "0\n"}}},
  };
  for (const auto& c : cases) {
    const size_t from = mark();
    EXPECT_EQ(set(notifications, c.color, c.mode), 0);
    EXPECT_EQ(writes_since(from), c.writes) << std::hex << c.color << " mode " << c.mode;
  }
}

TEST_F(IndicatorRender, UnsupportedModesWriteNothingAndLogEveryTime) {
  light_device_t* notifications = open_light("notifications");
  const size_t from = mark();
  EXPECT_EQ(set(notifications, 0xFF00FF00, 2), 0);
  EXPECT_EQ(set(notifications, 0x12ABCDEF, -1), 0);
  EXPECT_EQ(set(notifications, 0xFF00FF00, 2), 0);
  EXPECT_EQ(bench().size(), from);
  const auto lines = testsupport::log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "lights");
  EXPECT_EQ(lines[0].message, "set_led_state colorRGB=0000FF00, unknown mode 2\n");
  EXPECT_EQ(lines[1].message, "set_led_state colorRGB=00ABCDEF, unknown mode -1\n");
  EXPECT_EQ(lines[2].message, lines[0].message);
}

// The override is armed by a battery request with green while charging; a
// blinking or blue render leaves it armed, the next steady green render of
// either light consumes it.
TEST_F(IndicatorRender, ChargeOverrideIsConsumedOnlyBySteadyGreen) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  bench().set_status("Charging\n");

  // Blinking green battery: arms the override, renders green blinking.
  size_t from = mark();
  ASSERT_EQ(set(battery, 0xFF00FF00, 1), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "1\n"},
                                        {"green/brightness", "0\n"},
                                        {"green/blink", "3\n"},
                                        {"amber/brightness", "0\n"}}));

  // Battery off: the notification decides. Blue does not take the override.
  ASSERT_EQ(set(battery, 0), 0);
  from = mark();
  ASSERT_EQ(set(notifications, 0x000000FF), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "0\n"}, {"green/brightness", "1\n"}}));

  // Steady green comes out amber once, then green.
  from = mark();
  ASSERT_EQ(set(notifications, 0xFF00FF00), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "1\n"}, {"green/brightness", "0\n"}}));
  from = mark();
  ASSERT_EQ(set(notifications, 0xFF00FF00), 0);
  EXPECT_EQ(writes_since(from), (pairs{{"amber/brightness", "0\n"}, {"green/brightness", "1\n"}}));
}

}  // namespace
