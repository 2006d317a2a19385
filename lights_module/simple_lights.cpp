// The backlight, buttons and attention lights: each acts on its own hardware
// and shares nothing with the indicator LEDs.
#include <errno.h>

#include "light_devices.h"
#include "module_state.h"
#include "sysfs_paths.h"
#include "sysfs_writer.h"

namespace {

// The LCD and button backlights share nothing with the indicator, so they
// take a lock of their own rather than lights_lock: a request for them never
// waits behind the indicator's arbitration, which can come back to back from
// other threads and keep lights_lock busy for tens of milliseconds together.
// Their writes are still made one at a time.
pthread_mutex_t backlight_lock = PTHREAD_MUTEX_INITIALIZER;

int write_locked(const char* path, int32_t value) {
  pthread_mutex_lock(&backlight_lock);
  const int result = write_int(path, value);
  pthread_mutex_unlock(&backlight_lock);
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
