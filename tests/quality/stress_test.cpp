// Many callers hammer every light with random requests and random device
// open/close while the battery status flips (and, in the second test,
// attribute files fail at random), on the real clock. The module must not
// crash or hang, must end every thread it started within the longest pause
// and one half-second step after the last request, must give every
// descriptor back, and must still show exactly what one final request per
// light asks for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_for_tests.h"
#include "journal_view.h"
#include "lights_fixture.h"
#include "process_resources.h"
#include "timing_slack.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using sandbox::attr;
using sandbox::fault;
using calls = std::vector<std::string>;

constexpr int callers = 8;
constexpr size_t journal_capacity = size_t{1} << 22;
// Longest a caller may make no progress: a request never waits for a
// thread, only for the module lock and a few attribute round trips.
constexpr std::chrono::seconds stall_limit{15};
// Every battery or notification request may start a thread, which lives
// at least until the thread of its kind in its loop leaves (a pause of up to
// 5 s) and then one half-second step; in a storm, a new thread often takes
// the guard first and the others wait another pause. Back to back, eight
// callers pile up thousands (the storm benchmark's eight passed 12,000 in
// under two seconds). At most one such request per caller in this
// time (its other calls go on meanwhile) kept the peak between 89 and 185
// in the default, ASan, TSan and armhf (under qemu-arm) builds, and at 94
// under valgrind: within valgrind's default of 500 threads, and far below
// the 33,000 threads of 64 KiB that gcc 12's ThreadSanitizer ran here
// before a mapping failed.
constexpr auto indicator_gap = std::chrono::milliseconds(300);
// After the last request: the longest pause (the watcher's 5 s and 1 ns),
// then the half-second step at which each waiting thread takes the guard,
// sees itself stopped and ends. The slack beyond that is one more step and
// the build's timing slack (timing_slack.h: 75 ms natively, three times that
// under a sanitizer or emulation): in real time, a thread whose step comes
// while another stopped thread holds the guard for its moment (a watcher
// logs its done line then) finds it taken and ends at its next step.
// Without that step, one native run in about twenty here failed.
constexpr auto longest_pause = std::chrono::seconds(5) + std::chrono::nanoseconds(1);
constexpr auto guard_step = std::chrono::milliseconds(500);
constexpr const char* names[] = {"backlight", "buttons", "battery", "attention", "notifications"};
constexpr const char* status_texts[] = {"Charging\n", "Full\n", "Discharging\n", "Not charging\n",
                                        "Unknown\n", "", "01234567890123456789"};

int env_or(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// The battery and notification lights: a request may start a thread.
bool starts_threads(int name) { return name == 2 || name == 4; }

// A number below `n`.
uint32_t below(std::mt19937& rng, size_t n) { return static_cast<uint32_t>(rng() % n); }

uint32_t random_color(std::mt19937& rng) {
  static constexpr uint32_t palette[] = {0x00000000, 0xFF000000, 0x00FF0000, 0x0000FF00,
                                         0x000000FF, 0x00FFFF00, 0x00FF8000, 0xFFFFFFFF,
                                         0x00000001, 0xFF00FF00};
  const uint32_t pick = below(rng, std::size(palette) + 2);
  return pick < std::size(palette) ? palette[pick] : static_cast<uint32_t>(rng());
}

int random_mode(std::mt19937& rng) {
  static constexpr int modes[] = {0, 0, 0, 1, 1, 2, -1};
  const uint32_t pick = below(rng, std::size(modes) + 1);
  return pick < std::size(modes) ? modes[pick] : static_cast<int>(rng());
}

fault random_fault(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return {fault::missing, 0, 0};
    case 1: return {fault::open_error, EACCES, 0};
    case 2: return {fault::open_error, ENXIO, 0};
    case 3: return {fault::write_error, EIO, 0};
    case 4: return {fault::write_error, ENOSPC, 0};
    case 5: return {fault::write_error, EINTR, 0};
    case 6: return {fault::short_write, 0, below(rng, 4)};
    default: return {fault::read_error, EIO, 0};
  }
}

// What a caller may see from set_light: the indicator and attention lights
// always 0; backlight and buttons 0 or the negated errno of an injected fault.
bool result_allowed(int name, int result, bool faults) {
  if (result == 0) return true;
  if (!faults || name > 1) return false;
  for (int err : {ENOENT, EACCES, ENXIO, EIO, ENOSPC, EINTR}) {
    if (result == -err) return true;
  }
  return false;
}

// Values each attribute may ever be given.
bool value_allowed(attr a, const std::string& bytes) {
  static const std::map<attr, std::set<std::string>> fixed = {
      {attr::amber_brightness, {"0\n", "1\n"}}, {attr::green_brightness, {"0\n", "1\n"}},
      {attr::amber_blink, {"0\n", "2\n"}},      {attr::green_blink, {"0\n", "3\n"}},
      {attr::button_brightness, {"0\n", "255\n"}}};
  const auto it = fixed.find(a);
  if (it != fixed.end()) return it->second.count(bytes) == 1;
  if (a != attr::lcd_brightness || bytes.size() < 2 || bytes.back() != '\n') return false;
  const int level = std::atoi(bytes.c_str());
  return bytes == std::to_string(level) + "\n" && level >= 0 && level <= 255;
}

// Never destroyed, as the shared fixture's bench.
sandbox::bench* kept_bench = nullptr;

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_ = sandbox::bench_or_fail(journal_capacity);
    if (!bench_) return;
    testsupport::capture_log();
    ASSERT_NE(testsupport::lights_module(), nullptr);
  }

  light_device_t* open_light(const char* name) {
    const hw_module_t* module = testsupport::lights_module();
    hw_device_t* device = nullptr;
    EXPECT_EQ(module->methods->open(module, name, &device), 0) << name;
    return reinterpret_cast<light_device_t*>(device);
  }

  int set(light_device_t* device, uint32_t color, int mode) {
    const light_state_t state = testsupport::make_state(color, mode);
    return device->set_light(device, &state);
  }

  void TearDown() override {
    // Kept for the life of the process: a module thread left running by a
    // failed test must still find its attribute files.
    if (bench_) kept_bench = bench_.release();
  }

  struct tally {
    long calls = 0;
    long opens = 0;
    long closes = 0;
    long bad_results = 0;  // results the module must never give
    int peak_threads = 0;  // most module threads alive at once
  };
  tally hammer(bool inject_faults, uint32_t seed, int seconds);
  void run(bool inject_faults);
  void expect_final_requests(int thread_baseline);

  std::unique_ptr<sandbox::bench> bench_;
};

// Callers and the status (and fault) flipper run for `seconds`, watched
// for progress; returns once all of them have ended.
Stress::tally Stress::hammer(bool inject_faults, uint32_t seed, int seconds) {
  std::atomic<bool> running{true};
  std::atomic<long> bad_results{0};
  std::atomic<long> opens{0};
  std::atomic<long> closes{0};
  std::vector<std::thread> threads;
  std::vector<std::atomic<long>> progress(callers);
  // The callers, the flipper, the peak's sampler and the watchdog's thread.
  const int not_module = testsupport::live_threads() + callers + 3;
  const quality::watchdog guard(progress, stall_limit);
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(seed + static_cast<uint32_t>(c));
      // Each caller owns its devices: closing a device another thread still
      // uses would be the caller's fault, not the module's.
      std::vector<std::pair<int, light_device_t*>> mine;
      const hw_module_t* module = testsupport::lights_module();
      auto next_indicator = std::chrono::steady_clock::now();
      while (running.load(std::memory_order_relaxed)) {
        const uint32_t roll = below(rng, 100);
        if (mine.empty() || (roll < 8 && mine.size() < 12)) {
          const int name = static_cast<int>(rng() % std::size(names));
          hw_device_t* device = nullptr;
          if (module->methods->open(module, names[name], &device) != 0) ++bad_results;
          mine.emplace_back(name, reinterpret_cast<light_device_t*>(device));
          ++opens;
        } else if (roll < 14) {
          const size_t at = rng() % mine.size();
          if (mine[at].second->common.close(&mine[at].second->common) != 0) ++bad_results;
          mine.erase(mine.begin() + static_cast<long>(at));
          ++closes;
        } else if (roll < 15) {
          hw_device_t* untouched = nullptr;
          if (module->methods->open(module, "Battery", &untouched) != -22 || untouched) ++bad_results;
        } else {
          const auto& [name, device] = mine[rng() % mine.size()];
          if (starts_threads(name)) {
            // Before its turn, the caller makes another call instead; with
            // nothing else open, it waits for its turn.
            const auto now = std::chrono::steady_clock::now();
            if (now < next_indicator) {
              if (std::all_of(mine.begin(), mine.end(),
                              [](const auto& d) { return starts_threads(d.first); })) {
                std::this_thread::sleep_until(next_indicator);
              }
              continue;
            }
            next_indicator = now + indicator_gap;
          }
          const light_state_t state = testsupport::make_state(random_color(rng), random_mode(rng));
          if (!result_allowed(name, device->set_light(device, &state), inject_faults)) ++bad_results;
        }
        ++progress[static_cast<size_t>(c)];
      }
      for (auto& [name, device] : mine) {
        if (device->common.close(&device->common) != 0) ++bad_results;
      }
    });
  }
  // The status flips every few milliseconds; with faults, attributes start
  // and stop failing as well.
  threads.emplace_back([&] {
    std::mt19937 rng(seed ^ 0x5eedu);
    while (running.load()) {
      bench_->set_status(status_texts[rng() % std::size(status_texts)]);
      if (inject_faults) {
        if (rng() % 4 == 0) bench_->clear_faults();
        bench_->set_fault(static_cast<attr>(rng() % sandbox::attr_count), random_fault(rng));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  });

  // The most module threads alive at once, sampled.
  std::atomic<int> peak{0};
  threads.emplace_back([&] {
    while (running.load()) {
      peak.store(std::max(peak.load(), testsupport::live_threads() - not_module));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  running.store(false);
  for (auto& t : threads) t.join();

  tally counts;
  for (const auto& p : progress) counts.calls += p.load();
  counts.opens = opens.load();
  counts.closes = closes.load();
  counts.bad_results = bad_results.load();
  counts.peak_threads = peak.load();
  return counts;
}

void Stress::run(bool inject_faults) {
  const int seconds = env_or("DREVIN_STRESS_SECONDS", DREVIN_STRESS_DEFAULT_SECONDS);
  const auto seed = static_cast<uint32_t>(env_or("DREVIN_STRESS_SEED", 20240611));
  std::printf("stress: %d callers for %d s, seed %u (set DREVIN_STRESS_SEED to change it)\n",
              callers, seconds, seed);
  RecordProperty("seed", static_cast<int>(seed));

  // A sanitizer runtime may start a helper thread of its own along with the
  // first thread the process creates; a throwaway thread brings it up now,
  // so that it is part of the baseline.
  testsupport::run_on_own_thread([] {});
  const int fd_baseline = quality::open_descriptors();
  const int thread_baseline = testsupport::live_threads();
  const tally counts = hammer(inject_faults, seed, seconds);
  bench_->clear_faults();

  std::printf("stress: %ld calls (%ld opens, %ld closes), %zu journal events\n", counts.calls,
              counts.opens, counts.closes, bench_->size());
  RecordProperty("calls", static_cast<int>(counts.calls));
  EXPECT_EQ(counts.bad_results, 0) << "calls whose result the module must not give";
  EXPECT_GT(counts.calls, 1000) << "the callers barely ran";

  std::printf("stress: at most %d module threads alive at once (a battery or notification request"
              " at most every %lld ms per caller)\n",
              counts.peak_threads, static_cast<long long>(indicator_gap.count()));
  RecordProperty("peak_threads", counts.peak_threads);

  // Both indicator lights off stop both kinds of thread and start none:
  // the one in its loop leaves once its pause is over, and every thread
  // waiting for the guard ends at its next step after that. Timed from the
  // request's last write, as the bench stamped it.
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  ASSERT_EQ(set(battery, 0, 0), 0);
  const size_t stop_from = bench_->size();
  ASSERT_EQ(set(notifications, 0, 0), 0);
  const auto stop_writes = bench_->writes(stop_from);
  ASSERT_FALSE(stop_writes.empty()) << "a dark notification alone wrote nothing";
  const std::chrono::steady_clock::time_point stopped{
      std::chrono::nanoseconds(stop_writes.back().mono_ns)};
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      longest_pause + guard_step + guard_step + std::chrono::nanoseconds(testsupport::slack_ns()));
  const bool drained = quality::wait_for_resources(
      fd_baseline, thread_baseline,
      std::chrono::duration_cast<std::chrono::milliseconds>(
          bound - (std::chrono::steady_clock::now() - stopped)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped);
  EXPECT_TRUE(drained) << testsupport::live_threads() - thread_baseline << " module threads and "
                       << quality::open_descriptors() - fd_baseline << " descriptors still there "
                       << bound.count() << " ms after the last request";
  if (drained) {
    std::printf("stress: every module thread ended %lld ms after the last request (bound %lld ms)\n",
                static_cast<long long>(took.count()), static_cast<long long>(bound.count()));
  }
  EXPECT_EQ(battery->common.close(&battery->common), 0);
  EXPECT_EQ(notifications->common.close(&notifications->common), 0);
  EXPECT_EQ(bench_->open_files(), 0);
  ASSERT_EQ(bench_->dropped(), 0u) << "the journal overflowed; raise journal_capacity";

  expect_final_requests(thread_baseline);

  // Everything the journal saw: one open per attribute write, no retry, a
  // release for every open, and only values the module may write.
  const auto events = bench_->events();
  EXPECT_EQ(quality::discipline_breaks(events), calls{});
  long odd_values = 0;
  for (const auto& e : events) {
    if (e.what == sandbox::op::write && !value_allowed(e.which, e.bytes)) {
      if (++odd_values <= 5) ADD_FAILURE() << "unexpected value: " << quality::brief(e);
    }
  }
  EXPECT_EQ(odd_values, 0);

  // Only the module's own lines; the open failure at most once in its life.
  size_t open_failures = 0;
  for (const auto& line : testsupport::log_lines()) {
    EXPECT_EQ(line.tag, "lights");
    if (line.message.rfind("write_int failed to open ", 0) == 0) ++open_failures;
  }
  EXPECT_LE(open_failures, 1u);
  if (!inject_faults) {
    EXPECT_EQ(open_failures, 0u);
  }
}

// One request per light on fresh devices, each checked for the exact calls
// it makes and the values it leaves; no thread may write in between.
void Stress::expect_final_requests(int thread_baseline) {
  const pid_t me = gettid();
  auto calls_since = [&](size_t from) { return quality::calls_of(bench_->events(from), me); };
  light_device_t* backlight = open_light("backlight");
  light_device_t* buttons = open_light("buttons");
  light_device_t* attention = open_light("attention");
  light_device_t* notifications = open_light("notifications");
  light_device_t* battery = open_light("battery");
  const size_t first = bench_->size();

  size_t from = bench_->size();
  EXPECT_EQ(set(backlight, 0x00FF0000, 0), 0);
  EXPECT_EQ(calls_since(from), (calls{quality::open_call(attr::lcd_brightness),
                                      quality::write_call(attr::lcd_brightness, "76\n", 3)}));

  from = bench_->size();
  EXPECT_EQ(set(buttons, 0x00000001, 0), 0);
  EXPECT_EQ(calls_since(from), (calls{quality::open_call(attr::button_brightness),
                                      quality::write_call(attr::button_brightness, "255\n", 4)}));

  from = bench_->size();
  EXPECT_EQ(set(attention, 0xFFFFFFFF, 1), 0);
  EXPECT_EQ(bench_->size(), from) << "attention touches nothing";

  // The battery is off: the notification alone decides.
  const calls green_blinks = {quality::open_call(attr::green_blink),
                              quality::write_call(attr::green_blink, "3\n", 2),
                              quality::open_call(attr::amber_brightness),
                              quality::write_call(attr::amber_brightness, "0\n", 2)};
  from = bench_->size();
  EXPECT_EQ(set(notifications, 0xFF00FF00, 1), 0);
  EXPECT_EQ(calls_since(from), green_blinks);

  // Alpha alone is not lit: the battery stays off and the notification shows.
  from = bench_->size();
  EXPECT_EQ(set(battery, 0xFF000000, 0), 0);
  EXPECT_EQ(calls_since(from), green_blinks);

  EXPECT_EQ(bench_->value(attr::lcd_brightness), "76\n");
  EXPECT_EQ(bench_->value(attr::button_brightness), "255\n");
  EXPECT_EQ(bench_->value(attr::green_blink), "3\n");
  EXPECT_EQ(bench_->value(attr::amber_brightness), "0\n");
  std::this_thread::sleep_for(100ms);
  for (const auto& e : bench_->events(first)) {
    EXPECT_EQ(e.tid == me || e.what == sandbox::op::release, true)
        << "a module thread touched " << quality::brief(e) << " after the final requests";
  }
  EXPECT_EQ(testsupport::live_threads(), thread_baseline) << "no request above starts a thread";
  for (light_device_t* d : {backlight, buttons, attention, notifications, battery}) {
    EXPECT_EQ(d->common.close(&d->common), 0);
  }
}

TEST_F(Stress, RandomRequestsFromEightCallersWhileTheStatusFlips) {
  if (!bench_) return;
  run(false);
}

TEST_F(Stress, RandomRequestsFromEightCallersWhileAttributesFail) {
  if (!bench_) return;
  run(true);
}

}  // namespace
