// What a set_light call costs on plain tmpfs attribute files, against the
// bare system calls it has to make on the same files in the same run; heap
// allocations per call; and call latency with eight concurrent callers.
//
// Run as root (scripts/bench.sh): the attribute files are put at their real
// paths in a private mount namespace before anything else happens.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hardware/lights.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "module_loader.h"
#include "plain_sysfs.h"

namespace {

void write_status(const char* text) { sandbox::write_plain_file(sandbox::plain_sysfs_status, text); }

constexpr const char* amber = "/sys/class/leds/amber/brightness";
constexpr const char* green = "/sys/class/leds/green/brightness";
constexpr const char* green_blink = "/sys/class/leds/green/blink";
constexpr const char* buttons_file = "/sys/class/leds/button-backlight/brightness";
constexpr const char* lcd = "/sys/class/leds/lcd-backlight/brightness";
constexpr const char* status = "/sys/class/power_supply/battery/status";

struct devices {
  light_device_t* backlight = nullptr;
  light_device_t* buttons = nullptr;
  light_device_t* battery = nullptr;
  light_device_t* notifications = nullptr;
};
devices lights;

// The calls measured here log only when they start a thread; the lines are
// dropped so that the report stays readable and no terminal sets the pace.
void drop_log_line(const __android_logger_data*, const char*) {}

int set(light_device_t* device, uint32_t color, int mode) {
  light_state_t state{};
  state.color = color;
  state.flashMode = mode;
  return device->set_light(device, &state);
}

// The system calls of one attribute write and of one status read, exactly
// as the module must make them.
void bare_write(const char* path, const char* text) {
  const int fd = open(path, O_RDWR);
  const ssize_t written = write(fd, text, std::strlen(text));
  benchmark::DoNotOptimize(written);
  close(fd);
}

void bare_status_read() {
  char buffer[20] = {};
  const int fd = open(status, O_RDONLY);
  const ssize_t got = read(fd, buffer, sizeof buffer);
  benchmark::DoNotOptimize(got);
  benchmark::DoNotOptimize(buffer);
  close(fd);
}

// Both indicator lights off: no thread runs, nothing is armed.
void indicator_off() {
  set(lights.battery, 0, 0);
  set(lights.notifications, 0, 0);
}

void battery_sees_full() {
  indicator_off();
  write_status("Full\n");
  set(lights.battery, 0x0000FF00, 0);  // acts on the new status once
}

struct paired_case {
  const char* name;
  void (*prepare)();
  void (*module_call)();
  void (*bare_call)();
};

const paired_case paired_cases[] = {
    {"backlight", [] {}, [] { set(lights.backlight, 0x00FFFFFF, 0); },
     [] { bare_write(lcd, "255\n"); }},
    {"buttons", [] {}, [] { set(lights.buttons, 0x00FFFFFF, 0); },
     [] { bare_write(buttons_file, "255\n"); }},
    {"notification_steady", indicator_off, [] { set(lights.notifications, 0x0000FF00, 0); },
     [] {
       bare_write(amber, "0\n");
       bare_write(green, "1\n");
     }},
    {"notification_blinking", indicator_off, [] { set(lights.notifications, 0xFF00FF00, 1); },
     [] {
       bare_write(green_blink, "3\n");
       bare_write(amber, "0\n");
     }},
    {"battery_status_read", battery_sees_full, [] { set(lights.battery, 0x0000FF00, 0); },
     [] {
       bare_status_read();
       bare_write(amber, "0\n");
       bare_write(green, "1\n");
     }},
};

// Requests that start an indicator thread every time; no bare counterpart.
const paired_case thread_cases[] = {
    {"dual_display",
     [] {
       indicator_off();
       set(lights.notifications, 0x000000FF, 0);
     },
     [] { set(lights.battery, 0x00FF0000, 0); }, nullptr},
    {"battery_charging",
     [] {
       indicator_off();
       write_status("Charging\n");
     },
     [] { set(lights.battery, 0x0000FF00, 0); }, nullptr},
};

void run_calls(benchmark::State& state, void (*prepare)(), void (*call)()) {
  prepare();
  const uint64_t before = lightsbench::allocations();
  for (auto _ : state) call();
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(lightsbench::allocations() - before), benchmark::Counter::kAvgIterations);
}

// The ratio that the goal is set on: blocks of module calls and blocks of
// bare calls take turns (which goes first alternates), so that the shared
// machine's slow and fast spells fall on both sides alike; the ratio is that
// of the median block times.
void run_interleaved(benchmark::State& state, void (*prepare)(), void (*module_call)(),
                     void (*bare_call)()) {
  constexpr int block = 32;
  prepare();
  std::vector<int64_t> module_ns;
  std::vector<int64_t> bare_ns;
  bool module_first = true;
  auto time_block = [](void (*call)()) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < block; ++i) call();
    return (std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    if (module_first) {
      module_ns.push_back(time_block(module_call));
      bare_ns.push_back(time_block(bare_call));
    } else {
      bare_ns.push_back(time_block(bare_call));
      module_ns.push_back(time_block(module_call));
    }
    module_first = !module_first;
  }
  auto median_per_call = [](std::vector<int64_t>& v) {
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[v.size() / 2]) / block;
  };
  const double module = median_per_call(module_ns);
  const double bare = median_per_call(bare_ns);
  state.counters["set_light_ns"] = module;
  state.counters["bare_ns"] = bare;
  state.counters["ratio"] = module / bare;
}

// One run: `callers` threads make `per_caller` calls each, all released at
// once; every call is timed on its own.
void run_latency(benchmark::State& state, void (*prepare)(), void (*call)(), int callers) {
  constexpr size_t per_caller = 5000;
  prepare();
  for (auto _ : state) {
    std::vector<std::vector<int64_t>> samples(static_cast<size_t>(callers));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& mine : samples) {
      mine.reserve(per_caller);
      threads.emplace_back([&go, &mine, call] {
        while (!go.load()) std::this_thread::yield();
        for (size_t i = 0; i < per_caller; ++i) {
          const auto start = std::chrono::steady_clock::now();
          call();
          mine.push_back((std::chrono::steady_clock::now() - start).count());
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    std::vector<int64_t> all;
    for (const auto& mine : samples) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    auto at = [&all](double q) {
      const auto index = static_cast<size_t>(q * static_cast<double>(all.size() - 1));
      return static_cast<double>(all[index]) / 1000.0;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = at(1.0);
    state.counters["calls"] = static_cast<double>(all.size());
  }
}

// Keeps the median of each repeated benchmark and the counters of the
// single-run ones, for the summary after the usual console table.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  struct figures {
    double ns = 0;
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool median = run.aggregate_name == "median";
      if (!median && run.run_type == Run::RT_Aggregate) continue;
      figures f;
      const double to_ns = run.time_unit == benchmark::kMillisecond   ? 1e6
                           : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                      : 1.0;
      f.ns = run.GetAdjustedRealTime() * to_ns;
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
      by_name[run.run_name.function_name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, figures> by_name;
};

void print_summary(const summary_reporter& reporter) {
  const auto& r = reporter.by_name;
  std::printf("\nset_light against the bare system calls on the same tmpfs files\n");
  std::printf("(interleaved blocks; goal: ratio at most 1.10)\n");
  std::printf("%-24s %12s %12s %8s %12s\n", "case", "set_light ns", "bare ns", "ratio", "allocs/call");
  for (const auto& c : paired_cases) {
    const auto mixed = r.find(std::string("interleaved/") + c.name);
    const auto module = r.find(std::string("set_light/") + c.name);
    if (mixed == r.end() || module == r.end()) continue;
    const auto& m = mixed->second.counters;
    std::printf("%-24s %12.0f %12.0f %8.3f %12.3f\n", c.name, m.at("set_light_ns"), m.at("bare_ns"),
                m.at("ratio"), module->second.counters.at("allocs/call"));
  }
  for (const auto& c : thread_cases) {
    const auto module = r.find(std::string("set_light_starting_thread/") + c.name);
    if (module == r.end()) continue;
    std::printf("%-24s %12.0f %12s %8s %12.3f\n", c.name, module->second.ns, "-", "-",
                module->second.counters.at("allocs/call"));
  }
  std::printf("\nthe same, as separate runs (median of 7 repetitions):\n");
  std::printf("%-24s %12s %12s %8s\n", "case", "set_light ns", "bare ns", "ratio");
  for (const auto& c : paired_cases) {
    const auto module = r.find(std::string("set_light/") + c.name);
    const auto bare = r.find(std::string("bare/") + c.name);
    if (module == r.end() || bare == r.end()) continue;
    std::printf("%-24s %12.0f %12.0f %8.3f\n", c.name, module->second.ns, bare->second.ns,
                module->second.ns / bare->second.ns);
  }
  std::printf("\nlatency per call, microseconds (median of 3 runs of 5000 calls per caller):\n");
  std::printf("%-44s %8s %8s %8s\n", "case", "p50", "p99", "max");
  for (const auto& [name, f] : r) {
    if (name.rfind("latency/", 0) != 0) continue;
    std::printf("%-44s %8.2f %8.2f %8.1f\n", name.c_str() + 8, f.counters.at("p50_us"),
                f.counters.at("p99_us"), f.counters.at("max_us"));
  }
}

void register_benchmarks() {
  for (const auto& c : paired_cases) {
    for (const bool module : {true, false}) {
      const std::string name = std::string(module ? "set_light/" : "bare/") + c.name;
      benchmark::RegisterBenchmark(name.c_str(), run_calls, c.prepare, module ? c.module_call : c.bare_call)
          ->Repetitions(7)
          ->ReportAggregatesOnly(true)
          ->MinTime(0.2)
          ->UseRealTime();
    }
  }
  for (const auto& c : paired_cases) {
    const std::string name = std::string("interleaved/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), run_interleaved, c.prepare, c.module_call, c.bare_call)
        ->Iterations(3000)
        ->UseRealTime();
  }
  for (const auto& c : thread_cases) {
    const std::string name = std::string("set_light_starting_thread/") + c.name;
    // Bounded: every call starts a thread.
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) {
      run_calls(state, c.prepare, c.module_call);
      indicator_off();
      write_status("Full\n");
    })->Iterations(2000)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
  }
  for (const auto& c : paired_cases) {
    if (std::strcmp(c.name, "notification_blinking") == 0) continue;
    for (const bool module : {true, false}) {
      for (const int callers : {1, 8}) {
        const std::string name = std::string("latency/") + c.name + (module ? "/set_light" : "/bare") +
                                 "/callers:" + std::to_string(callers);
        benchmark::RegisterBenchmark(name.c_str(), run_latency, c.prepare,
                                     module ? c.module_call : c.bare_call, callers)
            ->Iterations(1)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!sandbox::mount_plain_sysfs("0\n", "Full\n", &why)) {
    std::fprintf(stderr, "lights_bench: cannot put the attribute files on tmpfs: %s\n", why.c_str());
    return 1;
  }
  __android_log_set_logger(drop_log_line);
  const platform::load_result loaded = platform::load_hw_module("lights", "drevin");
  if (loaded.error != platform::load_error::none) {
    std::fprintf(stderr, "lights_bench: %s\n", loaded.detail.c_str());
    return 1;
  }
  const hw_module_t* module = loaded.module;
  // Opening a device allocates its record: the counter must see it, or the
  // allocation figures below mean nothing.
  const uint64_t before = lightsbench::allocations();
  auto open = [module](const char* name) {
    hw_device_t* device = nullptr;
    module->methods->open(module, name, &device);
    return reinterpret_cast<light_device_t*>(device);
  };
  lights = {open("backlight"), open("buttons"), open("battery"), open("notifications")};
  if (lightsbench::allocations() - before != 4 || !lights.backlight || !lights.buttons ||
      !lights.battery || !lights.notifications) {
    std::fprintf(stderr, "lights_bench: the allocation counter does not see the module's allocations\n");
    return 1;
  }

  // Repetitions in random order, so that a slow spell of the shared machine
  // does not land on one side of a pair only.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(args.begin(), args.end(), [](const char* a) { return std::strstr(a, "interleaving"); })) {
    args.insert(args.begin() + 1, interleave.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  register_benchmarks();
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
