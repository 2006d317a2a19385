// What an indicator LED shows, from the writes to its two attributes.
//
// The LED class semantics assumed here: the last write to either attribute
// decides, and brightness 0 also ends blinking. The module only fixes the
// values; what the driver makes of them is the handset's business.
#ifndef DREVIN_LIGHTSIM_LED_LOOK_H
#define DREVIN_LIGHTSIM_LED_LOOK_H

#include <string>

#include "sysfs_bench.h"

namespace lightsim {

enum class led_mode { off, steady, blinking };

struct led_look {
  led_mode mode = led_mode::off;
  int blink_code = 0;  // the blink attribute's value while blinking
  bool operator==(const led_look& o) const { return mode == o.mode && blink_code == o.blink_code; }
  bool operator!=(const led_look& o) const { return !(*this == o); }
};

// "off", "steady", "blinking (3)".
std::string describe(const led_look& look);

// Both indicator LEDs; also keeps the last value of every LED attribute.
class indicator_state {
 public:
  indicator_state();
  // Applies one accepted write; other events are ignored.
  void apply(const sandbox::event& e);
  led_look amber() const { return amber_; }
  led_look green() const { return green_; }
  int value(sandbox::attr a) const { return values_[static_cast<int>(a)]; }

 private:
  led_look amber_;
  led_look green_;
  int values_[sandbox::attr_count];
};

}  // namespace lightsim

#endif
