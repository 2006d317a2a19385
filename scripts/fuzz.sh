#!/usr/bin/env bash
# The bounded fuzz run: builds the libFuzzer target (fuzz preset, clang, with
# ASan and UBSan) and runs it from the checked-in seeds for a fixed time.
# Fails on any crash, sanitizer report, leak, hang (-timeout), memory
# blow-up (-rss_limit_mb) or departure from the module's rules (the
# target's oracle); ends with the number and rate of executions.
#
# Every run starts from the seeds alone: what an earlier run kept is
# cleared, so a run does not depend on the runs before it. Value profiling
# lets inputs that bring a comparison's operands closer count as new, and the
# dictionary gives the input format's operations and status texts.
#
# Usage: scripts/fuzz.sh [seconds]   (default: DREVIN_FUZZ_SECONDS or 60)
# DREVIN_FUZZ_SEED: libFuzzer's seed (default: its own, printed), to replay
# a run's mutations.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${DREVIN_FUZZ_SECONDS:-60}}
build=build/fuzz
seeds=fuzz/corpus/lights
# New inputs go to the build folder, never into the checked-in seeds.
work=$build/corpus
dict=fuzz/lights.dict
artifacts=$build/artifacts
log=$build/fuzz.log

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2
rm -rf "$work" "$artifacts"
mkdir -p "$work" "$artifacts"

echo "fuzz: lights_fuzz for ${seconds}s from $(ls "$seeds" | wc -l) seeds (log: $log)"
set +e
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/out/lights_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
  -max_len=512 -use_value_profile=1 -dict="$dict" ${DREVIN_FUZZ_SEED:+-seed="$DREVIN_FUZZ_SEED"} \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1
rc=$?
set -e

grep -E '^INFO: Seed: |^virtual clock: seed' "$log" | sed 's/^INFO: /fuzz: libFuzzer /;s/^virtual clock/fuzz: virtual clock/' || true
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
