#!/usr/bin/env bash
# The bounded fuzz run: builds the libFuzzer target (fuzz preset, clang, with
# ASan and UBSan) and runs it from the checked-in seeds for a fixed time.
# Fails on any crash, sanitizer report, leak, hang (-timeout) or memory
# blow-up (-rss_limit_mb); ends with the number and rate of executions.
#
# Usage: scripts/fuzz.sh [seconds]   (default: DREVIN_FUZZ_SECONDS or 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${DREVIN_FUZZ_SECONDS:-60}}
build=build/fuzz
seeds=fuzz/corpus/lights
# New inputs go to the build folder, never into the checked-in seeds.
work=$build/corpus
artifacts=$build/artifacts
log=$build/fuzz.log

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2
mkdir -p "$work" "$artifacts"
rm -f "$artifacts"/*

echo "fuzz: lights_fuzz for ${seconds}s from $(ls "$seeds" | wc -l) seeds (log: $log)"
set +e
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/out/lights_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
  -max_len=512 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1
rc=$?
set -e

# libFuzzer's own progress lines: corpus loaded, then the last status line.
grep -E '^#[0-9]+[[:space:]]+INITED' "$log" || true
grep -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|DONE)' "$log" | tail -1 || true
runs=$(awk -F: '/^stat::number_of_executed_units/ { gsub(/ /, "", $NF); print $NF }' "$log")
rate=$(awk -F: '/^stat::average_exec_per_sec/ { gsub(/ /, "", $NF); print $NF }' "$log")
if [ "$rc" -ne 0 ] || [ -z "$runs" ]; then
  echo "fuzz: FAILED (exit $rc); the report:"
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" |
    sed '/Recommended dictionary/,/End of recommended dictionary/d' | tail -80
  ls -l "$artifacts"
  exit 1
fi
echo "fuzz: $runs executions in ${seconds}s, $rate executions per second, no crash"
