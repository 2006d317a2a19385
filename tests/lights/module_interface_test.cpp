// The module as the platform sees it: the exported symbols, the descriptor,
// the loader's lookup and the open/close methods.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hardware/lights.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "lights_fixture.h"
#include "module_loader.h"

namespace {

using testsupport::lights_module;

// Runs nm on the file and keeps the third field of each output line as a symbol name. If the pipe
// cannot be opened the set comes back empty, so the comparison below fails instead of crashing.
std::set<std::string> dynamic_symbols(const std::string& file) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only " + file;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], kind[8], name[400];
    // The field widths keep each field inside its buffer. A line without all three fields adds
    // nothing.
    if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3) names.insert(name);
  }
  pclose(pipe);
  return names;
}

// The sets must be equal: one extra export or one missing symbol fails the test.
TEST(ModuleInterface, ExportsExactlyThePlatformSymbols) {
  const std::set<std::string> expected = {
      "HMI", "init_globals", "AMBER_LED_FILE", "GREEN_LED_FILE", "AMBER_BLINK_FILE",
      "GREEN_BLINK_FILE", "BUTTON_FILE", "LCD_BACKLIGHT_FILE", "BATTERY_STATUS_FILE",
      "start_battery_thread", "battery_level_check", "start_alt_led_thread", "alt_led_handle",
      "main_led", "alt_led"};
  // LIGHTS_MODULE_FILE is read from disk, so this checks the built library itself, not what the
  // loader returned.
  EXPECT_EQ(dynamic_symbols(LIGHTS_MODULE_FILE), expected);
}

TEST(ModuleInterface, DescriptorAndPathTableHoldThePlatformValues) {
  const hw_module_t* module = lights_module();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->tag, 0x48574D54u);
  EXPECT_EQ(module->version_major, 1);
  EXPECT_EQ(module->version_minor, 0);
  EXPECT_STREQ(module->id, "lights");
  EXPECT_STREQ(module->name, "Drevin lights module");
  ASSERT_NE(module->author, nullptr);
  EXPECT_GT(std::strlen(module->author), 0u);
  ASSERT_NE(module->methods, nullptr);
  EXPECT_NE(module->methods->open, nullptr);
  // Every reserved word of the descriptor must be zero.
  for (auto word : module->reserved) EXPECT_EQ(word, 0u);

  const std::pair<const char*, const char*> paths[] = {
      {"AMBER_LED_FILE", "/sys/class/leds/amber/brightness"},
      {"GREEN_LED_FILE", "/sys/class/leds/green/brightness"},
      {"AMBER_BLINK_FILE", "/sys/class/leds/amber/blink"},
      {"GREEN_BLINK_FILE", "/sys/class/leds/green/blink"},
      {"BUTTON_FILE", "/sys/class/leds/button-backlight/brightness"},
      {"LCD_BACKLIGHT_FILE", "/sys/class/leds/lcd-backlight/brightness"},
      {"BATTERY_STATUS_FILE", "/sys/class/power_supply/battery/status"},
  };
  for (const auto& [symbol, path] : paths) {
    // dlsym yields the address of each exported pointer variable, hence the pointer-to-pointer
    // cast and the dereference before comparing strings.
    auto* constant = static_cast<const char* const*>(dlsym(module->dso, symbol));
    ASSERT_NE(constant, nullptr) << symbol;
    EXPECT_STREQ(*constant, path) << symbol;
  }
}

// Opening the same name twice must give two distinct records. Both are closed, so each name leaves
// nothing open.
TEST(ModuleInterface, OpenBuildsOneDeviceRecordPerCall) {
  const hw_module_t* module = lights_module();
  ASSERT_NE(module, nullptr);
  for (const char* name : {"backlight", "buttons", "battery", "attention", "notifications"}) {
    hw_device_t* first = nullptr;
    hw_device_t* second = nullptr;
    ASSERT_EQ(module->methods->open(module, name, &first), 0) << name;
    ASSERT_EQ(module->methods->open(module, name, &second), 0) << name;
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second) << name;
    EXPECT_EQ(first->tag, 0x48574454u);
    EXPECT_EQ(first->version, 0u);
    EXPECT_EQ(first->module, module);
    for (auto word : first->reserved) EXPECT_EQ(word, 0u);
    // The cast relies on light_device_t beginning with its hw_device_t member, as
    // hardware/lights.h lays it out.
    auto* light = reinterpret_cast<light_device_t*>(first);
    EXPECT_NE(light->set_light, nullptr);
    EXPECT_EQ(first->close(first), 0);
    EXPECT_EQ(second->close(second), 0);
  }
}

// Each name differs from a table entry by case, a space, a missing letter, a trailing newline or
// emptiness. Exact matching is required.
TEST(ModuleInterface, OpenRefusesNamesOutsideTheTableWithoutSideEffects) {
  const hw_module_t* module = lights_module();
  ASSERT_NE(module, nullptr);
  // The sentinel is only compared, never dereferenced. It shows that a refused open leaves the
  // caller's pointer untouched.
  hw_device_t* sentinel = reinterpret_cast<hw_device_t*>(0x1);
  for (const char* name : {"Backlight", "BUTTONS", "battery ", " attention", "notification",
                           "keyboard", "", "backlight\n"}) {
    hw_device_t* place = sentinel;
    EXPECT_EQ(module->methods->open(module, name, &place), -22) << '"' << name << '"';
    EXPECT_EQ(place, sentinel) << '"' << name << '"';
  }
  hw_device_t* place = sentinel;
  // A null module, a null name and a null out-pointer are each refused. The first two also leave
  // the out-pointer as it was.
  EXPECT_EQ(module->methods->open(nullptr, "backlight", &place), -22);
  EXPECT_EQ(module->methods->open(module, nullptr, &place), -22);
  EXPECT_EQ(place, sentinel);
  EXPECT_EQ(module->methods->open(module, "backlight", nullptr), -22);
}

TEST(ModuleInterface, CloseAcceptsNull) {
  const hw_module_t* module = lights_module();
  ASSERT_NE(module, nullptr);
  hw_device_t* device = nullptr;
  ASSERT_EQ(module->methods->open(module, "attention", &device), 0);
  // Closing null must succeed and must not disturb the record, which is then closed normally.
  EXPECT_EQ(device->close(nullptr), 0);
  EXPECT_EQ(device->close(device), 0);
}

// The loader stand-in reports every way a module can be wrong, distinctly.
TEST(ModuleLoader, ReportsEachFailureDistinctly) {
  using platform::load_error;
  EXPECT_EQ(platform::load_hw_module("lights", "nosuchboard").error, load_error::not_found);
  // An empty search path finds nothing, even for a board whose module exists.
  EXPECT_EQ(platform::load_hw_module("lights", "drevin", "").error, load_error::not_found);
  EXPECT_EQ(platform::load_hw_module("lights", "nosymbol", FAKE_MODULE_DIR).error,
            load_error::symbol_missing);
  EXPECT_EQ(platform::load_hw_module("lights", "wrongtag", FAKE_MODULE_DIR).error,
            load_error::wrong_tag);
  EXPECT_EQ(platform::load_hw_module("lights", "wrongid", FAKE_MODULE_DIR).error,
            load_error::wrong_id);

  char dir[] = "/tmp/loader-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string garbage = std::string(dir) + "/lights.garbage.so";
  std::ofstream(garbage) << "not an ELF file\n";
  // The search path is colon-separated. The nonexistent first folder is passed over, and the
  // unreadable file in the second is reported by its path in detail.
  const auto result = platform::load_hw_module("lights", "garbage", std::string("/nonexistent:") + dir);
  EXPECT_EQ(result.error, load_error::not_loadable);
  EXPECT_NE(result.detail.find(garbage), std::string::npos) << result.detail;
  unlink(garbage.c_str());
  rmdir(dir);

  // The first folder holding the file wins; the descriptor gets its handle.
  const auto good = platform::load_hw_module("lights", "drevin",
                                             std::string(FAKE_MODULE_DIR) + ":" + LIGHTS_MODULE_DIR);
  // detail is printed so that an unexpected failure says why.
  ASSERT_EQ(good.error, load_error::none) << good.detail;
  EXPECT_NE(good.module->dso, nullptr);
}

}  // namespace

namespace {

// Detached indicator threads may outlive every handle to the module, so it
// must stay mapped even when its last handle is closed.
TEST(ModuleInterface, StaysMappedWhenItsLastHandleIsClosed) {
  const hw_module_t* module = lights_module();
  ASSERT_NE(module, nullptr);
  // The extra handle and the loader's handle are both closed. The library must still be resident
  // afterwards.
  void* extra = dlopen(LIGHTS_MODULE_FILE, RTLD_NOW);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(dlclose(extra), 0);
  EXPECT_EQ(dlclose(module->dso), 0);  // the loader's own handle
  // With RTLD_NOLOAD, dlopen returns a handle only if the library is already mapped, so a null
  // here means it was unloaded.
  void* still = dlopen(LIGHTS_MODULE_FILE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr) << "the module was unmapped";
  // Reading the descriptor's id after the closes touches the module's own memory.
  EXPECT_STREQ(module->id, "lights");
}

}  // namespace
