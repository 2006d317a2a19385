// The scenario played when no file is given.
#ifndef DREVIN_LIGHTSIM_DEFAULT_SCENARIO_H
#define DREVIN_LIGHTSIM_DEFAULT_SCENARIO_H

#include <string_view>

namespace lightsim {

// Its name in messages and on the picture.
constexpr const char* default_scenario_name = "default scenario";

// About 25 s through all five lights: a backlight ramp, buttons on and off, a
// blinking green notification, charging then full, both indicator lights lit
// (alternation), and the battery light going off.
std::string_view default_scenario_text();

}  // namespace lightsim

#endif
