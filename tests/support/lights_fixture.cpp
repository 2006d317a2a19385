/*
 * Supplies the process-wide pieces the lights tests share and the lights_test fixture built on
 * them. The bench and the loaded module are each built once per process in a function-local
 * static, and SetUp takes both, installs the log capture and, unless the test runs on the real
 * clock, starts the virtual clock so every move stamps the bench's journal. Devices opened through
 * open_light are tracked so TearDown can close any the test left open. Before that, TearDown turns
 * both indicator lights off and waits for the module's threads to end. Every wait helper either
 * moves the virtual clock up to its timeout or polls in real time.
 */
#include "lights_fixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "emulation.h"
#include "module_loader.h"
#include "sanitizer_threads.h"
#include "timing_slack.h"
#include "virtual_clock.h"

namespace testsupport {

// The initializer runs only on the first call, so a failed start is never retried. `failure` keeps
// its sentence, and every later call with a non-null `why` gets that same sentence.
sandbox::bench* process_bench(std::string* why) {
  static std::string failure;
  // Deliberately never destroyed: the module's detached threads may still
  // write to it while the process exits.
  static sandbox::bench* the_bench = [] {
    // release() drops ownership so no destructor ever runs on the bench.
    sandbox::bench* b = sandbox::bench::start(&failure).release();
    // Runs once per process, inside the one-time initializer, so it comes before any thread count
    // this file takes.
    retire_sanitizer_thread();
    return b;
  }();
  if (the_bench == nullptr && why != nullptr) *why = failure;
  return the_bench;
}

// Counts the entries of /proc/self/task except those starting with '.', then subtracts the
// emulator's own threads; returns -1 if the directory cannot be opened.
int live_threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - emulation::own_threads();
}

void run_on_own_thread(const std::function<void()>& work) {
  pid_t tid = 0;
  // `tid` is captured by reference; the join orders its write before the read below.
  std::thread([&] {
    tid = gettid();
    work();
  }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(tid);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every millisecond; ADD_FAILURE is non-fatal, so the test goes on after the 5 s limit.
  while (access(entry.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "thread " << tid << " still listed in /proc/self/task 5 s after its join";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool wait_for_threads(int n, std::chrono::milliseconds timeout) {
  // The clock is moved until no thread is left on it or the count is down to `n`, at most
  // `timeout` of virtual time on.
  if (vclock::active()) {
    vclock::advance_until([n] { return vclock::threads_alive() == 0 || live_threads() <= n; },
                          vclock::now_ns() + std::chrono::nanoseconds(timeout).count());
    // Threads still on the clock mean the virtual wait ran out, and the answer is the count at
    // that moment.
    if (vclock::threads_alive() != 0) return live_threads() <= n;
    // Ended on the clock: what is left is their exit, in real time.
    timeout = std::chrono::seconds(5);
  }
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (live_threads() > n) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string& module_folder() {
  static std::string folder;
  return folder;
}

void load_module_from(const char* folder) { module_folder() = folder; }

// The folder is read only on the first call, so load_module_from has effect only before it. The
// EXPECT runs on every call, and the module pointer is returned even after a load error.
const hw_module_t* lights_module() {
  static platform::load_result loaded =
      module_folder().empty() ? platform::load_hw_module("lights", "drevin")
                              : platform::load_hw_module("lights", "drevin", module_folder());
  EXPECT_EQ(loaded.error, platform::load_error::none) << loaded.detail;
  return loaded.module;
}

std::string clock_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "RealClock" : "VirtualClock";
}

light_state_t make_state(uint32_t color, int flash_mode) {
  light_state_t state{};
  state.color = color;
  state.flashMode = flash_mode;
  return state;
}

// Keeps the journal's order and turns each attribute id into its name with attr_name.
std::vector<write_pair> as_pairs(const std::vector<sandbox::event>& writes) {
  std::vector<write_pair> pairs;
  for (const auto& e : writes) pairs.emplace_back(sandbox::attr_name(e.which), e.bytes);
  return pairs;
}

// FAIL() and ASSERT_NE return from SetUp at once, so the clock is never started without a bench
// and a module.
void lights_test::SetUp() {
  std::string why;
  bench_ = process_bench(&why);
  // Never a skip: a test that could not watch the module has not passed.
  if (bench_ == nullptr) FAIL() << "the sysfs bench could not be started: " << why;
  // Installed before the module is first used, so its log lines from then on are kept.
  capture_log();
  ASSERT_NE(lights_module(), nullptr);
  if (!on_real_clock()) {
    vclock::options clock;
    clock.module_address = lights_module();
    sandbox::bench* stamped = bench_;
    // Only the bench pointer is copied in, and each clock move stamps the journal with the new
    // time `t`.
    clock.on_move = [stamped](int64_t t) { stamped->stamp_with(t); };
    // Ten seconds scaled by slack_factor.
    clock.watchdog_seconds = 10.0 * slack_factor();
    vclock::start(clock);
  }
}

// A non-zero return is recorded as a non-fatal failure. Only a non-null device is tracked.
light_device_t* lights_test::open_light(const char* name) {
  const hw_module_t* module = lights_module();
  hw_device_t* device = nullptr;
  const int rc = module->methods->open(module, name, &device);
  EXPECT_EQ(rc, 0) << "open " << name;
  auto* light = reinterpret_cast<light_device_t*>(device);
  if (light != nullptr) open_devices_.push_back(light);
  return light;
}

int lights_test::close_light(light_device_t* device) {
  // Removes every copy from the tracking list first, so TearDown does not close this device a
  // second time.
  open_devices_.erase(std::remove(open_devices_.begin(), open_devices_.end(), device),
                      open_devices_.end());
  return device->common.close(&device->common);
}

void lights_test::TearDown() {
  if (vclock::active()) {
    // Both indicator lights off stops every thread: each ends once its pause
    // of at most 5 s and 1 ns is over, or at its next half-second step once
    // the older thread it waits for has left.
    clear_indicator();
    const int64_t off = vclock::now_ns();
    // threads_end_within_ns is 5'500'000'001 ns, counted from the moment both lights went off.
    EXPECT_TRUE(vclock::advance_until([] { return vclock::threads_alive() == 0; },
                                      off + threads_end_within_ns))
        << "module threads alive 5.5 s after both indicator lights went off:\n"
        << vclock::describe();
    // The clock is stopped only after the threads have had their time on it.
    vclock::stop();
  }
  // The leak run (scripts/leaks.sh) wants the module quiet at exit: a thread
  // still alive then holds its stack, and may hold an attribute file open.
  // Both indicator lights off stops every thread; each ends within a pause.
  if (bench_ != nullptr && std::getenv("DREVIN_LEAK_RUN") != nullptr) {
    // This runs again even if the block above already cleared both lights. Each wait is then in
    // real time, and `n` of 1 leaves only the test's own thread.
    clear_indicator();
    EXPECT_TRUE(wait_for_threads(1, std::chrono::seconds(8)))
        << live_threads() - 1 << " threads still alive 8 s after both indicators went off";
  }
  // The leak checks would otherwise report every device record a test leaves open.
  for (light_device_t* device : open_devices_) device->common.close(&device->common);
  open_devices_.clear();
}

// Each device is opened and closed through the tracked calls, so open_devices_ ends as it began. A
// device that fails to open is skipped.
void lights_test::clear_indicator() {
  for (const char* name : {"battery", "notifications"}) {
    light_device_t* device = open_light(name);
    if (device == nullptr) continue;
    // Colour 0 with no flash turns that light off.
    EXPECT_EQ(set(device, 0), 0) << name;
    close_light(device);
  }
}

int lights_test::set(light_device_t* device, uint32_t color, int flash_mode) {
  const light_state_t state = make_state(color, flash_mode);
  return device->set_light(device, &state);
}

std::vector<write_pair> lights_test::writes_since(size_t from) const {
  return as_pairs(bench_->writes(from));
}

int64_t lights_test::now() const { return vclock::now_ns(); }

void lights_test::run_for(std::chrono::nanoseconds d) { vclock::advance(d); }

// On the real clock this is the bench's own wait. On the virtual clock, the clock is moved until
// `pred` holds for the events from `from` on, or until `timeout` of virtual time has passed.
bool lights_test::wait_events(const std::function<bool(const std::vector<sandbox::event>&)>& pred,
                              std::chrono::milliseconds timeout, size_t from) const {
  if (!vclock::active()) return bench_->wait_until(pred, timeout, from);
  return vclock::advance_until([&] { return pred(bench_->events(from)); },
                               vclock::now_ns() + std::chrono::nanoseconds(timeout).count());
}

bool lights_test::wait_for_writes(size_t from, size_t n, std::chrono::milliseconds timeout) const {
  return wait_events(
      [n](const std::vector<sandbox::event>& events) {
        size_t writes = 0;
        // Only write operations count: with `n` 2, the events open, write, write satisfy it.
        for (const auto& e : events) writes += e.what == sandbox::op::write ? 1 : 0;
        return writes >= n;
      },
      timeout, from);
}

sandbox::event lights_test::first_thread_event(sandbox::op what, size_t from,
                                               std::chrono::milliseconds timeout) const {
  // The caller's id is fixed once, before any waiting, so the predicate compares each event
  // against the thread that made the request.
  const pid_t caller = gettid();
  sandbox::event found;
  // The wait's result is ignored; on a timeout `found` stays default-constructed.
  wait_events(
      [&](const std::vector<sandbox::event>& events) {
        for (const auto& e : events) {
          if (e.what == what && e.tid != caller) {
            found = e;
            return true;
          }
        }
        return false;
      },
      timeout, from);
  return found;
}

void* lights_test::module_symbol(const char* name) const {
  // This is the handle the platform loader stored, and with no handle the lookup is not tried.
  void* handle = lights_module()->dso;
  return handle != nullptr ? dlsym(handle, name) : nullptr;
}

int32_t lights_test::exported_int(const char* name) const {
  // The symbol is read as an atomic 32-bit word; if it is missing, the result is -1 plus a
  // non-fatal failure.
  auto* word = static_cast<std::atomic<int32_t>*>(module_symbol(name));
  EXPECT_NE(word, nullptr) << name;
  return word != nullptr ? word->load() : -1;
}

}  // namespace testsupport
