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
# On a machine with two CPUs or more, two workers (libFuzzer's -jobs=2
# -workers=2) fuzz side by side for the same time, each on a CPU of its own,
# sharing what they find through the corpus folder; the executions are both
# workers', and their logs follow each other in the log. A replay
# (DREVIN_FUZZ_SEED) runs one worker: two with the same seed would repeat
# each other.
#
# Usage: scripts/fuzz.sh [seconds]   (default: DREVIN_FUZZ_SECONDS or 60)
# DREVIN_FUZZ_SEED: libFuzzer's seed (default: its own, printed), to replay
# a run's mutations.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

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

workers=$(nproc)
[ "$workers" -gt 2 ] && workers=2
[ -n "${DREVIN_FUZZ_SEED:-}" ] && workers=1
parallel=()
[ "$workers" -gt 1 ] && parallel=(-jobs="$workers" -workers="$workers")
# The workers write their logs (fuzz-N.log) into the folder they start in.
rm -f "$build"/fuzz-*.log

echo "fuzz: lights_fuzz for ${seconds}s from $(ls "$seeds" | wc -l) seeds, $workers worker(s) (log: $log)"
set +e
(cd "$build" && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  out/lights_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
  -max_len=512 -use_value_profile=1 -dict="$root/$dict" ${DREVIN_FUZZ_SEED:+-seed="$DREVIN_FUZZ_SEED"} \
  "${parallel[@]}" -print_final_stats=1 -artifact_prefix="$root/$artifacts/" "$root/$work" "$root/$seeds") \
  >"$log" 2>&1
rc=$?
set -e

grep -E '^INFO: Seed: |^virtual clock: seed' "$log" | sed 's/^INFO: /fuzz: libFuzzer /;s/^virtual clock/fuzz: virtual clock/' || true
# libFuzzer's own progress lines: corpus loaded, then the last status line.
grep -E '^#[0-9]+[[:space:]]+INITED' "$log" || true
grep -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|DONE)' "$log" | tail -1 || true
# Each worker's, added up; empty unless every worker gave its count.
sum() {
  awk -F: -v want="$workers" "/^stat::$1/ { gsub(/ /, \"\", \$NF); n++; s += \$NF }
    END { if (n == want) print s }" "$log"
}
runs=$(sum number_of_executed_units)
rate=$(sum average_exec_per_sec)
if [ "$rc" -ne 0 ] || [ -z "$runs" ]; then
  echo "fuzz: FAILED (exit $rc); the report:"
  # A worker's own log when there are several: the one that failed.
  reports=("$log")
  if [ "$workers" -gt 1 ]; then
    reports=()
    for job in $(sed -n 's/^=* Job \([0-9]*\) exited with exit code [^0].*/\1/p' "$log"); do
      reports+=("$build/fuzz-$job.log")
    done
    [ ${#reports[@]} -gt 0 ] || reports=("$log")
  fi
  for report in "${reports[@]}"; do
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$report" |
      sed '/Recommended dictionary/,/End of recommended dictionary/d' | tail -80
  done
  ls -l "$artifacts"
  exit 1
fi
echo "fuzz: $runs executions in ${seconds}s, $rate executions per second, no crash"
