// libFuzzer target for the lights module as the platform drives it: input
// bytes become a sequence of device opens, set_light calls, closes, battery
// status changes, attribute faults, direct calls of the exported thread
// starters and time passing against the sysfs bench, here the in-process
// one (sandbox/in_process_bench.h).
//
// Input format, one operation after another until the bytes run out:
//   0 name                  open light `name` (index into light_names) into
//                           the first free slot (at most max_open devices)
//   1 slot                  close the device in slot % max_open, if any
//   2 slot mode colour[4]   set_light on that device; `mode` % 4 picks flash
//                           mode 0, 1 or 2 (the other words zero), or 3: a
//                           raw 32-bit mode and the three remaining words
//                           follow, 4 bytes each (the module reads none of
//                           the three: kept short, a request leaves the
//                           mutations more of the bytes that matter)
//   3 status                battery status: status_texts[status % n], or the
//                           last entry: a length byte and that many raw bytes
//   4 attr kind err         fault on attribute attr % 9 (kind % 6, see
//                           sandbox::fault), errno fault_errnos[err % n]
//   5                       clear every fault
//   6 tenths                `tenths` tenths of a second pass
//   7 which                 call start_battery_thread (even) or
//                           start_alt_led_thread (odd) directly
// Any other first byte is taken modulo 8. Multi-byte words are little endian;
// missing bytes read as zero.
//
// After every operation the module's calls, log lines, results and the
// attributes' values must be what a second, small writing of the module's
// rules gives (lights_reference.h): the caller's own calls, and each check a
// battery watcher makes and each pass of the alternating thread, wherever
// the journal shows one, and only while such a thread may run.
//
// The module's threads sleep on a virtual clock (sandbox/virtual_clock.h)
// that this thread drives: time passes only in operation 6 and after the
// input, so a run does not depend on the machine's speed, and every request
// of an input, however fast, may start a thread. After each operation the
// module's threads finish what they do at that moment. After the input both
// indicator lights go dark, and every module thread must have ended within
// the longest pause and one half-second step, each watcher with its done
// line, and exactly the threads the rules start must have been created.
//
// Module state outlives each input, as in the platform's process, and so
// does the reference's; devices, faults and the status are reset per input,
// so nothing is left open.
#include <android/log.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <hardware/lights.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lights_reference.h"
#include "module_loader.h"
#include "one_cpu.h"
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
constexpr reference::light light_kinds[] = {
    reference::light::backlight, reference::light::buttons, reference::light::battery,
    reference::light::attention, reference::light::notifications,
};

// Errors a sysfs attribute's open, read or write gives.
constexpr int fault_errnos[] = {EIO,   EACCES, ENXIO,  ENODEV, EPERM,    EBUSY,
                                EINVAL, ENOSPC, EROFS, ENOENT, ETIMEDOUT, EAGAIN};
constexpr int fault_errno_count = sizeof fault_errnos / sizeof fault_errnos[0];

constexpr std::string_view status_texts[] = {
    "Charging\n", "Full\n", "Discharging\n", "Not charging\n", "Unknown\n", "", "Charging",
};
constexpr int status_text_count = sizeof status_texts / sizeof status_texts[0];
static_assert(status_text_count == 7 && light_name_count == 10 && max_open == 8,
              "colour_mutator.cpp walks inputs with these counts");

sandbox::bench* the_bench = nullptr;
const hw_module_t* the_module = nullptr;
reference::lights* the_reference = nullptr;
pid_t driver_tid = 0;

// The module's exported thread starters and bodies.
int (*start_battery_thread)() = nullptr;
int (*start_alt_led_thread)() = nullptr;
void* battery_level_check = nullptr;
void* alt_led_handle = nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "lights_fuzz: %s\n", what.c_str());
  std::abort();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n    " + l;
  return out.empty() ? "\n    (nothing)" : out;
}

// Every log line with the thread that wrote it, as "<priority> <tag>: <text>".
struct log_record {
  pid_t tid;
  std::string text;
};
std::mutex log_mutex;
std::vector<log_record> log_records;

void capturing_logger(const __android_logger_data* data, const char* message) {
  std::string text = std::to_string(data->priority) + " " + (data->tag ? data->tag : "") + ": " + message;
  const std::lock_guard<std::mutex> lock(log_mutex);
  log_records.push_back({gettid(), std::move(text)});
}

std::vector<log_record> take_log() {
  const std::lock_guard<std::mutex> lock(log_mutex);
  std::vector<log_record> taken;
  taken.swap(log_records);
  return taken;
}

const std::string watcher_done = "4 lights: battery_level_check: done with thread";

// Descriptors of this process open on the attribute files, with their paths.
// The in-process bench's are on /dev/null: it counts them itself, and
// forgets one only when it is closed.
std::string attribute_descriptors() {
  std::string open;
  if (the_bench->what() == sandbox::bench::kind::in_process && the_bench->open_files() != 0) {
    open += "\n  " + std::to_string(the_bench->open_files()) + " in the in-process bench";
  }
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

// Compares what the module did since the last look with the reference. The
// caller's calls and lines must be the reference's for the operation; a
// module thread's calls are matched in journal order, a status open starting
// a watcher check and an LED open with nothing pending a pass of the
// alternating thread, each only while the reference has such a thread
// running, and from one thread per start.
class oracle {
 public:
  void begin_input() {
    threads_.clear();
    watchers_at_start_ = the_reference->watchers_created();
    alternators_at_start_ = the_reference->alternators_created();
    done_lines_ = 0;
  }

  void check(const char* step, const reference::outcome& expected) {
    const std::vector<sandbox::event> events = the_bench->events(journal_at_);
    journal_at_ += events.size();
    std::vector<std::string> caller_calls;
    std::vector<std::string> thread_lines_expected;
    for (const sandbox::event& e : events) {
      if (e.what == sandbox::op::release) continue;  // the kernel's, any time after close
      const std::string call = reference::describe_call(e);
      if (e.tid == driver_tid) {
        caller_calls.push_back(call);
      } else {
        thread_call(step, e.tid, call, thread_lines_expected);
      }
    }
    if (caller_calls != expected.calls) {
      fail(std::string(step) + ": the caller's calls differ from the rules'.\n  made:" +
           joined(caller_calls) + "\n  expected:" + joined(expected.calls));
    }
    for (auto& [tid, t] : threads_) {
      if (!t.pending.empty()) {
        fail(std::string(step) + ": thread " + std::to_string(tid) +
             " stopped short of its step; still expected:" + joined(t.pending));
      }
    }
    std::vector<std::string> caller_lines, thread_lines;
    for (const log_record& r : take_log()) {
      if (r.tid == driver_tid) {
        caller_lines.push_back(r.text);
      } else if (r.text == watcher_done) {
        ++done_lines_;
      } else {
        thread_lines.push_back(r.text);
      }
    }
    if (caller_lines != expected.log || thread_lines != thread_lines_expected) {
      fail(std::string(step) + ": the log differs from the rules'.\n  caller's lines:" +
           joined(caller_lines) + "\n  expected:" + joined(expected.log) +
           "\n  module threads' lines:" + joined(thread_lines) + "\n  expected:" +
           joined(thread_lines_expected));
    }
    for (int i = 0; i < sandbox::attr_count; ++i) {
      const auto a = static_cast<sandbox::attr>(i);
      if (a == sandbox::attr::battery_status) continue;
      if (the_bench->value(a) != the_reference->value(a)) {
        fail(std::string(step) + ": " + sandbox::attr_name(a) + " holds \"" + the_bench->value(a) +
             "\" where the rules give \"" + the_reference->value(a) + "\"");
      }
    }
  }

  // Once every module thread has ended: each watcher said it was done, and
  // the module created exactly the threads the rules start.
  void end_input() {
    const int watchers = the_reference->watchers_created() - watchers_at_start_;
    const int alternators = the_reference->alternators_created() - alternators_at_start_;
    int created_watchers = 0, created_alternators = 0;
    for (const vclock::creation& c : vclock::creations()) {
      if (reinterpret_cast<void*>(c.body) == battery_level_check) ++created_watchers;
      if (reinterpret_cast<void*>(c.body) == alt_led_handle) ++created_alternators;
    }
    if (created_watchers != watchers || created_alternators != alternators) {
      fail("the module created " + std::to_string(created_watchers) + " watchers and " +
           std::to_string(created_alternators) + " alternating threads; the rules start " +
           std::to_string(watchers) + " and " + std::to_string(alternators));
    }
    if (done_lines_ != watchers) {
      fail(std::to_string(done_lines_) + " watchers logged their done line; " +
           std::to_string(watchers) + " were started");
    }
    // Freed within the input: libFuzzer takes an input that allocates more
    // than it frees for a leak, runs it again and scans the heap.
    threads_.clear();
  }

 private:
  struct thread_view {
    bool watcher = false, alternator = false;
    std::vector<std::string> pending;  // the rest of its current step
    int passes = 0;
  };

  void thread_call(const char* step, pid_t tid, const std::string& call,
                   std::vector<std::string>& lines) {
    thread_view& t = threads_[tid];
    const std::string who = std::string(step) + ": thread " + std::to_string(tid);
    if (!t.pending.empty()) {
      if (call != t.pending.front()) {
        fail(who + " made " + call + " where the rules give " + t.pending.front());
      }
      t.pending.erase(t.pending.begin());
      return;
    }
    reference::outcome next;
    if (call.rfind("open battery/status", 0) == 0) {
      if (!the_reference->watcher_may_check() || t.alternator ||
          !first_of_its_start(watcher_tid_, watcher_start_, the_reference->watchers_created(), tid)) {
        fail(who + " checked the battery status with no watcher running: " + call);
      }
      t.watcher = true;
      next = the_reference->watcher_check();
    } else {
      if (!the_reference->alternator_may_write() || t.watcher ||
          !first_of_its_start(alternator_tid_, alternator_start_,
                              the_reference->alternators_created(), tid)) {
        fail(who + " made " + call + " with no alternating thread running");
      }
      t.alternator = true;
      next = the_reference->alternator_pass(t.passes++);
    }
    if (next.calls.empty() || next.calls.front() != call) {
      fail(who + " made " + call + " where the rules give:" + joined(next.calls));
    }
    t.pending.assign(next.calls.begin() + 1, next.calls.end());
    lines.insert(lines.end(), next.log.begin(), next.log.end());
  }

  // Only the thread of the latest start runs: the first to act after a
  // start is it, and no other may act until the next start.
  static bool first_of_its_start(pid_t& tid_of, int& start_of, int starts, pid_t tid) {
    if (start_of != starts) {
      start_of = starts;
      tid_of = tid;
    }
    return tid_of == tid;
  }

  size_t journal_at_ = 0;
  std::map<pid_t, thread_view> threads_;
  pid_t watcher_tid_ = 0, alternator_tid_ = 0;
  int watcher_start_ = -1, alternator_start_ = -1;
  int watchers_at_start_ = 0, alternators_at_start_ = 0;
  int done_lines_ = 0;
};

oracle the_oracle;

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
    for (device_slot& slot : open_) {
      if (slot.device != nullptr && slot.device->common.close(&slot.device->common) != 0)
        fail("close failed");
      slot.device = nullptr;
    }
  }

  void open(uint8_t which) {
    const int index = which % light_name_count;
    size_t slot = 0;
    while (slot < max_open && open_[slot].device != nullptr) ++slot;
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
    open_[slot] = {light, light_kinds[index]};
  }

  void close(uint8_t slot) {
    light_device_t*& device = open_[slot % max_open].device;
    if (device == nullptr) return;
    if (device->common.close(&device->common) != 0) fail("close failed");
    device = nullptr;
  }

  void set(byte_reader& in) {
    const device_slot& slot = open_[in.u8() % max_open];
    const uint8_t mode_pick = in.u8() % 4;
    light_state_t state{};
    state.color = in.u32();
    state.flashMode = mode_pick;
    if (mode_pick == 3) {
      state.flashMode = static_cast<int>(in.u32());
      state.flashOnMS = static_cast<int>(in.u32());
      state.flashOffMS = static_cast<int>(in.u32());
      state.brightnessMode = static_cast<int>(in.u32());
    }
    if (slot.device == nullptr) return;
    const reference::outcome expected = the_reference->set_light(slot.kind, state.color, state.flashMode);
    const int rc = slot.device->set_light(slot.device, &state);
    if (rc != expected.result) {
      fail("set_light(" + std::string(light_names[static_cast<int>(slot.kind)]) + ", 0x" +
           hex(state.color) + ", mode " + std::to_string(state.flashMode) + ") returned " +
           std::to_string(rc) + " where the rules give " + std::to_string(expected.result));
    }
    settle_and_check("set_light", expected);
  }

  void status(byte_reader& in) {
    const int pick = in.u8() % (status_text_count + 1);
    std::string text;
    if (pick < status_text_count) {
      text = std::string(status_texts[pick]);
    } else {
      const size_t n = in.u8() % 65;
      text = std::string(in.bytes(n));
    }
    the_bench->set_status(text);
    the_reference->set_status(text);
  }

  void fault(byte_reader& in) {
    const auto which = static_cast<sandbox::attr>(in.u8() % sandbox::attr_count);
    sandbox::fault f;
    f.what = static_cast<sandbox::fault::kind>(in.u8() % 6);
    const uint8_t err = in.u8();
    f.err = fault_errnos[err % fault_errno_count];
    f.accept = err % 4;
    the_bench->set_fault(which, f);
    the_reference->set_fault(which, f);
  }

  void clear_faults() {
    the_bench->clear_faults();
    the_reference->clear_faults();
  }

  void pass_time(uint8_t tenths) {
    vclock::advance(std::chrono::milliseconds(100) * tenths);
    settle_and_check("time passing", {});
  }

  void start_thread(uint8_t which) {
    if (which % 2 == 0) {
      const reference::outcome expected = the_reference->start_battery_thread();
      start_battery_thread();
      settle_and_check("start_battery_thread", expected);
    } else {
      const reference::outcome expected = the_reference->start_alt_led_thread();
      start_alt_led_thread();
      settle_and_check("start_alt_led_thread", expected);
    }
  }

  static void settle_and_check(const char* step, const reference::outcome& expected) {
    vclock::settle();
    the_oracle.check(step, expected);
  }

 private:
  static std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
  }

  struct device_slot {
    light_device_t* device = nullptr;
    reference::light kind = reference::light::attention;
  };
  std::array<device_slot, max_open> open_{};
};

void set_dark(const char* name, reference::light kind) {
  hw_device_t* device = nullptr;
  if (the_module->methods->open(the_module, name, &device) != 0) fail(std::string("open ") + name);
  auto* light = reinterpret_cast<light_device_t*>(device);
  const light_state_t dark{};
  const reference::outcome expected = the_reference->set_light(kind, 0, 0);
  light->set_light(light, &dark);
  if (device->close(device) != 0) fail("close failed");
  session::settle_and_check("going dark", expected);
}

// Both indicator lights dark stop every thread; each must end in time. An
// input that left both dark and no thread needs no request (most of a
// short input's time goes into these requests and their threads).
void drain_threads() {
  if (!the_reference->indicator_dark() || vclock::threads_alive() != 0) {
    set_dark("battery", reference::light::battery);
    set_dark("notifications", reference::light::notifications);
  }
  const int64_t dark_at = vclock::now_ns();
  if (!vclock::advance_until([] { return vclock::threads_alive() == 0; }, dark_at + drain_limit_ns)) {
    fail(std::to_string(vclock::threads_alive()) +
         " module threads alive 5.5 s and 1 ns after both indicator lights went dark:\n" +
         vclock::describe());
  }
  // Stopped threads make no call on their way out; watchers log their end.
  the_oracle.check("after both lights went dark", {});
  the_oracle.end_input();
  // Every attribute write and status check opens and closes its file: with
  // no module thread left, none may be open.
  const std::string left_open = attribute_descriptors();
  if (!left_open.empty()) fail("attribute files left open:" + left_open);
  // Nothing reads the clock's records of creations again; a run makes
  // millions.
  vclock::forget_creations();
}

template <typename T>
T module_symbol(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "lights_fuzz: the module exports no %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<T>(symbol);
}

// Whether libFuzzer runs here as the parent of worker processes, which
// inherit its CPUs: "-jobs=", or "-fork=" (whose parent merges what they find).
bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).rfind(flag, 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The parent of -jobs workers only starts them and copies their logs.
  if (has_flag(*argc, *argv, "-jobs=")) return 0;
  // Before any thread: every thread started later inherits the CPU.
  const int cpu = has_flag(*argc, *argv, "-fork=") ? -1 : run_on_one_cpu();
  if (cpu >= 0) std::fprintf(stderr, "lights_fuzz: on CPU %d alone\n", cpu);
  // The attribute files live in this process (sandbox/in_process_bench.h):
  // the FUSE bench's round trips to its server would cost most of each
  // input's time, and the FUSE and kernel suites cover the I/O itself.
  // DREVIN_BENCH=fuse (or board) puts the target on that bench instead;
  // single-threaded still, so that its mount namespace covers every thread.
  std::string why;
  const char* chosen = std::getenv("DREVIN_BENCH");
  std::unique_ptr<sandbox::bench> bench = chosen != nullptr && *chosen != '\0'
                                              ? sandbox::bench::start(&why)
                                              : sandbox::bench::start_in_process(&why);
  if (!bench) {
    std::fprintf(stderr, "lights_fuzz: the sysfs bench could not be started: %s\n", why.c_str());
    std::exit(1);
  }
  // Never destroyed: detached module threads may still write through it at exit.
  the_bench = bench.release();
  __android_log_set_logger(capturing_logger);

  const platform::load_result loaded = platform::load_hw_module("lights", "drevin");
  if (loaded.error != platform::load_error::none) {
    std::fprintf(stderr, "lights_fuzz: loading the lights module failed: %s\n",
                 loaded.detail.c_str());
    std::exit(1);
  }
  the_module = loaded.module;
  void* handle = dlopen(loaded.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    std::fprintf(stderr, "lights_fuzz: %s is not loaded\n", loaded.path.c_str());
    std::exit(1);
  }
  start_battery_thread = module_symbol<int (*)()>(handle, "start_battery_thread");
  start_alt_led_thread = module_symbol<int (*)()>(handle, "start_alt_led_thread");
  battery_level_check = module_symbol<void*>(handle, "battery_level_check");
  alt_led_handle = module_symbol<void*>(handle, "alt_led_handle");
  // The module as loaded: its state is the one at load, and so is this.
  the_reference = new reference::lights();
  driver_tid = gettid();
  // libFuzzer runs every input on this thread: it drives the clock.
  vclock::options clock;
  clock.module_address = the_module;
  vclock::start(clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  the_bench->clear_faults();
  the_reference->clear_faults();
  the_bench->set_status("Discharging\n");
  the_reference->set_status("Discharging\n");
  the_oracle.begin_input();
  {
    session s;
    byte_reader in(data, size);
    while (!in.done()) {
      switch (in.u8() % 8) {
        case 0: s.open(in.u8()); break;
        case 1: s.close(in.u8()); break;
        case 2: s.set(in); break;
        case 3: s.status(in); break;
        case 4: s.fault(in); break;
        case 5: s.clear_faults(); break;
        case 6: s.pass_time(in.u8()); break;
        default: s.start_thread(in.u8()); break;
      }
    }
  }  // closes every device still open
  the_bench->clear_faults();
  the_reference->clear_faults();
  drain_threads();
  return 0;
}
