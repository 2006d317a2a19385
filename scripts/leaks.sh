#!/usr/bin/env bash
# The leak run: a case of each path of the module, one test per process
# as ctest runs them, and the tarnel program itself, each under valgrind's
# memcheck on the default build. Fails on any invalid access, any leak
# (definite, indirect or possible), any descriptor the process opened and
# still holds at exit, and any suppression used beyond its reason: one not
# listed in scripts/valgrind.supp with its "allowed" count, or used more
# often than that count. The one exception is the sysfs bench's two control
# sockets: the bench lives as long as its test process by design. Its FUSE
# server, which holds /dev/fuse, is a separate child process.
#
# Usage: scripts/leaks.sh [build folder]   (default: build/default)
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
out=$build/out
logs=$build/leaks
jobs=${DREVIN_LEAK_JOBS:-3}

# Binary, the prefix ctest gives its tests, and gtest filter: one case for
# each path of the module, so that every allocation, descriptor and thread
# is seen under memcheck once (each case is a process of its own, and
# memcheck's start costs seconds): open and close, a failing attribute and
# the log, every rendering and an unsupported mode, the watcher through a
# full cycle and stopped while it waits, the alternating thread and a
# stopped one, every attribute missing, a burst of threads that must all
# end, and the fault and status paths. Each pattern of a filter must select
# cases of the kept test list (tests/host_tests.txt), and a binary must list
# exactly the kept cases its filter selects: a misspelled or dropped case
# fails the stage instead of passing unchecked.
subset=(
  "lights_tests - ModuleInterface.OpenBuildsOneDeviceRecordPerCall:SimpleLights.FailuresAreReturned*:IndicatorRender.WriteTableForEveryClassAndMode:IndicatorRender.UnsupportedModes*"
  "lights_tests - Clocks/*/VirtualClock:BatteryWatcher.StoppedWaitingWatcher*:AltLedThread.BlueBattery*:IndicatorArbitration.SetLightReturnsZeroWithEveryAttributeMissing:ThreadStart.EveryThreadEndsAfterABurst"
  "quality_fault_tests quality. FaultInjection.*:Status/StatusFaults.*/ReadEIO"
)
kept=tests/host_tests.txt

valgrind_args=(
  --tool=memcheck --error-exitcode=99 -v
  --leak-check=full --show-leak-kinds=definite,indirect,possible
  --errors-for-leak-kinds=definite,indirect,possible
  --track-fds=yes --child-silent-after-fork=yes
  --suppressions=scripts/valgrind.supp
)

# The lights fixture then stops the module's threads and waits for them to end
# before a test process exits, so that nothing still in use counts as leaked.
export DREVIN_LEAK_RUN=1
# A test that cannot run here (no bench under valgrind, say) fails rather than
# skips (sandbox/bench_for_tests.h); a skip that gets through still fails
# its case below.

# The default build is made (or brought up to date) here, so that the stage
# runs alone; another build folder must be built already.
if [ "$build" = build/default ]; then
  bash scripts/host_build.sh --quiet || exit 1
else
  bash scripts/setup.sh || exit 1
fi
rm -rf "$logs"
mkdir -p "$logs"

# Descriptors open at exit that this process opened itself, other than the
# bench's control sockets; prints them and fails if there is any.
stray_descriptors() {
  awk '
    /== Open / { if (entry != "" && !ok) { print entry; bad = 1 } entry = $0; ok = 0; next }
    entry != "" && /<inherited from parent>/ { ok = 1 }
    entry != "" && /sandbox::detail::start_fuse_backend/ { ok = 1 }
    entry != "" && /== *$/ { if (!ok) { print entry; bad = 1 } entry = "" }
    END { if (entry != "" && !ok) { print entry; bad = 1 } exit bad }
  ' "$1"
}

# "name N" for each suppression of scripts/valgrind.supp, N the uses its
# "# allowed: N per process" line gives it.
allowed_suppressions=$(awk '
  /^# allowed: [0-9]+ per process$/ { allowed = $3; next }
  /^{/ { named = 1; next }
  named { if (allowed != "") print $1, allowed; named = 0; allowed = "" }
' scripts/valgrind.supp)

# Suppressions a memcheck log says were used beyond their reason: prints each
# with its count and fails if there is any. valgrind -v lists them as
# "used_suppression: COUNT NAME FILE:LINE ..."; a name used twice (two
# entries of one name) counts as one with the counts added.
suppressions_beyond_reason() {
  awk -v allowed="$allowed_suppressions" '
    BEGIN {
      n = split(allowed, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], f, " "); limit[f[1]] = f[2] }
    }
    / used_suppression: / {
      for (i = 1; i <= NF; i++) if ($i == "used_suppression:") break
      used[$(i + 2)] += $(i + 1); where[$(i + 2)] = $(i + 3)
    }
    /Valgrind options:/ { verbose = 1 }
    END {
      if (!verbose) { print "the log lists no suppressions used: valgrind ran without -v"; exit 1 }
      for (name in used) {
        if (!(name in limit)) {
          printf "suppression %s (%s) used %d times: not one the leak run expects\n", name, where[name], used[name]
          bad = 1
        } else if (used[name] > limit[name]) {
          printf "suppression %s (%s) used %d times: at most %d allowed per process\n", name, where[name], used[name], limit[name]
          bad = 1
        }
      }
      exit bad
    }
  ' "$1"
}

# Runs one case; writes "<status> <seconds> <name>" to its .result file.
# Files are named after the case, with '/' of parameterised tests as '_'.
run_case() {
  local name=$1
  shift
  local base=$logs/${name//\//_}
  local started=$SECONDS status=ok
  timeout 600 valgrind "${valgrind_args[@]}" --log-file="$base.vg" "$@" >"$base.out" 2>&1
  local rc=$?
  if [ $rc -eq 99 ]; then
    status=memcheck-errors
  elif [ $rc -ne 0 ]; then
    status="failed(rc=$rc)"
  elif grep -q '^\[  SKIPPED \]' "$base.out"; then
    # gtest exits 0 for a skipped test; under memcheck it was not checked.
    status=skipped
  elif ! stray_descriptors "$base.vg" >"$base.fds"; then
    status=descriptors-left-open
  fi
  # Checked whatever else failed: a suppression hides what it matches.
  if ! suppressions_beyond_reason "$base.vg" >"$base.supp"; then
    [ "$status" = ok ] && status=suppressions-beyond-their-reasons
  fi
  echo "$status $((SECONDS - started)) $name" >"$base.result"
}

# The kept list's names as gtest knows them: prefix and parameter note off.
kept_names() {
  local prefix=$1
  grep -v '^#' "$kept" | grep . | sed 's/  # .*//' |
    awk -v p="$prefix" 'p == "-" || index($0, p) == 1 { print (p == "-" ? $0 : substr($0, length(p) + 1)) }'
}

cases=()
for entry in "${subset[@]}"; do
  read -r binary prefix filter <<<"$entry"
  [ -x "$out/$binary" ] || { echo "leaks: $out/$binary not built" >&2; exit 1; }
  listed=$("$out/$binary" --gtest_filter="$filter" --gtest_list_tests |
           awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | sort)
  expected=""
  IFS=: read -ra patterns <<<"$filter"
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    selected=$(kept_names "$prefix" | while read -r name; do [[ $name == $pattern ]] && echo "$name"; done)
    if [ -z "$selected" ]; then
      echo "leaks: '$pattern' ($binary) selects no case of $kept" >&2
      exit 1
    fi
    expected+="$selected"$'\n'
  done
  expected=$(echo -n "$expected" | sort -u)
  if [ "$listed" != "$expected" ]; then
    echo "leaks: $binary's cases for '$filter' differ from $kept:" >&2
    diff <(echo "$expected") <(echo "$listed") >&2
    exit 1
  fi
  while read -r name; do
    cases+=("$binary $name")
  done <<<"$listed"
done

started=$SECONDS
# The tarnel program whole, from its handlers to its normal exit, with the
# tests' loop hold preloaded to move its clock past the deadline after the
# first pass (no hold point is waited at: its FIFO does not exist).
LD_PRELOAD=$out/libtarnel_loop_hold.so TARNEL_HOLD_AT=end TARNEL_HOLD_FIFO=/nonexistent \
  run_case tarnel "$out/tarnel" &
for c in "${cases[@]}"; do
  read -r binary name <<<"$c"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_case "$name" "$out/$binary" --gtest_filter="$name" &
done
wait

passed=0
failed=0
for name in tarnel "${cases[@]#* }"; do
  base=$logs/${name//\//_}
  status=no-result seconds=0
  [ -f "$base.result" ] && read -r status seconds _ <"$base.result"
  if [ "$status" = ok ]; then
    passed=$((passed + 1))
    continue
  fi
  failed=$((failed + 1))
  echo "leaks: FAILED $name: $status (${seconds}s)"
  case $status in
    memcheck-errors)
      grep -E -A25 '== (Invalid|Conditional|Syscall|Mismatched|[0-9,]+ bytes in)' "$base.vg" | head -80 ;;
    descriptors-left-open) grep -A8 -F -f "$base.fds" "$base.vg" | head -60 ;;
    suppressions-beyond-their-reasons) ;;
    *) tail -40 "$base.out" 2>/dev/null ;;
  esac
  sed 's/^/leaks:   /' "$base.supp"
done
echo "leaks: $((passed + failed)) processes under memcheck in $((SECONDS - started)) s (logs in $logs)"
echo "leaks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
