#!/usr/bin/env bash
# Runs every test, as CI does (.ci/run): set-up, the default build, the
# platform build files checked with Debian's tools, the SELinux policy and
# ueventd file checked against the built module, the check that the README's
# suite labels select tests, the full suite (a skipped test fails
# it), the ASan+UBSan suite, the TSan suite, the leak run under valgrind, the
# bounded fuzz run, the handset (32-bit ARM) build with every suite under
# qemu-arm, and the handset build's suites on a real ARM kernel, in an
# emulated machine with SELinux enforcing. Every stage runs even after another failed; the exit status is
# non-zero if any stage failed. Each stage script installs and builds what
# it needs itself, so any of them also runs alone, in any order.
#
# DREVIN_CTEST_JOBS (default 6): tests run side by side; most of them sleep
# through real pauses, so six at once take 75 s where four take 86 s.
set -uo pipefail
cd "$(dirname "$0")/.."

# What the command needs: root for the package installs and for the handset
# stage (an emulated test gets the bench only as root), /dev/fuse for the
# sysfs bench. Said at once, in one sentence, rather than as failures later.
# The host suites alone run as any user the machine allows (README.md,
# "Without root").
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh: needs root (it installs packages, and the handset stage's emulated tests can set up the sysfs bench only as root); run it as root, or run the host suites alone with ctest --preset default." >&2
  exit 1
fi
[ -c /dev/fuse ] || modprobe fuse 2>/dev/null || true
if [ ! -c /dev/fuse ]; then
  echo "scripts/test.sh: needs /dev/fuse (the sysfs bench serves the attribute files through FUSE), and this machine has none." >&2
  exit 1
fi

export DREVIN_CTEST_JOBS=${DREVIN_CTEST_JOBS:-6}
# A test binary fails where it cannot set up its bench
# (sandbox/bench_for_tests.h), and no stage of this command counts a skip as
# a pass.
summary=()
failures=0

stage() {
  local name=$1
  shift
  echo
  echo "=== $name: $*"
  local started=$SECONDS status=ok
  "$@" || status=FAILED
  [ "$status" = ok ] || failures=$((failures + 1))
  summary+=("$(printf '  %-14s %-6s %5d s' "$name" "$status" $((SECONDS - started)))")
}

total=$SECONDS
stage setup bash scripts/setup.sh
# The kernel stage's machine needs packages and downloads (the system
# emulator, the cross toolchain and armhf libraries, the kernel, the tools
# its tests call): network and disk time, fetched in the background while
# the builds and suites below keep the processors busy. Best effort: the
# stage waits for it, and fetches itself whatever it left undone.
mkdir -p build
bash scripts/arm_machine.sh --fetch >build/machine-fetch.log 2>&1 &
fetcher=$!
stage build bash scripts/host_build.sh
stage platform-tree bash scripts/platform_tree_check.sh
stage sepolicy bash scripts/sepolicy_check.sh
stage labels bash scripts/check_labels.sh default
stage tests bash scripts/host_suites.sh
stage asan bash scripts/sanitizers.sh asan
stage tsan bash scripts/sanitizers.sh tsan
stage leaks bash scripts/leaks.sh
stage fuzz bash scripts/fuzz.sh
stage handset bash scripts/handset_build.sh
stage kernel bash scripts/kernel_stage.sh

wait "$fetcher" || echo "(the background fetch for the kernel stage failed; the stage fetched for itself: build/machine-fetch.log)"

echo
echo "=== stages"
printf '%s\n' "${summary[@]}"
echo "  total $((SECONDS - total)) s"
echo "stages: $((${#summary[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
