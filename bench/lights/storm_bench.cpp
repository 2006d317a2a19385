// The backlight's set_light latency while battery and notification requests
// that start indicator threads arrive back to back from eight other
// threads, against baselines measured in the same run:
//  - bare: the same backlight calls beside eight threads that make the
//    storm's attribute writes and status reads bare, with no module behind
//    them;
//  - bare, one lock: the same bare writes, each request's writes made under
//    one mutex that the storm threads share, as the module's indicator
//    requests share lights_lock;
//  - bare, one lock for all: the same, and the backlight's write (bare too)
//    under that mutex as well, as the module's backlight takes lights_lock.
// Each storm is measured with the threads placed freely on the cores, and
// with the storm on one core and the backlight on another, which leaves out
// what the storm costs in processor time and keeps what it costs in waiting.
//
// Every module request of the storm starts a thread, created under the
// module lock; each lives until the thread of its kind in its loop leaves.
// For the module's storm, and for the light service's own threads at their
// pace, the benchmark also gives the most module threads alive at once, the
// address space and resident memory they took then, and how long the
// creations under the lock took (thread_watch.h).
//
// Run as root (scripts/bench.sh): the attribute files are put at their real
// paths in a private mount namespace before anything else happens.
#include <android/log.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <hardware/lights.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "plain_sysfs.h"
#include "thread_watch.h"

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
// Half of them send the battery, half the notification.
constexpr int storm_callers = 8;
// The most module threads let alive at once: a flood can otherwise take
// every process id of the machine (32,768 here), other users' as well.
constexpr int thread_cap = 12000;
// Both indicator lights dark stop every module thread; the last ends after
// the longest pause and a half-second step. Rounds wait for that, so that
// no thread of one round runs in the next.
constexpr auto drain_limit = std::chrono::seconds(20);

struct devices {
  light_device_t* backlight = nullptr;
  light_device_t* battery = nullptr;
  light_device_t* notifications = nullptr;
  light_device_t* buttons = nullptr;
  light_device_t* attention = nullptr;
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

// Both indicator lights dark, then every module thread gone.
void stop_module_threads(int threads_before) {
  set(lights.battery, 0);
  set(lights.notifications, 0);
  if (!lightsbench::wait_for_threads(threads_before, drain_limit)) {
    std::printf("(module threads still alive %lld s after both indicator lights went dark)\n",
                static_cast<long long>(drain_limit.count()));
  }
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
  lightsbench::peak_watch::peak threads;  // module storms only
  long created = 0;
  long refused = 0;
  double creation_mean_us = 0;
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

figures one_round(const storm_kind& kind, placement where, int last_cpu, bool module) {
  run_on(where == placement::split ? 0 : -1);
  const int threads_before = lightsbench::read_process_status().threads;
  const lightsbench::creation_counts created_before = lightsbench::creations();
  std::atomic<bool> storming{true};
  std::atomic<long> storm_requests{0};
  std::vector<std::thread> storm;
  std::vector<int64_t> storm_samples[storm_callers];
  for (auto& mine : storm_samples) mine.reserve(1 << 18);
  std::vector<int64_t> samples;
  samples.reserve(backlight_calls);
  // Taken once the buffers are in place: what grows from here is threads.
  lightsbench::peak_watch watch(storm_callers, thread_cap);
  for (int caller = 0; caller < storm_callers; ++caller) {
    auto step = caller % 2 == 0 ? kind.battery_step : kind.notification_step;
    auto& mine = storm_samples[caller];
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
  figures f;
  f.threads = watch.stop();
  if (module) {
    const lightsbench::creation_counts c = lightsbench::creations();
    f.created = c.made - created_before.made;
    f.refused = c.refused - created_before.refused;
    f.creation_mean_us = f.created > 0 ? static_cast<double>(c.total_ns - created_before.total_ns) /
                                             static_cast<double>(f.created) / 1000.0
                                       : 0;
  }
  stop_module_threads(threads_before);

  const quantiles backlight = quantiles_of(samples);
  std::vector<int64_t> all;
  for (const auto& mine : storm_samples) all.insert(all.end(), mine.begin(), mine.end());
  const quantiles requests = quantiles_of(all);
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

// The light service's threads side by side at its pace, as the platform
// suite runs them: the backlight every 4 ms, the battery's five states every
// 30 ms, the notification's four every 45 ms, buttons and attention every
// 70 ms. The status says charging. Every call is timed; the backlight's
// alone give the percentiles.
struct service_figures {
  quantiles backlight{};
  double slowest_call_us = 0;
  lightsbench::peak_watch::peak threads;
  long created = 0;
  double creation_mean_us = 0;
};

service_figures service_run(std::chrono::seconds length) {
  run_on(-1);
  const int threads_before = lightsbench::read_process_status().threads;
  const lightsbench::creation_counts created_before = lightsbench::creations();
  std::atomic<bool> running{true};
  std::atomic<int64_t> slowest_ns{0};
  auto timed = [&](light_device_t* light, uint32_t color, int mode, int on_ms, int off_ms) {
    light_state_t state{};
    state.color = color;
    state.flashMode = mode;
    state.flashOnMS = on_ms;
    state.flashOffMS = off_ms;
    const auto start = std::chrono::steady_clock::now();
    light->set_light(light, &state);
    const int64_t took = (std::chrono::steady_clock::now() - start).count();
    int64_t seen = slowest_ns.load();
    while (took > seen && !slowest_ns.compare_exchange_weak(seen, took)) {
    }
    return took;
  };
  std::vector<int64_t> backlight_samples;
  backlight_samples.reserve(static_cast<size_t>(length.count()) * 1000 / 4 + 1);
  lightsbench::peak_watch watch(4, thread_cap);
  std::thread backlight([&] {
    for (int i = 0; running.load(); ++i) {
      const uint32_t grey = static_cast<uint32_t>((i * 37) % 256);
      backlight_samples.push_back(
          timed(lights.backlight, 0xFF000000u | grey << 16 | grey << 8 | grey, 0, 0, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  std::thread battery([&] {
    static constexpr uint32_t colors[] = {0xFFFF0000, 0xFFFF0000, 0xFFFFFF00, 0xFF00FF00, 0};
    for (int i = 0; running.load(); ++i) {
      timed(lights.battery, colors[i % 5], i % 5 == 0 ? LIGHT_FLASH_TIMED : 0, 125, 2875);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  std::thread notifications([&] {
    static constexpr uint32_t colors[] = {0xFF00FF00, 0xFF0000FF, 0, 0xFFFFFFFF};
    for (int i = 0; running.load(); ++i) {
      timed(lights.notifications, colors[i % 4], i % 4 < 2 ? LIGHT_FLASH_TIMED : 0, 500, 2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(45));
    }
  });
  std::thread others([&] {
    for (int i = 0; running.load(); ++i) {
      const uint32_t color = (i % 2) != 0 ? 0xFFFFFFFFu : 0u;
      timed(lights.buttons, color, 0, 0, 0);
      timed(lights.attention, color, LIGHT_FLASH_TIMED, 100, 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
  });
  std::this_thread::sleep_for(length);
  running.store(false);
  for (auto* t : {&backlight, &battery, &notifications, &others}) t->join();
  service_figures f;
  f.threads = watch.stop();
  const lightsbench::creation_counts c = lightsbench::creations();
  f.created = c.made - created_before.made;
  f.creation_mean_us = f.created > 0 ? static_cast<double>(c.total_ns - created_before.total_ns) /
                                           static_cast<double>(f.created) / 1000.0
                                     : 0;
  stop_module_threads(threads_before);
  f.backlight = quantiles_of(backlight_samples);
  f.slowest_call_us = static_cast<double>(slowest_ns.load()) / 1000.0;
  return f;
}

// Stack sizes in KiB per thread at the peak: reserved (address space) and
// resident.
void print_peak(const lightsbench::peak_watch::peak& p) {
  const double n = p.threads > 0 ? p.threads : 1;
  std::printf("%7d %10.1f %10.1f %8.1f %8.1f", p.threads, static_cast<double>(p.vm_size_kb) / 1024.0,
              static_cast<double>(p.vm_rss_kb) / 1024.0, static_cast<double>(p.vm_size_kb) / n,
              static_cast<double>(p.vm_rss_kb) / n);
  if (p.capped) {
    std::printf(" cap after %5lld ms", static_cast<long long>(p.capped_after_ms));
  } else {
    std::printf(" %18s", "");
  }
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
  lights = {open("backlight"), open("battery"), open("notifications"), open("buttons"),
            open("attention")};
  if (!lights.backlight || !lights.battery || !lights.notifications || !lights.buttons ||
      !lights.attention) {
    std::fprintf(stderr, "lights_storm_bench: a light would not open\n");
    return 1;
  }
  auto body = [handle = loaded.module->dso](const char* name) {
    return reinterpret_cast<void* (*)(void*)>(dlsym(handle, name));
  };
  lightsbench::watch_module_bodies(body("alt_led_handle"), body("battery_level_check"));

  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<placement> placements{placement::shared};
  if (cpus >= 2) placements.push_back(placement::split);

  // First, while no thread stack of the process has been freed and kept for
  // reuse, so that the address space and resident memory are the threads'.
  std::printf("the light service's threads at its pace, runs of 10, 30 and 120 s (the status says charging)\n");
  std::printf("%7s %10s %10s %8s %8s %18s %9s %9s %9s %9s %9s %9s\n", "threads", "VmSize", "VmRSS",
              "KiB/thr", "KiB/thr", "", "created", "create us", "bl p50", "bl p99", "bl max", "slowest");
  for (int seconds : {10, 30, 120}) {
    const service_figures f = service_run(std::chrono::seconds(seconds));
    print_peak(f.threads);
    std::printf(" %9ld %9.1f %9.1f %9.1f %9.1f %9.1f\n", f.created, f.creation_mean_us, f.backlight.p50_us,
                f.backlight.p99_us, f.backlight.max_us, f.slowest_call_us);
  }
  std::printf("\n");

  // Rounds take turns over the storms, so that a slow spell of the shared
  // machine does not land on one of them only; medians over the rounds.
  std::printf("backlight set_light latency beside a storm of indicator requests from %d threads\n",
              storm_callers);
  std::printf("(%d calls every %lld us per round, median of %d rounds; no goal)\n", backlight_calls,
              static_cast<long long>(backlight_gap.count()), rounds);
  for (placement where : placements) {
    std::vector<double> p50[storm_count], p99[storm_count], max[storm_count];
    long requests[storm_count] = {};
    std::vector<figures> module_rounds;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < storm_count; ++k) {
        const bool module = storms[k].battery_step == module_battery_step;
        const figures f = one_round(storms[k], where, cpus - 1, module);
        if (module) module_rounds.push_back(f);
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
    std::printf("module storm, each round: most module threads alive at once, their address space and\n"
                "resident memory then (MiB, and KiB per thread), threads created, creations refused at\n"
                "the cap of %d, mean creation under the lock (us)\n",
                thread_cap);
    std::printf("%7s %10s %10s %8s %8s %18s %9s %8s %9s\n", "threads", "VmSize", "VmRSS", "KiB/thr",
                "KiB/thr", "", "created", "refused", "create us");
    for (const figures& f : module_rounds) {
      print_peak(f.threads);
      std::printf(" %9ld %8ld %9.1f\n", f.created, f.refused, f.creation_mean_us);
    }
  }

  std::printf("\nlongest single thread creation: %.1f us; watcher starts: %ld\n",
              static_cast<double>(lightsbench::creations().longest_ns) / 1000.0, watcher_starts.load());
  return 0;
}
