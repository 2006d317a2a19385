#!/usr/bin/env bash
# The kernel stage: the handset build's module, tools and suites on a real
# 32-bit ARM kernel (scripts/arm_machine.sh), where the LED and battery
# nodes are the kernel's own classes, served by the board stand-in.
#
# The machine boots with SELinux and enforces a policy made of the platform
# stand-ins, the project's policy with genfscon lines for the board's nodes,
# and rules of its own for its init and test runner
# (scripts/machine_policy.sh). In it, after ueventd's lines for the module
# (lights_module/ueventd.drevin.rc) are applied as ueventd applies them:
#   - the lights, quality and platform suites on the kernel's nodes, as the
#     light service runs (user system, 1000, no capabilities, in its domain
#     hal_light_default), taking their journal from the board's record
#     (DREVIN_BENCH=board);
#   - the independent scenarios on the kernel's nodes, under strace;
#   - the kernel suite: the nodes as the kernel makes them, the board's
#     faults through the system calls, the simulator's default scenario
#     against its run on the FUSE bench, and tarnel's 35-second run on the
#     real clock, started from init's domain and run in tarnel's;
#   - the rootless suite, with the kernel's own user namespaces and FUSE.
# The tests of those labels that need what only the FUSE bench can do are
# listed in README.md ("What stays on the bench") and run in the host's
# suites only. The stage fails on any test that fails, times out or skips,
# on any denial of the kernel's for hal_light_default or tarnel (a denial
# for the machine's own processes is shown, not counted), and when tarnel
# ran in another domain than its own.
#
# Usage: scripts/kernel_stage.sh   (tests side by side in the machine:
# DREVIN_MACHINE_JOBS, default 3; DREVIN_MACHINE_SELINUX=0 boots the
# machine without SELinux, to tell what the policy changes)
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
selinux=${DREVIN_MACHINE_SELINUX:-1}
ctest --test-dir build/armhf --show-only=json-v1 |
  python3 scripts/machine_plan.py README.md $([ "$selinux" = 1 ] || echo --no-selinux) >"$plan" ||
  fail "no plan for the machine"
say "$(wc -l <"$plan") tests for the machine"

policy_status=0
boot=() policy=()
if [ "$selinux" = 1 ]; then
  policy_started=$SECONDS
  bash scripts/machine_policy.sh "$machine/sepolicy" || policy_status=$?
  [ "$policy_status" -eq 0 ] || [ "$policy_status" -eq 3 ] || fail "no policy for the machine"
  say "policy made in $((SECONDS - policy_started)) s"
  boot=(--selinux) policy=("$machine/sepolicy/policy.bin")
fi

rm -rf "$results"
status=0
bash scripts/arm_machine.sh "${boot[@]}" --timeout 600 -- sh tests/machine/in_machine.sh \
  "$plan" "$results" "${DREVIN_MACHINE_JOBS:-3}" "${policy[@]}" || status=$?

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
say "$passed of $(wc -l <"$plan") passed in the machine"

# The kernel's denials: those of the domains under test fail the stage.
# One line for each kind of denial (thread, permission, file, type), with
# how often it came and the kernel's first line of it.
kinds() {
  sed -E 's/^\[ *[0-9.]+\] //; s/audit\([0-9.:]+\)/audit/; s/ (pid|ino)=[0-9]+//g' | sort | uniq -c | sort -rn |
    sed -E 's/^ *([0-9]+) /  \1 times: /'
}
under_test='scontext=u:r:(hal_light_default|tarnel):'
others=$(grep -Ev "$under_test" "$results/denials.log" || true)
if [ -n "$others" ]; then
  say "$(grep -c . <<<"$others") denials for the machine's own processes (not counted), of these kinds:"
  kinds <<<"$others"
fi
denied=$(grep -E "$under_test" "$results/denials.log" || true)
if [ -n "$denied" ]; then
  echo "kernel: the kernel denied the domains under test $(grep -c . <<<"$denied") times, of these kinds:" >&2
  kinds <<<"$denied" >&2
  bad=$((bad + 1))
else
  say "no denial for hal_light_default or tarnel"
fi
domain=$(tr -d '\0' <"$results/tarnel-domain" 2>/dev/null || true)
if [ "$selinux" != 1 ]; then
  say "no SELinux: tarnel's domain not checked"
elif [ "$domain" != "u:r:tarnel:s0" ]; then
  echo "kernel: tarnel ran in ${domain:-no domain seen (it never ran)}, not in u:r:tarnel:s0" >&2
  bad=$((bad + 1))
else
  say "tarnel ran in $domain"
fi
if [ "$policy_status" -eq 3 ]; then
  echo "kernel: the project's policy with the board's genfscon lines failed the check above" >&2
  bad=$((bad + 1))
fi
say "the stage took $((SECONDS - started)) s"
[ "$bad" -eq 0 ] && [ "$status" -eq 0 ] || fail "$bad problem(s) in the machine, above"
