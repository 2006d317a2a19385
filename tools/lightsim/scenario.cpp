/*
 * Names and one-line descriptions for scenario values, shared by the parser and by what a run
 * prints.
 */
#include "scenario.h"

#include <cstdio>

namespace lightsim {

const char* light_name(light_id light) {
  switch (light) {
    case light_id::backlight: return "backlight";
    case light_id::buttons: return "buttons";
    case light_id::battery: return "battery";
    case light_id::attention: return "attention";
    case light_id::notifications: return "notifications";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

bool light_from_name(std::string_view name, light_id* out) {
  // Matching is exact and case-sensitive against light_name.
  for (light_id l : all_lights) {
    if (name == light_name(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

std::string flash_mode_name(int mode) {
  switch (mode) {
    case 0: return "none";
    case 1: return "timed";
    case 2: return "hardware";
    default: return std::to_string(mode);
  }
}

std::string describe(const step& s) {
  if (s.what == step::kind::status) {
    std::string text = s.status;
    // Only one trailing line feed is removed, the one the parser appends.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return "status " + text;
  }
  char color[16];
  std::snprintf(color, sizeof color, "0x%08x", s.color);
  std::string out = std::string("set ") + light_name(s.light) + " " + color;
  // Mode 0 is left out, so a plain set reads e.g. set battery 0x00000000; mode 7 appends 7.
  if (s.flash_mode != 0) out += " " + flash_mode_name(s.flash_mode);
  return out;
}

}  // namespace lightsim
