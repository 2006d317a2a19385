#!/usr/bin/env bash
# The kernel stage: the handset build's module, tools and suites on a real
# 32-bit ARM kernel (scripts/arm_machine.sh), where the LED and battery
# nodes are the kernel's own classes, served by the board stand-in.
#
# In the machine, after ueventd's lines for the module (lights_module/
# ueventd.drevin.rc) are applied as ueventd applies them:
#   - the lights, quality and platform suites on the kernel's nodes, as the
#     light service runs (user system, 1000, no capabilities), taking their
#     journal from the board's record (DREVIN_BENCH=board);
#   - the independent scenarios on the kernel's nodes, under strace;
#   - the kernel suite: the nodes as the kernel makes them, the board's
#     faults through the system calls, the simulator's default scenario
#     against its run on the FUSE bench, and tarnel's 35-second run on the
#     real clock;
#   - the rootless suite, with the kernel's own user namespaces and FUSE.
# The tests of those labels that need what only the FUSE bench can do are
# listed in README.md ("What stays on the bench") and run in the host's
# suites only. The stage fails on any test that fails, times out or skips.
#
# Usage: scripts/kernel_stage.sh   (tests side by side in the machine:
# DREVIN_MACHINE_JOBS, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

started=$SECONDS
say() { printf 'kernel: %s\n' "$*"; }
fail() { printf 'kernel: FAIL: %s\n' "$*" >&2; exit 1; }

ensure_packages "${armhf_packages[@]}" "${machine_packages[@]}" || fail "the packages above are missing"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j"$(nproc)" >/dev/null || fail "the handset build failed"
say "handset build up to date after $((SECONDS - started)) s"

machine=build/machine
plan=$machine/plan.tsv
results=$machine/results
mkdir -p "$machine"
ctest --test-dir build/armhf --show-only=json-v1 | python3 scripts/machine_plan.py README.md >"$plan" ||
  fail "no plan for the machine"
say "$(wc -l <"$plan") tests for the machine"

rm -rf "$results"
status=0
bash scripts/arm_machine.sh --timeout 600 -- \
  sh tests/machine/in_machine.sh "$plan" "$results" "${DREVIN_MACHINE_JOBS:-3}" || status=$?

# What the runner left: one line per test of the plan.
[ -f "$results/summary.tsv" ] || fail "the machine left no results (status $status)"
ran=$(cut -f1 "$results/summary.tsv" | sort)
planned=$(cut -f1 "$plan" | sort)
if [ "$ran" != "$planned" ]; then
  diff <(echo "$planned") <(echo "$ran") >&2 || true
  fail "the machine ran other tests than planned (< planned, > ran)"
fi
bad=0
while IFS=$'\t' read -r name outcome seconds log; do
  [ "$outcome" != passed ] || continue
  bad=$((bad + 1))
  echo "--- $outcome: $name ($seconds s); its output:"
  grep -v '^virtual clock: seed' "$results/$log" | tail -40
done <"$results/summary.tsv"
passed=$(grep -c $'\tpassed\t' "$results/summary.tsv" || true)
say "$passed of $(wc -l <"$plan") passed in the machine; the stage took $((SECONDS - started)) s"
[ "$bad" -eq 0 ] && [ "$status" -eq 0 ] || fail "$bad test(s) did not pass in the machine"
