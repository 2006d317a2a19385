// The LED and battery attribute files of the smoke run: empty plain files at
// the real sysfs paths, on a tmpfs that only this process sees.
#ifndef DREVIN_HANDSET_SMOKE_ATTRIBUTE_TREE_H
#define DREVIN_HANDSET_SMOKE_ATTRIBUTE_TREE_H

#include <cstddef>
#include <string>
#include <vector>

namespace handset_smoke {

constexpr const char* lcd_brightness = "/sys/class/leds/lcd-backlight/brightness";
constexpr const char* button_brightness = "/sys/class/leds/button-backlight/brightness";
constexpr const char* amber_brightness = "/sys/class/leds/amber/brightness";
constexpr const char* amber_blink = "/sys/class/leds/amber/blink";
constexpr const char* green_brightness = "/sys/class/leds/green/brightness";
constexpr const char* green_blink = "/sys/class/leds/green/blink";
constexpr const char* battery_status = "/sys/class/power_supply/battery/status";

constexpr const char* attribute_files[] = {
    lcd_brightness, button_brightness, amber_brightness, amber_blink,
    green_brightness, green_blink, battery_status,
};

// Enters a private mount namespace, mounts a tmpfs over /sys/class and
// creates the files: empty, except a discharging battery status. Needs root
// (or CAP_SYS_ADMIN). On failure returns false and says why.
bool make_attribute_tree(std::string* why);

// Whole content of a file; "<unreadable>" when it cannot be read.
std::string read_file(const char* path);

// Content of every attribute file, in the order of attribute_files.
std::vector<std::string> snapshot();

}  // namespace handset_smoke

#endif
