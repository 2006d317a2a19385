// Shows one light state on the amber/green indicator pair.
#include <android/log.h>

#include "light_devices.h"
#include "lights_log.h"
#include "module_state.h"
#include "sysfs_paths.h"
#include "sysfs_writer.h"

namespace {

enum class colour_class { amber, green, blue, off };

// Red wins over green, green over blue: yellow and orange show as amber.
colour_class classify(uint32_t rgb) {
  if ((rgb & 0xFF0000u) != 0) return colour_class::amber;
  if ((rgb & 0x00FF00u) != 0) return colour_class::green;
  if ((rgb & 0x0000FFu) != 0) return colour_class::blue;
  return colour_class::off;
}

}  // namespace

int set_led_state(light_device_t* /*device*/, const light_state_t* state) {
  const uint32_t rgb = state->color & 0x00FFFFFFu;
  colour_class cls = classify(rgb);
  const int mode = state->flashMode;

  // A steady green shown while charging was just detected comes out amber
  // once, so that the charge indication is not overwritten.
  if (cls == colour_class::green && mode == LIGHT_FLASH_NONE && charge_amber_once != 0) {
    cls = colour_class::amber;
    charge_amber_once = 0;
  }

  if (mode == LIGHT_FLASH_NONE) {
    switch (cls) {
      case colour_class::amber:
        write_int(AMBER_LED_FILE, 1);
        write_int(GREEN_LED_FILE, 0);
        break;
      case colour_class::green:
      case colour_class::blue:  // no blue LED: shown on the green one
        write_int(AMBER_LED_FILE, 0);
        write_int(GREEN_LED_FILE, 1);
        break;
      case colour_class::off:
        write_int(AMBER_LED_FILE, 0);
        write_int(GREEN_LED_FILE, 0);
        break;
    }
    return 0;
  }

  if (mode == LIGHT_FLASH_TIMED) {
    // The blink values select the drivers' rhythms: 2 for amber, 3 for green.
    switch (cls) {
      case colour_class::amber:
        write_int(AMBER_BLINK_FILE, 2);
        write_int(GREEN_LED_FILE, 0);
        break;
      case colour_class::green:
      case colour_class::blue:
        write_int(GREEN_BLINK_FILE, 3);
        write_int(AMBER_LED_FILE, 0);
        break;
      case colour_class::off:
        write_int(AMBER_BLINK_FILE, 0);
        write_int(GREEN_BLINK_FILE, 0);
        break;
    }
    return 0;
  }

  __android_log_print(ANDROID_LOG_ERROR, LIGHTS_LOG_TAG,
                      "set_led_state colorRGB=%08X, unknown mode %d\n", rgb, mode);
  return -1;
}
