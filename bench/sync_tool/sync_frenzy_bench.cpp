// Passes per second of tarnel's loop body (clock read, pending signal lines,
// "sync" log line, sync) against a bare loop of the same clock read and sync.
// sync's cost drifts with the whole machine's disk activity, so each iteration
// runs one bare step and one real pass back to back and the medians of the
// step times are compared. The pass runs once with a null logger and once
// with liblog's own stderr logger writing into /dev/null.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "sync_frenzy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::time_t kNever = std::numeric_limits<std::time_t>::max();

void null_logger(const struct __android_logger_data*, const char*) {}

double median_ns(std::vector<double>& samples) {
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

double ns_since(Clock::time_point& from) {
  const auto now = Clock::now();
  const double ns = std::chrono::duration<double, std::nano>(now - from).count();
  from = now;
  return ns;
}

void compare_with_bare_loop(benchmark::State& state) {
  std::vector<double> bare, pass;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(std::time(nullptr) < kNever);
    sync();
    bare.push_back(ns_since(t));
    benchmark::DoNotOptimize(sync_frenzy_pass(kNever));
    pass.push_back(ns_since(t));
  }
  const double bare_ns = median_ns(bare), pass_ns = median_ns(pass);
  state.counters["bare_per_s"] = 1e9 / bare_ns;
  state.counters["pass_per_s"] = 1e9 / pass_ns;
  state.counters["ratio"] = bare_ns / pass_ns;  // pass rate over bare rate
}

void BM_PassNullLogger(benchmark::State& state) {
  __android_log_set_logger(null_logger);
  compare_with_bare_loop(state);
}

void BM_PassStderrDevNull(benchmark::State& state) {
  // fd 2 points at /dev/null only while this runs; the report goes to stdout.
  std::fflush(stderr);
  const int saved = dup(2);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);
  __android_log_set_logger(__android_log_stderr_logger);
  compare_with_bare_loop(state);
  __android_log_set_logger(null_logger);
  dup2(saved, 2);
  close(devnull);
  close(saved);
}

// Each iteration is one bare step plus one pass: the reported time is of both.
BENCHMARK(BM_PassNullLogger)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PassStderrDevNull)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
