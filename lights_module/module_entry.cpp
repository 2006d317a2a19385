// The module descriptor the platform's loader looks up, and the open and
// close methods of the light devices.
#include <errno.h>
#include <hardware/lights.h>
#include <stdlib.h>
#include <string.h>

#include "light_devices.h"
#include "lights_export.h"
#include "module_state.h"
#include "record_layout_checks.h"

namespace {

int close_lights(hw_device_t* device) {
  free(device);
  return 0;
}

using set_light_fn = int (*)(light_device_t*, const light_state_t*);

struct light_name_entry {
  const char* name;
  set_light_fn set_light;
};

// Searched in this order; the first whole, case-sensitive match wins.
constexpr light_name_entry light_names[] = {
    {LIGHT_ID_BACKLIGHT, set_light_backlight},
    {LIGHT_ID_BUTTONS, set_light_buttons},
    {LIGHT_ID_BATTERY, set_light_battery},
    {LIGHT_ID_ATTENTION, set_light_noop},
    {LIGHT_ID_NOTIFICATIONS, set_light_notifications},
};

int open_lights(const hw_module_t* module, const char* name, hw_device_t** device_out) {
  if (module == nullptr || name == nullptr || device_out == nullptr) return -EINVAL;

  set_light_fn set_light = nullptr;
  for (const auto& entry : light_names) {
    if (strcmp(entry.name, name) == 0) {
      set_light = entry.set_light;
      break;
    }
  }
  if (set_light == nullptr) return -EINVAL;

  pthread_once(&init_once, [] { init_globals(); });

  auto* device = static_cast<light_device_t*>(calloc(1, sizeof(light_device_t)));
  if (device == nullptr) return -ENOMEM;
  device->common.tag = HARDWARE_DEVICE_TAG;
  device->common.version = 0;
  device->common.module = const_cast<hw_module_t*>(module);
  device->common.close = close_lights;
  device->set_light = set_light;

  *device_out = &device->common;
  return 0;
}

hw_module_methods_t lights_module_methods = {open_lights};

}  // namespace

// Not const: the platform's loader records its library handle in `dso`, and a
// descriptor in read-only memory would fault on that store.
extern "C" {
LIGHTS_EXPORT hw_module_t HAL_MODULE_INFO_SYM = {
    HARDWARE_MODULE_TAG,
    1,  // version_major
    0,  // version_minor
    LIGHTS_HARDWARE_MODULE_ID,
    "Drevin lights module",
    "Drevin platform team",
    &lights_module_methods,
    nullptr,  // dso
    {},       // reserved
};
}
