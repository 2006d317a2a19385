// Smoke run of lights.drevin.so on the target, without a handset: loads the
// module through the platform loader, checks its descriptor, opens the five
// lights and makes requests whose results are certain, reading the attribute
// files back. One line per check; exits 1 on any mismatch, 2 when it cannot
// set up.
#include <errno.h>
#include <hardware/lights.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "attribute_tree.h"
#include "module_loader.h"

namespace {

using namespace handset_smoke;

// Totals for the closing summary; every call to check counts, passed or not.
int checks = 0;
int failures = 0;

// Prints one "ok  " or "FAIL" line per check, and adds the detail after ": " only when the check
// fails.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  ++checks;
  if (!ok) ++failures;
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), ok || detail.empty() ? "" : ": ",
              ok ? "" : detail.c_str());
}

// Shows a file's text with its line feeds, for mismatch messages.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// The comparison covers the file's whole text, line feed included, so "76" alone would fail
// against "76\n".
void check_file(const char* path, const std::string& expected) {
  const std::string got = read_file(path);
  check(got == expected, std::string(path) + " is " + quoted(expected), "found " + quoted(got));
}

light_device_t* open_light(const hw_module_t* module, const char* name) {
  hw_device_t* device = nullptr;
  // Called through the descriptor's open method as the platform would, so the test sees exactly
  // what a real client gets.
  const int rc = module->methods->open(module, name, &device);
  // A zero result alone is not enough: the device must carry the device tag, point back to this
  // module and have both close and set_light filled in before it is used as a light_device_t.
  const bool ok = rc == 0 && device != nullptr && device->tag == HARDWARE_DEVICE_TAG &&
                  device->module == module && device->close != nullptr &&
                  reinterpret_cast<light_device_t*>(device)->set_light != nullptr;
  check(ok, std::string("open \"") + name + "\" gives a light device",
        "result " + std::to_string(rc));
  // Null on any failure; open_light has already printed the FAIL line, so main only has to stop.
  return ok ? reinterpret_cast<light_device_t*>(device) : nullptr;
}

int set(light_device_t* device, unsigned int color, int flash_mode) {
  // The fields are colour, flash mode, flash on time, flash off time and brightness mode; the
  // times stay 0, so only the colour and the flash mode vary.
  const light_state_t state{color, flash_mode, 0, 0, 0};
  return device->set_light(device, &state);
}

}  // namespace

int main() {
  std::string why;
  // The tree must exist before the module loads and writes, because its files sit at the real
  // sysfs paths; a setup failure exits 2 and not 1, so it is not counted as a mismatch.
  if (!make_attribute_tree(&why)) {
    std::fprintf(stderr, "handset_smoke: cannot set up the attribute files: %s\n", why.c_str());
    return 2;
  }

  const platform::load_result loaded = platform::load_hw_module("lights", "drevin");
  if (loaded.error != platform::load_error::none) {
    std::fprintf(stderr, "handset_smoke: loading the module failed (%s): %s\n",
                 platform::load_error_name(loaded.error), loaded.detail.c_str());
    return 2;
  }
  const hw_module_t* module = loaded.module;
  std::printf("loaded %s\n", loaded.path.c_str());

  check(module->tag == 0x48574D54u, "descriptor tag is HWMT");
  check(std::strcmp(module->id, "lights") == 0, "descriptor id is \"lights\"", module->id);
  check(module->name != nullptr && std::strcmp(module->name, "Drevin lights module") == 0,
        "descriptor name is \"Drevin lights module\"");
  check(module->version_major == 1 && module->version_minor == 0, "descriptor version is 1.0",
        std::to_string(module->version_major) + "." + std::to_string(module->version_minor));
  // Stops here because every open below calls through this pointer.
  if (module->methods == nullptr || module->methods->open == nullptr) {
    check(false, "descriptor has an open method");
    return 1;
  }
  check(true, "descriptor has an open method");

  light_device_t* backlight = open_light(module, "backlight");
  light_device_t* buttons = open_light(module, "buttons");
  light_device_t* battery = open_light(module, "battery");
  light_device_t* attention = open_light(module, "attention");
  light_device_t* notifications = open_light(module, "notifications");
  // Stops at the first missing light rather than dereferencing null in the set calls below.
  if (backlight == nullptr || buttons == nullptr || battery == nullptr || attention == nullptr ||
      notifications == nullptr) {
    return 1;
  }

  // The out pointer is preset to a known object, so an open that fails but still writes through it
  // is caught.
  hw_device_t sentinel{};
  hw_device_t* untouched = &sentinel;
  // The name differs from a valid one only in case, so this also shows that the name lookup is
  // case-sensitive.
  const int unknown_rc = module->methods->open(module, "Backlight", &untouched);
  check(unknown_rc == -EINVAL && untouched == &sentinel,
        "open \"Backlight\" returns -22, place untouched", "result " + std::to_string(unknown_rc));

  check(set(backlight, 0x00FF0000u, LIGHT_FLASH_NONE) == 0, "backlight 0x00FF0000 returns 0");
  // The expected text for pure red at full strength is fixed here, which pins the module's
  // colour-to-brightness conversion.
  check_file(lcd_brightness, "76\n");

  check(set(buttons, 0x00FFFFFFu, LIGHT_FLASH_NONE) == 0, "buttons on returns 0");
  check_file(button_brightness, "255\n");

  check(set(notifications, 0xFF00FF00u, LIGHT_FLASH_TIMED) == 0,
        "notifications blinking green returns 0");
  check_file(green_blink, "3\n");
  // Showing green must also switch amber off, so amber's brightness now holds "0\n" rather than
  // staying empty.
  check_file(amber_brightness, "0\n");
  // Blinking green never touches green's brightness nor amber's blink.
  check_file(green_brightness, "");
  check_file(amber_blink, "");

  // A whole-tree snapshot taken before and after the call catches a write to any of the seven
  // files, not just the attention-related ones.
  const auto before = snapshot();
  check(set(attention, 0x00FFFFFFu, LIGHT_FLASH_TIMED) == 0, "attention returns 0");
  check(snapshot() == before, "attention writes nothing");

  int closed = 0;
  // Closes every device even after a failed close, so the detail can say how many of the five
  // succeeded.
  for (light_device_t* device : {backlight, buttons, battery, attention, notifications}) {
    if (device->common.close(&device->common) == 0) ++closed;
  }
  check(closed == 5, "closing the five devices returns 0", std::to_string(closed) + " of 5");

  // Any failed check ends with exit code 1 and a count; the lines above name which ones failed.
  if (failures != 0) {
    std::printf("handset_smoke: %d of %d checks failed\n", failures, checks);
    return 1;
  }
  std::printf("handset_smoke: all %d checks passed\n", checks);
  return 0;
}
