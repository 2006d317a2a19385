/*
 * Holds the scenario that is played when no file is given. It is one step per line in the columns
 * its header comment shows: a time in seconds, then set with a light, a colour and an optional
 * flash, or status with a battery word, or end.
 */
#include "default_scenario.h"

namespace lightsim {

std::string_view default_scenario_text() {
  // Times keep clear of the module's own rhythm (watcher polls at 6, 11, 16 s;
  // alternation turns at whole seconds from 13 s) so every run draws the same.
  static constexpr std::string_view text = R"(# lightsim default scenario: all five lights in about 25 seconds.
# time  what    light          colour      flash
0.0     set     backlight      0xff202020             # screen on: a ramp up
0.5     set     backlight      0xff606060
1.0     set     backlight      0xffa0a0a0
1.5     set     backlight      0xffffffff
2.0     set     buttons        0xffffffff             # button backlight on
2.5     set     notifications  0xff00ff00  timed      # a message: green blinks
4.5     set     attention      0xffffffff  timed      # no LED of its own: writes nothing
5.0     status  Charging                              # charger plugged in
5.5     set     notifications  0x00000000             # message read
6.0     set     battery        0xff00ff00             # charging shows amber; a watcher polls every 5 s
9.0     status  Full                                  # the watcher's next poll (11 s) turns green
13.0    set     notifications  0xff00ff00  timed      # both lit: green 2 s, amber 1 s, in turn
19.0    set     buttons        0xff000000             # button backlight off
21.5    set     battery        0x00000000             # battery light off: the notification blinks alone
23.0    set     backlight      0xff606060             # screen dims
23.5    set     backlight      0xff202020
25.0    end
)";
  // The view points into a string literal, which has static storage, so callers may keep it for
  // the whole run.
  return text;
}

}  // namespace lightsim
