// The backlight's set_light latency while battery and notification requests
// that restart the indicator threads arrive back to back from two other
// threads, against baselines measured in the same run:
//  - bare: the same backlight calls beside two threads that make the storm's
//    attribute writes and status reads bare, with no module behind them;
//  - bare, one lock: the same bare writes, each request's writes made under
//    one mutex that the two storm threads share, as the module's indicator
//    requests share lights_lock;
//  - bare, one lock for all: the same, and the backlight's write (bare too)
//    under that mutex as well, as the module's backlight takes lights_lock.
// Each storm is measured with the threads placed freely on the cores, and
// with the storm on one core and the backlight on another, which leaves out
// what the storm costs in processor time and keeps what it costs in waiting.
//
// Run as root (scripts/bench.sh): the attribute files are put at their real
// paths in a private mount namespace before anything else happens.
#include <android/log.h>
#include <fcntl.h>
#include <hardware/lights.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "plain_sysfs.h"

namespace {

constexpr const char* amber = "/sys/class/leds/amber/brightness";
constexpr const char* green = "/sys/class/leds/green/brightness";
constexpr const char* status_path = "/sys/class/power_supply/battery/status";
constexpr const char* lcd = "/sys/class/leds/lcd-backlight/brightness";

// The backlight calls as the light service makes them: one every
// `backlight_gap`, `backlight_calls` in a round.
constexpr int backlight_calls = 4000;
constexpr auto backlight_gap = std::chrono::microseconds(500);
constexpr int rounds = 5;

struct devices {
  light_device_t* backlight = nullptr;
  light_device_t* battery = nullptr;
  light_device_t* notifications = nullptr;
};
devices lights;

std::atomic<long> watcher_starts{0};

// Counts the watcher starts (the only lines these requests log) and drops
// every line, so that no terminal sets the pace.
void count_log_line(const __android_logger_data*, const char* message) {
  if (message != nullptr && std::strstr(message, "start thread") != nullptr) ++watcher_starts;
}

int set(light_device_t* device, uint32_t color) {
  light_state_t state{};
  state.color = color;
  return device->set_light(device, &state);
}

void bare_write(const char* path, const char* text) {
  const int fd = open(path, O_RDWR);
  if (fd < 0) return;
  if (write(fd, text, std::strlen(text)) < 0) {
  }
  close(fd);
}

void bare_status_read() {
  char buffer[20] = {};
  const int fd = open(status_path, O_RDONLY);
  if (fd < 0) return;
  if (read(fd, buffer, sizeof buffer) < 0) {
  }
  close(fd);
}

// One storm caller's step. With the status "Charging" and the battery green:
// the battery request checks the status, starts a watcher and shows amber;
// the notification request alternates between lit (dual display: amber main,
// starts the alternating thread) and dark (battery alone again: status
// check, watcher). Every request restarts a thread.
void module_battery_step(int) { set(lights.battery, 0xFF00FF00u); }
void module_notification_step(int i) {
  set(lights.notifications, (i % 2) == 0 ? 0xFF0000FFu : 0u);
}
// The same requests' system calls, bare.
void bare_battery_step(int) {
  bare_status_read();
  bare_write(amber, "1\n");
  bare_write(green, "0\n");
}
void bare_notification_step(int i) {
  if ((i % 2) != 0) bare_status_read();
  bare_write(amber, "1\n");
  bare_write(green, "0\n");
}
// And under one lock, as the module makes them.
std::mutex indicator_lock;
void locked_battery_step(int i) {
  std::lock_guard<std::mutex> hold(indicator_lock);
  bare_battery_step(i);
}
void locked_notification_step(int i) {
  std::lock_guard<std::mutex> hold(indicator_lock);
  bare_notification_step(i);
}

// The backlight call: the module's, or its write bare under the storm's lock.
void module_backlight_step(int i) { set(lights.backlight, (i % 2) == 0 ? 0x00FFFFFFu : 0x00808080u); }
void locked_backlight_step(int i) {
  std::lock_guard<std::mutex> hold(indicator_lock);
  bare_write(lcd, (i % 2) == 0 ? "255\n" : "128\n");
}

struct storm_kind {
  const char* name;
  void (*battery_step)(int);
  void (*notification_step)(int);
  void (*backlight_step)(int);
};
const storm_kind storms[] = {
    {"bare writes", bare_battery_step, bare_notification_step, module_backlight_step},
    {"bare writes, one lock", locked_battery_step, locked_notification_step, module_backlight_step},
    {"bare, one lock for all", locked_battery_step, locked_notification_step, locked_backlight_step},
    {"module requests", module_battery_step, module_notification_step, module_backlight_step},
};
constexpr int storm_count = 4;

// Where the threads run: anywhere, or the storm (and every thread it
// starts, which inherits its mask) on the last core and the backlight on
// the first.
enum class placement { shared, split };

void run_on(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0) {
    for (size_t c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  } else {
    CPU_SET(static_cast<size_t>(cpu), &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

struct figures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  long storm_requests = 0;
  double storm_p99_us = 0;
  double storm_max_us = 0;
};

struct quantiles {
  double p50_us, p99_us, max_us;
};

quantiles quantiles_of(std::vector<int64_t>& samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&samples](double q) {
    return static_cast<double>(samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]) /
           1000.0;
  };
  return {at(0.50), at(0.99), at(1.0)};
}

figures one_round(const storm_kind& kind, placement where, int last_cpu) {
  run_on(where == placement::split ? 0 : -1);
  std::atomic<bool> storming{true};
  std::atomic<long> storm_requests{0};
  std::vector<std::thread> storm;
  std::vector<int64_t> storm_samples[2];
  for (int caller = 0; caller < 2; ++caller) {
    auto step = caller == 0 ? kind.battery_step : kind.notification_step;
    auto& mine = storm_samples[caller];
    mine.reserve(1 << 20);
    storm.emplace_back([&, step] {
      run_on(where == placement::split ? last_cpu : -1);
      for (int i = 0; storming.load(std::memory_order_relaxed); ++i) {
        const auto start = std::chrono::steady_clock::now();
        step(i);
        if (mine.size() < mine.capacity()) mine.push_back((std::chrono::steady_clock::now() - start).count());
        storm_requests.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<int64_t> samples;
  samples.reserve(backlight_calls);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < backlight_calls; ++i) {
    next += backlight_gap;
    std::this_thread::sleep_until(next);
    const auto start = std::chrono::steady_clock::now();
    kind.backlight_step(i);
    samples.push_back((std::chrono::steady_clock::now() - start).count());
  }
  storming.store(false);
  for (auto& t : storm) t.join();

  const quantiles backlight = quantiles_of(samples);
  std::vector<int64_t> all = storm_samples[0];
  all.insert(all.end(), storm_samples[1].begin(), storm_samples[1].end());
  const quantiles requests = quantiles_of(all);
  figures f;
  f.p50_us = backlight.p50_us;
  f.p99_us = backlight.p99_us;
  f.max_us = backlight.max_us;
  f.storm_requests = storm_requests.load();
  f.storm_p99_us = requests.p99_us;
  f.storm_max_us = requests.max_us;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string why;
  if (!sandbox::mount_plain_sysfs("0\n", "Charging\n", &why)) {
    std::fprintf(stderr, "lights_storm_bench: cannot put the attribute files on tmpfs: %s\n", why.c_str());
    return 1;
  }
  __android_log_set_logger(count_log_line);
  const platform::load_result loaded = platform::load_hw_module("lights", "drevin");
  if (loaded.error != platform::load_error::none) {
    std::fprintf(stderr, "lights_storm_bench: %s\n", loaded.detail.c_str());
    return 1;
  }
  auto open = [module = loaded.module](const char* name) {
    hw_device_t* device = nullptr;
    module->methods->open(module, name, &device);
    return reinterpret_cast<light_device_t*>(device);
  };
  lights = {open("backlight"), open("battery"), open("notifications")};
  if (!lights.backlight || !lights.battery || !lights.notifications) {
    std::fprintf(stderr, "lights_storm_bench: a light would not open\n");
    return 1;
  }

  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<placement> placements{placement::shared};
  if (cpus >= 2) placements.push_back(placement::split);

  // Rounds take turns over the storms, so that a slow spell of the shared
  // machine does not land on one of them only; medians over the rounds.
  std::printf("backlight set_light latency beside a storm of indicator requests from two threads\n");
  std::printf("(%d calls every %lld us per round, median of %d rounds; goal: p99 and max within 2x of bare)\n",
              backlight_calls, static_cast<long long>(backlight_gap.count()), rounds);
  for (placement where : placements) {
    std::vector<double> p50[storm_count], p99[storm_count], max[storm_count];
    long requests[storm_count] = {};
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < storm_count; ++k) {
        const figures f = one_round(storms[k], where, cpus - 1);
        // Both lights dark between rounds: every thread stops.
        set(lights.battery, 0);
        set(lights.notifications, 0);
        p50[k].push_back(f.p50_us);
        p99[k].push_back(f.p99_us);
        max[k].push_back(f.max_us);
        requests[k] += f.storm_requests;
      }
    }
    std::printf("\n%s\n", where == placement::shared ? "threads on any core"
                                                      : "storm on one core, backlight on another");
    std::printf("%-24s %9s %9s %9s %8s %8s %16s\n", "storm", "p50 us", "p99 us", "max us", "p99 x", "max x",
                "storm req/round");
    for (int k = 0; k < storm_count; ++k) {
      std::printf("%-24s %9.2f %9.2f %9.1f %8.2f %8.2f %16ld\n", storms[k].name, median(p50[k]), median(p99[k]),
                  median(max[k]), median(p99[k]) / median(p99[0]), median(max[k]) / median(max[0]),
                  requests[k] / rounds);
    }
  }
  std::printf("\nwatcher starts: %ld\n", watcher_starts.load());
  return 0;
}
