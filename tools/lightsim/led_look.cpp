/*
 * Turns accepted writes into what each indicator LED shows. apply records every parsed value, and
 * for the four amber and green attributes it replaces that LED's whole look, so the latest write
 * to either of an LED's attributes decides.
 */
#include "led_look.h"

#include "run_record.h"

namespace lightsim {

std::string describe(const led_look& look) {
  switch (look.mode) {
    case led_mode::off: return "off";
    case led_mode::steady: return "steady";
    case led_mode::blinking: return "blinking (" + std::to_string(look.blink_code) + ")";
  }
  // Reached only for a mode value outside the three enumerators.
  return "?";
}

indicator_state::indicator_state() {
  for (int& v : values_) v = 0;  // the bench starts every LED attribute at "0\n"
}

void indicator_state::apply(const sandbox::event& e) {
  // Reads, and writes the bench refused with a negative result, leave the state unchanged.
  if (e.what != sandbox::op::write || e.result < 0) return;
  int v = 0;
  if (!written_value(e.bytes, &v)) return;
  values_[static_cast<int>(e.which)] = v;
  using sandbox::attr;
  led_look* led = nullptr;
  bool blink = false;
  switch (e.which) {
    case attr::amber_brightness: led = &amber_; break;
    case attr::amber_blink: led = &amber_; blink = true; break;
    case attr::green_brightness: led = &green_; break;
    case attr::green_blink: led = &green_; blink = true; break;
    default: return;
  }
  // A 0 written to either attribute turns the LED off, so blink 0 also ends steady light; blink 3
  // gives blinking (3), and brightness 200 gives steady.
  if (v == 0) {
    *led = led_look{};
  } else if (blink) {
    *led = led_look{led_mode::blinking, v};
  } else {
    *led = led_look{led_mode::steady, 0};
  }
}

}  // namespace lightsim
