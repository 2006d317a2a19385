#!/usr/bin/env bash
# Builds and runs every benchmark: the lights module's (set_light against the
# bare system calls, allocations per call, latency with 8 callers, the
# backlight's latency beside an indicator storm) and the
# sync tool's (passes per second against a bare sync loop).
#
#   sudo bash scripts/bench.sh [benchmark flags, e.g. --benchmark_filter=backlight]
#
# Release build in build/bench. Needs root: the lights benchmark puts tmpfs
# files at the attribute paths in a private mount namespace of its own.
# Everything printed is also kept in build/bench/results.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDREVIN_BUILD_TESTS=OFF \
  -DDREVIN_BUILD_TOOLS=OFF -DDREVIN_BUILD_BENCH=ON >/dev/null
targets=(lights_bench lights_storm_bench tarnel_bench)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

{
  echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "command: bash scripts/bench.sh $*"
  echo
  echo "== lights module =="
  "$build/out/lights_bench" --benchmark_color=false "$@"
  echo
  echo "== backlight beside an indicator storm =="
  "$build/out/lights_storm_bench"
  if [ -x "$build/out/tarnel_bench" ]; then
    echo
    echo "== sync tool =="
    "$build/out/tarnel_bench" --benchmark_color=false "$@"
  fi
  echo
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$build/results.txt"
