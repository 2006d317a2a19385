// The kernel attributes the module writes, and the battery status it reads.
#ifndef DREVIN_LIGHTS_SYSFS_PATHS_H
#define DREVIN_LIGHTS_SYSFS_PATHS_H

#include "lights_export.h"

extern "C" {
LIGHTS_EXPORT extern const char* const AMBER_LED_FILE;
LIGHTS_EXPORT extern const char* const GREEN_LED_FILE;
LIGHTS_EXPORT extern const char* const AMBER_BLINK_FILE;
LIGHTS_EXPORT extern const char* const GREEN_BLINK_FILE;
LIGHTS_EXPORT extern const char* const BUTTON_FILE;
LIGHTS_EXPORT extern const char* const LCD_BACKLIGHT_FILE;
LIGHTS_EXPORT extern const char* const BATTERY_STATUS_FILE;
}

#endif
