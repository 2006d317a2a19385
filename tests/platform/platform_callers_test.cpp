// The module as the platform's own callers use it: the light service and the
// passthrough light HAL look the module up, open each light name they know
// once, keep every device that opened for the life of the process, fill
// every field of the state, and call set_light for different lights from
// different threads at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal_view.h"
#include "lights_fixture.h"
#include "log_capture.h"
#include "process_resources.h"
#include "timing_slack.h"
#include "virtual_clock.h"

namespace {

using namespace std::chrono_literals;
using sandbox::attr;
using testsupport::lights_test;
using testsupport::write_pair;
using pairs = std::vector<write_pair>;

// The names the service asks for, in its order; the last three are not ours.
const char* const service_names[] = {"backlight", "keyboard", "buttons", "battery",
                                     "notifications", "attention", "bluetooth", "wifi"};
const char* const our_names[] = {"backlight", "buttons", "battery", "notifications", "attention"};

// The service logs "Excessive delay setting light" past this. It is a mark
// for the build the handset runs: an instrumented build makes every call
// several times slower, so there it is ten times wider.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto excessive_delay = 500ms;
#else
constexpr auto excessive_delay = 50ms;
#endif

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::set<pid_t> task_ids() {
  std::set<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(dir);
  return ids;
}

// The module's threads now: every thread of the process but `ours` that two
// listings, one after the other, both show (one listing is no snapshot: a
// thread that ends and one that starts during it may both be counted).
std::set<pid_t> module_threads(const std::set<pid_t>& ours) {
  const std::set<pid_t> first = task_ids();
  const std::set<pid_t> second = task_ids();
  std::set<pid_t> both;
  for (const pid_t tid : first) {
    if (second.count(tid) != 0 && ours.count(tid) == 0) both.insert(tid);
  }
  return both;
}

// Devices the service keeps for the life of its process: held here, so
// that they stay reachable to the end as the service's are.
std::vector<light_device_t*>& kept_devices() {
  static auto* kept = new std::vector<light_device_t*>;
  return *kept;
}

light_state_t state(uint32_t color, int flash_mode, int on_ms, int off_ms, int brightness_mode) {
  light_state_t s{};
  s.color = color;
  s.flashMode = flash_mode;
  s.flashOnMS = on_ms;
  s.flashOffMS = off_ms;
  s.brightnessMode = brightness_mode;
  return s;
}

class PlatformCallers : public lights_test {
 protected:
  // The light service's own clock: the module's pauses are real.
  bool on_real_clock() const override { return true; }

  // Opens every name the service knows, as it does: each once, kept for good.
  std::map<std::string, light_device_t*> open_all() {
    const hw_module_t* module = testsupport::lights_module();
    std::map<std::string, light_device_t*> opened;
    for (const char* name : service_names) {
      hw_device_t* device = nullptr;
      if (module->methods->open(module, name, &device) == 0) {
        opened[name] = reinterpret_cast<light_device_t*>(device);
        kept_devices().push_back(opened[name]);
      }
    }
    return opened;
  }

  // The calls of this thread's set_light, with the writes they made.
  pairs my_writes_since(size_t from) {
    pairs mine;
    for (const auto& e : bench().writes(from)) {
      if (e.tid == gettid()) mine.emplace_back(sandbox::attr_name(e.which), e.bytes);
    }
    return mine;
  }
};

TEST_F(PlatformCallers, TheServicesEightOpensKeepFiveDevicesAndLeaveNothingForTheRest) {
  const hw_module_t* module = testsupport::lights_module();
  ASSERT_STREQ(module->id, "lights");
  const size_t from = mark();
  const int threads = testsupport::live_threads();
  std::vector<light_device_t*> devices;
  for (const char* name : service_names) {
    hw_device_t* sentinel = reinterpret_cast<hw_device_t*>(0x1);
    hw_device_t* device = sentinel;
    const int rc = module->methods->open(module, name, &device);
    const bool ours = std::find_if(std::begin(our_names), std::end(our_names), [&](const char* n) {
                        return std::string(n) == name;
                      }) != std::end(our_names);
    if (!ours) {
      EXPECT_EQ(rc, -EINVAL) << name;
      EXPECT_EQ(device, sentinel) << name << ": the device place was written";
      continue;
    }
    ASSERT_EQ(rc, 0) << name;
    ASSERT_NE(device, sentinel) << name;
    auto* light = reinterpret_cast<light_device_t*>(device);
    kept_devices().push_back(light);
    EXPECT_EQ(device->tag, HARDWARE_DEVICE_TAG) << name;
    EXPECT_EQ(device->module, module) << name;
    EXPECT_NE(device->close, nullptr) << name;
    EXPECT_NE(light->set_light, nullptr) << name;
    devices.push_back(light);
  }
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(std::unique(devices.begin(), devices.end()), devices.end()) << "a record handed out twice";
  EXPECT_EQ(devices.size(), 5u);
  // Opening touches no attribute, starts no thread and logs nothing.
  EXPECT_EQ(bench().size(), from);
  EXPECT_EQ(testsupport::live_threads(), threads);
  EXPECT_TRUE(testsupport::log_lines().empty());
}

// What the passthrough HAL's conformance test asks of every light that
// opened: white flashing 100/50 ms and off must succeed; the low-persistence
// brightness mode may succeed or say it is not supported, and since the
// module never reads the mode it must succeed, with user mode's writes.
TEST_F(PlatformCallers, ConformanceRequestsSucceedOnEveryLightThatOpened) {
  auto lights = open_all();
  ASSERT_EQ(lights.size(), 5u);
  const light_state_t white = state(0xFFFFFFFF, LIGHT_FLASH_TIMED, 100, 50, BRIGHTNESS_MODE_USER);
  const light_state_t low_persistence =
      state(0xFF123456, LIGHT_FLASH_TIMED, 100, 50, BRIGHTNESS_MODE_LOW_PERSISTENCE);
  const light_state_t off = state(0x00000000, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER);
  const pairs amber_blinks = {{"amber/blink", "2\n"}, {"green/brightness", "0\n"}};
  const pairs dark = {{"amber/brightness", "0\n"}, {"green/brightness", "0\n"}};
  struct expected {
    pairs white, off, low_persistence;
  };
  // 0x123456: level (77*0x12 + 150*0x34 + 29*0x56) >> 8 = 45; red, so amber.
  const std::map<std::string, expected> writes = {
      {"backlight", {{{"lcd-backlight/brightness", "255\n"}}, {{"lcd-backlight/brightness", "0\n"}},
                     {{"lcd-backlight/brightness", "45\n"}}}},
      {"buttons", {{{"button-backlight/brightness", "255\n"}}, {{"button-backlight/brightness", "0\n"}},
                   {{"button-backlight/brightness", "255\n"}}}},
      {"battery", {amber_blinks, dark, amber_blinks}},
      {"notifications", {amber_blinks, dark, amber_blinks}},
      {"attention", {{}, {}, {}}},
  };
  for (const auto& [name, light] : lights) {
    SCOPED_TRACE(name);
    const expected& want = writes.at(name);
    size_t from = mark();
    EXPECT_EQ(light->set_light(light, &white), 0);
    EXPECT_EQ(my_writes_since(from), want.white);
    from = mark();
    EXPECT_EQ(light->set_light(light, &off), 0);
    EXPECT_EQ(my_writes_since(from), want.off);
    from = mark();
    // The module never reads the brightness mode: low persistence is shown
    // as user mode would show it.
    EXPECT_EQ(light->set_light(light, &low_persistence), 0);
    EXPECT_EQ(my_writes_since(from), want.low_persistence);
    EXPECT_EQ(light->set_light(light, &off), 0);
  }
  // The watchers these requests started make their own checks until their
  // pause ends: the journal is whole once they have ended and the kernel
  // has sent the last release.
  ASSERT_TRUE(testsupport::wait_for_threads(1, 7s));
  ASSERT_TRUE(quality::wait_for_releases(bench(), 2s));
  EXPECT_EQ(quality::discipline_breaks(bench()), std::vector<std::string>{});
}

// The service's threads side by side at its pace: the backlight every few
// milliseconds, battery and notifications every few tens of milliseconds,
// each with every field of the state filled. Every indicator start creates a
// thread of its own, and most of them wait for their busy guard: the test
// counts them while the service runs, and sees every one end after the last
// request.
TEST_F(PlatformCallers, ServiceThreadsSideBySideAtTheServicesPace) {
  auto lights = open_all();
  ASSERT_EQ(lights.size(), 5u);
  bench().set_status("Charging\n");
  vclock::watch_module(testsupport::lights_module());  // counts its thread creations
  // The test's own threads: these, and each service thread once it runs.
  std::set<pid_t> ours = task_ids();
  const size_t service_threads = 4;
  std::mutex ours_mutex;
  auto enlist = [&] {
    std::lock_guard<std::mutex> hold(ours_mutex);
    ours.insert(gettid());
  };
  const size_t before_service = ours.size();
  const auto run_for = 3s;
  std::atomic<bool> running{true};
  std::atomic<int64_t> slowest_ns{0};
  auto timed = [&](light_device_t* light, const light_state_t& s) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = light->set_light(light, &s);
    const int64_t took = (std::chrono::steady_clock::now() - start).count();
    int64_t seen = slowest_ns.load();
    while (took > seen && !slowest_ns.compare_exchange_weak(seen, took)) {
    }
    return rc;
  };

  std::vector<int> levels;  // the backlight thread's requests, in order
  pid_t backlight_tid = 0;
  std::thread backlight([&] {
    enlist();
    backlight_tid = gettid();
    for (int i = 0; running.load(); ++i) {
      const uint32_t grey = static_cast<uint32_t>((i * 37) % 256);
      EXPECT_EQ(timed(lights["backlight"],
                      state(0xFF000000u | grey << 16 | grey << 8 | grey, LIGHT_FLASH_NONE, 0, 0,
                            (i % 3) == 0 ? BRIGHTNESS_MODE_SENSOR : BRIGHTNESS_MODE_USER)),
                0);
      levels.push_back(static_cast<int>((77 * grey + 150 * grey + 29 * grey) >> 8));
      std::this_thread::sleep_for(4ms);
    }
  });
  const light_state_t battery_states[] = {
      state(0xFFFF0000, LIGHT_FLASH_TIMED, 125, 2875, BRIGHTNESS_MODE_USER),  // low
      state(0xFFFF0000, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER),        // charging
      state(0xFFFFFF00, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER),        // medium
      state(0xFF00FF00, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER),        // full
      state(0x00000000, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER),        // unplugged
  };
  const light_state_t notification_states[] = {
      state(0xFF00FF00, LIGHT_FLASH_TIMED, 500, 2000, BRIGHTNESS_MODE_USER),
      state(0xFF0000FF, LIGHT_FLASH_TIMED, 1000, 1000, BRIGHTNESS_MODE_USER),
      state(0x00000000, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER),
      state(0xFFFFFFFF, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER),
  };
  std::thread battery([&] {
    enlist();
    for (int i = 0; running.load(); ++i) {
      EXPECT_EQ(timed(lights["battery"], battery_states[i % 5]), 0);
      std::this_thread::sleep_for(30ms);
    }
  });
  std::thread notifications([&] {
    enlist();
    for (int i = 0; running.load(); ++i) {
      EXPECT_EQ(timed(lights["notifications"], notification_states[i % 4]), 0);
      std::this_thread::sleep_for(45ms);
    }
  });
  std::thread others([&] {
    enlist();
    for (int i = 0; running.load(); ++i) {
      const uint32_t color = (i % 2) != 0 ? 0xFFFFFFFFu : 0u;
      EXPECT_EQ(timed(lights["buttons"], state(color, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER)), 0);
      EXPECT_EQ(timed(lights["attention"], state(color, LIGHT_FLASH_TIMED, 100, 100, BRIGHTNESS_MODE_USER)),
                0);
      std::this_thread::sleep_for(70ms);
    }
  });
  // The most module threads alive at once, sampled while the service runs.
  const auto stop_at = std::chrono::steady_clock::now() + run_for;
  auto all_enlisted = [&] {
    std::lock_guard<std::mutex> hold(ours_mutex);
    return ours.size() == before_service + service_threads;
  };
  while (!all_enlisted()) std::this_thread::sleep_for(1ms);
  size_t peak = 0;
  while (std::chrono::steady_clock::now() < stop_at) {
    peak = std::max(peak, module_threads(ours).size());
    std::this_thread::sleep_for(10ms);
  }
  running.store(false);
  for (auto* t : {&backlight, &battery, &notifications, &others}) t->join();

  // A last word from each indicator light: the battery alone, steady red,
  // which starts no thread; it stops every thread started before it.
  const size_t last = mark();
  const int64_t last_began = monotonic_ns();
  ASSERT_EQ(timed(lights["notifications"], state(0, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER)), 0);
  ASSERT_EQ(timed(lights["battery"], state(0xFFFF0000, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER)), 0);
  const int64_t stopped = monotonic_ns();
  ASSERT_EQ(timed(lights["buttons"], state(0xFFFFFFFF, LIGHT_FLASH_NONE, 0, 0, BRIGHTNESS_MODE_USER)), 0);
  const size_t created = vclock::creations().size();

  // Each stopped thread ends on its own: one in its loop once its pause
  // (5 s and 1 ns at most) is over, one still waiting for its busy guard at
  // its first half-second step after the older thread left. The slack is
  // the timing tests' own (a late wake-up, the thread's exit, this poll).
  const int64_t ends_by = stopped + 5'000'000'001 + 500'000'000 + testsupport::slack_ns();
  int64_t all_ended = 0;
  std::set<pid_t> left;
  while (true) {
    left = module_threads(ours);
    const int64_t now = monotonic_ns();
    if (left.empty()) {
      all_ended = now;
      break;
    }
    if (now > ends_by) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " module threads alive "
                            << (monotonic_ns() - stopped) / 1000000 << " ms after the last request";
  // Not before each thread's last pause was over: a watcher sleeps 5 s and
  // 1 ns after each status check, and every write of a module thread is
  // followed by a pause of 1 s at least.
  int64_t last_check = 0;
  int64_t last_thread_write = 0;
  for (const auto& e : bench().events()) {
    if (e.tid == 0 || ours.count(e.tid) != 0) continue;
    if (e.what == sandbox::op::read && e.which == attr::battery_status) last_check = e.mono_ns;
    if (e.what == sandbox::op::write) last_thread_write = e.mono_ns;
  }
  ASSERT_GT(last_check, 0) << "no watcher ever checked the status";
  ASSERT_GT(last_thread_write, 0) << "no alternating thread ever made a pass";
  if (all_ended != 0) {
    EXPECT_GE(all_ended, last_check + 5'000'000'001) << "a watcher ended inside its pause";
    EXPECT_GE(all_ended, last_thread_write + 1'000'000'000) << "a thread ended inside its pause";
  }
  // Every watcher, stopped while it waited or not, says it is done.
  EXPECT_EQ(testsupport::count_log("lights", "battery_level_check: done with thread"),
            testsupport::count_log("lights", "start_battery_thread: start thread"));
  for (const auto& made : vclock::creations()) EXPECT_EQ(made.result, 0) << "a thread creation failed";

  EXPECT_LT(std::chrono::nanoseconds(slowest_ns.load()), excessive_delay)
      << "a set_light call took " << slowest_ns.load() / 1000 << " us";
  // Figures for the record: the service's pace makes one thread per start.
  RecordProperty("slowest_set_light_us", static_cast<int>(slowest_ns.load() / 1000));
  RecordProperty("most_module_threads_alive", static_cast<int>(peak));
  RecordProperty("module_threads_created", static_cast<int>(created));
  std::printf("slowest set_light: %lld us over the run\n", static_cast<long long>(slowest_ns.load() / 1000));
  std::printf("module threads: %zu created, at most %zu alive at once; ", created, peak);
  if (all_ended != 0) {
    std::printf("all ended %lld ms after the last request\n",
                static_cast<long long>((all_ended - stopped) / 1000000));
  } else {
    std::printf("%zu still alive\n", left.size());
  }

  // The backlight's writes are its requests, in order, each on its own thread.
  std::vector<int> written;
  for (const auto& e : bench().writes()) {
    if (e.which == attr::lcd_brightness) {
      EXPECT_EQ(e.tid, backlight_tid);
      written.push_back(std::stoi(e.bytes));
    }
  }
  EXPECT_EQ(written, levels);
  EXPECT_GT(levels.size(), 100u) << "the backlight thread kept its pace";
  // Nothing written after the last requests but what they wrote themselves,
  // and the end of a pass an alternating thread had already begun.
  for (const auto& e : bench().writes(last)) {
    if (e.tid == gettid()) continue;
    EXPECT_LE(e.mono_ns - last_began, testsupport::slack_ns())
        << sandbox::attr_name(e.which) << " written by thread " << e.tid << " after the last request";
  }
  EXPECT_EQ(bench().value(attr::amber_brightness), "1\n");
  EXPECT_EQ(bench().value(attr::green_brightness), "0\n");
  EXPECT_EQ(bench().value(attr::lcd_brightness), std::to_string(levels.back()) + "\n");
  EXPECT_EQ(bench().value(attr::button_brightness), "255\n");
  ASSERT_TRUE(quality::wait_for_releases(bench(), 2s));
  EXPECT_EQ(quality::discipline_breaks(bench()), std::vector<std::string>{});
}

}  // namespace
