// The backlight, buttons and attention lights: each acts on its own hardware
// and shares nothing with the indicator LEDs.
#include <errno.h>

#include "light_devices.h"
#include "module_state.h"
#include "sysfs_paths.h"
#include "sysfs_writer.h"

namespace {

// The one module lock around the write only: the value is worked out first.
int write_locked(const char* path, int32_t value) {
  pthread_mutex_lock(&lights_lock);
  const int result = write_int(path, value);
  pthread_mutex_unlock(&lights_lock);
  return result;
}

}  // namespace

int set_light_backlight(light_device_t* device, const light_state_t* state) {
  if (device == nullptr || state == nullptr) return -EINVAL;
  const uint32_t color = state->color;
  const uint32_t red = (color >> 16) & 0xFFu;
  const uint32_t green = (color >> 8) & 0xFFu;
  const uint32_t blue = color & 0xFFu;
  // Luminance weights that add up to 256, so white maps to 255.
  const auto level = static_cast<int32_t>((77 * red + 150 * green + 29 * blue) >> 8);
  return write_locked(LCD_BACKLIGHT_FILE, level);
}

int set_light_buttons(light_device_t* device, const light_state_t* state) {
  if (device == nullptr || state == nullptr) return -EINVAL;
  const bool on = (state->color & 0x00FFFFFFu) != 0;
  return write_locked(BUTTON_FILE, on ? 255 : 0);
}

int set_light_noop(light_device_t* /*device*/, const light_state_t* /*state*/) {
  return 0;
}
