// A scenario: what the simulated light service asks of the module, and when.
#ifndef DREVIN_LIGHTSIM_SCENARIO_H
#define DREVIN_LIGHTSIM_SCENARIO_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lightsim {

// The five lights the platform's light service opens, in its order.
enum class light_id { backlight, buttons, battery, attention, notifications };
constexpr std::array<light_id, 5> all_lights = {light_id::backlight, light_id::buttons,
                                                light_id::battery, light_id::attention,
                                                light_id::notifications};

const char* light_name(light_id light);
bool light_from_name(std::string_view name, light_id* out);

// "none", "timed", "hardware", or the number for any other mode.
std::string flash_mode_name(int mode);

struct step {
  enum class kind { set_light, status };
  kind what = kind::set_light;
  int64_t at_ms = 0;
  int line = 0;  // where it was written; 0 for none
  // set_light
  light_id light = light_id::backlight;
  uint32_t color = 0;
  int flash_mode = 0;
  // status: the text as the kernel prints it, line feed included
  std::string status;
};

// One line such as "set notifications 0xff00ff00 timed" or "status Charging".
std::string describe(const step& s);

struct scenario {
  std::string source;  // the file name, or "default scenario"
  std::vector<step> steps;
  int64_t length_ms = 0;
};

}  // namespace lightsim

#endif
