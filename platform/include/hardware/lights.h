// Host stand-in for the platform's light device records, in the platform's
// published layout. A platform build uses the platform's own header.
#ifndef DREVIN_PLATFORM_HARDWARE_LIGHTS_H
#define DREVIN_PLATFORM_HARDWARE_LIGHTS_H

#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIGHTS_HARDWARE_MODULE_ID "lights"

#define LIGHT_ID_BACKLIGHT "backlight"
#define LIGHT_ID_KEYBOARD "keyboard"
#define LIGHT_ID_BUTTONS "buttons"
#define LIGHT_ID_BATTERY "battery"
#define LIGHT_ID_NOTIFICATIONS "notifications"
#define LIGHT_ID_ATTENTION "attention"
#define LIGHT_ID_BLUETOOTH "bluetooth"
#define LIGHT_ID_WIFI "wifi"

#define LIGHT_FLASH_NONE 0
#define LIGHT_FLASH_TIMED 1
#define LIGHT_FLASH_HARDWARE 2

#define BRIGHTNESS_MODE_USER 0
#define BRIGHTNESS_MODE_SENSOR 1
#define BRIGHTNESS_MODE_LOW_PERSISTENCE 2

// A requested light state: five 32-bit words.
struct light_state_t {
  unsigned int color;  // 0xAARRGGBB
  int flashMode;
  int flashOnMS;
  int flashOffMS;
  int brightnessMode;
};

struct light_device_t {
  struct hw_device_t common;
  int (*set_light)(struct light_device_t* dev, struct light_state_t const* state);
};

#ifdef __cplusplus
}
#endif

#endif
