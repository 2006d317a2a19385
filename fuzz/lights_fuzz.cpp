// libFuzzer target for the lights module as the platform drives it: input
// bytes become a sequence of device opens, set_light calls, closes, battery
// status changes, attribute faults and time passing against the sysfs bench.
//
// Input format, one operation after another until the bytes run out:
//   0 name                  open light `name` (index into light_names) into
//                           the first free slot (at most max_open devices)
//   1 slot                  close the device in slot % max_open, if any
//   2 slot mode colour[4]   set_light on that device; `mode` % 4 picks flash
//                           mode 0, 1 or 2, or 3: a raw 32-bit mode follows;
//                           then the three remaining words, 4 bytes each
//   3 status                battery status: status_texts[status % n], or the
//                           last entry: a length byte and that many raw bytes
//   4 attr kind err         fault on attribute attr % 9 (kind % 6, see
//                           sandbox::fault), errno from `err`
//   5                       clear every fault
//   6 tenths                `tenths` tenths of a second pass
// Any other first byte is taken modulo 7. Multi-byte words are little endian;
// missing bytes read as zero.
//
// The module's threads sleep on a virtual clock (sandbox/virtual_clock.h)
// that this thread drives: time passes only in operation 6 and after the
// input, so a run does not depend on the machine's speed, and every request
// of an input, however fast, may start a thread. After each operation the
// module's threads finish what they do at that moment. After the input both
// indicator lights go dark, and every module thread must have ended within
// the longest pause and one half-second step.
//
// Module state outlives each input, as in the platform's process; devices,
// faults and the status are reset per input, so nothing is left open.
#include <android/log.h>
#include <dirent.h>
#include <errno.h>
#include <hardware/lights.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "module_loader.h"
#include "sysfs_bench.h"
#include "virtual_clock.h"

namespace {

constexpr size_t max_open = 8;
// After both indicator lights go dark, the thread in its loop leaves once
// its pause is over (the watcher's 5 s and 1 ns is the longest), and every
// thread waiting for the guard ends at its next half-second step.
constexpr int64_t drain_limit_ns = 5'000'000'001 + 500'000'000;

// Valid names, near misses and an empty one.
constexpr const char* light_names[] = {
    "backlight", "buttons", "battery", "attention", "notifications",
    "keyboard",  "Battery", "notifications ", "", "backlightx",
};
constexpr int light_name_count = sizeof light_names / sizeof light_names[0];
constexpr int valid_light_names = 5;

constexpr std::string_view status_texts[] = {
    "Charging\n", "Full\n", "Discharging\n", "Not charging\n", "Unknown\n", "", "Charging",
};
constexpr int status_text_count = sizeof status_texts / sizeof status_texts[0];

sandbox::bench* the_bench = nullptr;
const hw_module_t* the_module = nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "lights_fuzz: %s\n", what.c_str());
  std::abort();
}

// The module logs thread starts and every unknown flash mode: thousands of
// lines a second would drown the fuzzer's own output. Reading each message
// whole still lets ASan check what the module hands the log.
void quiet_logger(const __android_logger_data* data, const char* message) {
  volatile size_t length = std::strlen(message);
  if (data->tag != nullptr) length = length + std::strlen(data->tag);
  (void)length;
}

// Descriptors of this process open on the attribute files, with their paths.
std::string attribute_descriptors() {
  std::string open;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "(/proc/self/fd unreadable)";
  while (const dirent* entry = readdir(dir)) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::strncmp(target, "/sys/", 5) == 0) {
      open += std::string("\n  ") + entry->d_name + " -> " + target;
    }
  }
  closedir(dir);
  return open;
}

class byte_reader {
 public:
  byte_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  std::string_view bytes(size_t n) {
    const size_t take = n < size_ - at_ ? n : size_ - at_;
    std::string_view out(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class session {
 public:
  ~session() {
    for (light_device_t*& device : open_) {
      if (device != nullptr && device->common.close(&device->common) != 0) fail("close failed");
      device = nullptr;
    }
  }

  void open(uint8_t which) {
    const int index = which % light_name_count;
    size_t slot = 0;
    while (slot < max_open && open_[slot] != nullptr) ++slot;
    if (slot == max_open) return;
    hw_device_t* device = nullptr;
    const int rc = the_module->methods->open(the_module, light_names[index], &device);
    if (index >= valid_light_names) {
      if (rc != -EINVAL || device != nullptr) fail("a name outside the table was not refused");
      return;
    }
    if (rc != 0 || device == nullptr) fail("open of a light in the table failed");
    if (device->tag != HARDWARE_DEVICE_TAG || device->module != the_module ||
        device->close == nullptr)
      fail("device header not filled");
    auto* light = reinterpret_cast<light_device_t*>(device);
    if (light->set_light == nullptr) fail("device without set_light");
    open_[slot] = light;
  }

  void close(uint8_t slot) {
    light_device_t*& device = open_[slot % max_open];
    if (device == nullptr) return;
    if (device->common.close(&device->common) != 0) fail("close failed");
    device = nullptr;
  }

  void set(byte_reader& in) {
    light_device_t* device = open_[in.u8() % max_open];
    const uint8_t mode_pick = in.u8() % 4;
    light_state_t state{};
    state.color = in.u32();
    state.flashMode = mode_pick < 3 ? mode_pick : static_cast<int>(in.u32());
    state.flashOnMS = static_cast<int>(in.u32());
    state.flashOffMS = static_cast<int>(in.u32());
    state.brightnessMode = static_cast<int>(in.u32());
    if (device == nullptr) return;
    const int rc = device->set_light(device, &state);
    // Without faults every attribute takes its write, so every light succeeds.
    if (rc != 0 && !faults_active_) fail("set_light failed with every attribute healthy");
    if (rc > 0 || rc < -4095) fail("set_light returned neither 0 nor a negated errno");
  }

  void status(byte_reader& in) {
    const int pick = in.u8() % (status_text_count + 1);
    if (pick < status_text_count) {
      the_bench->set_status(status_texts[pick]);
    } else {
      const size_t n = in.u8() % 65;
      the_bench->set_status(in.bytes(n));
    }
  }

  void fault(byte_reader& in) {
    const auto which = static_cast<sandbox::attr>(in.u8() % sandbox::attr_count);
    sandbox::fault f;
    f.what = static_cast<sandbox::fault::kind>(in.u8() % 6);
    const uint8_t err = in.u8();
    f.err = 1 + err % 40;  // EPERM .. ENAMETOOLONG and around
    f.accept = err % 4;
    the_bench->set_fault(which, f);
    faults_active_ = faults_active_ || f.what != sandbox::fault::none;
  }

  void pass_time(uint8_t tenths) { vclock::advance(std::chrono::milliseconds(100) * tenths); }

  void clear_faults() {
    the_bench->clear_faults();
    faults_active_ = false;
  }

 private:
  std::array<light_device_t*, max_open> open_{};
  bool faults_active_ = false;
};

void set_dark(const char* name) {
  hw_device_t* device = nullptr;
  if (the_module->methods->open(the_module, name, &device) != 0) fail(std::string("open ") + name);
  auto* light = reinterpret_cast<light_device_t*>(device);
  const light_state_t dark{};
  light->set_light(light, &dark);
  if (device->close(device) != 0) fail("close failed");
}

// Both indicator lights dark stop every thread; each must end in time.
void drain_threads() {
  set_dark("battery");
  set_dark("notifications");
  const int64_t dark_at = vclock::now_ns();
  if (!vclock::advance_until([] { return vclock::threads_alive() == 0; }, dark_at + drain_limit_ns)) {
    fail(std::to_string(vclock::threads_alive()) +
         " module threads alive 5.5 s and 1 ns after both indicator lights went dark:\n" +
         vclock::describe());
  }
  // Every attribute write and status check opens and closes its file: with
  // no module thread left, none may be open.
  const std::string left_open = attribute_descriptors();
  if (!left_open.empty()) fail("attribute files left open:" + left_open);
  // Nothing reads the clock's records of creations here; a run makes
  // millions.
  vclock::forget_creations();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Single-threaded still: the bench's private mount namespace must cover
  // every thread the module will start.
  std::string why;
  std::unique_ptr<sandbox::bench> bench = sandbox::bench::start(&why);
  if (!bench) {
    std::fprintf(stderr, "lights_fuzz: the sysfs bench could not be started: %s\n", why.c_str());
    std::exit(1);
  }
  // Never destroyed: detached module threads may still write through it at exit.
  the_bench = bench.release();
  __android_log_set_logger(quiet_logger);

  const platform::load_result loaded = platform::load_hw_module("lights", "drevin");
  if (loaded.error != platform::load_error::none) {
    std::fprintf(stderr, "lights_fuzz: loading the lights module failed: %s\n",
                 loaded.detail.c_str());
    std::exit(1);
  }
  the_module = loaded.module;
  // libFuzzer runs every input on this thread: it drives the clock.
  vclock::options clock;
  clock.module_address = the_module;
  vclock::start(clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  the_bench->clear_faults();
  the_bench->set_status("Discharging\n");
  {
    session s;
    byte_reader in(data, size);
    while (!in.done()) {
      switch (in.u8() % 7) {
        case 0: s.open(in.u8()); break;
        case 1: s.close(in.u8()); break;
        case 2: s.set(in); break;
        case 3: s.status(in); break;
        case 4: s.fault(in); break;
        case 5: s.clear_faults(); break;
        default: s.pass_time(in.u8()); break;
      }
      vclock::settle();
    }
  }  // closes every device still open
  the_bench->clear_faults();
  drain_threads();
  return 0;
}
