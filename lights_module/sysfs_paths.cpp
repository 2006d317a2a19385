/*
 * Defines the sysfs attribute paths with C linkage and default visibility, so they are visible by
 * unmangled name outside the module.
 */
#include "sysfs_paths.h"

extern "C" {
const char* const AMBER_LED_FILE = "/sys/class/leds/amber/brightness";
const char* const GREEN_LED_FILE = "/sys/class/leds/green/brightness";
const char* const AMBER_BLINK_FILE = "/sys/class/leds/amber/blink";
const char* const GREEN_BLINK_FILE = "/sys/class/leds/green/blink";
const char* const BUTTON_FILE = "/sys/class/leds/button-backlight/brightness";
const char* const LCD_BACKLIGHT_FILE = "/sys/class/leds/lcd-backlight/brightness";
// Read, not written.
const char* const BATTERY_STATUS_FILE = "/sys/class/power_supply/battery/status";
}
