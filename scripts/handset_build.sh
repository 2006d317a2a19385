#!/usr/bin/env bash
# Builds everything for the handset (32-bit ARM, arm-linux-gnueabihf): the
# lights module, tarnel, the test suites and the tools. Checks the module and
# tarnel without a handset (ELF class and machine, exported symbols, needed
# libraries), runs the smoke program, then every suite under qemu-arm
# (ctest --preset armhf): the same tests as the host's default suite.
#
# This proves the 32-bit ARM record layouts (checked at compile time), the
# exported symbols and the code's behaviour on ARM, with glibc standing in
# for the platform's C library.
#
# Any skip fails the stage, as does a run whose tests differ from
# tests/host_tests.txt less the rootless suite, which the kernel stage runs
# in its machine instead.
#
# Installs what it needs (idempotent; says what it installs). Needs root for
# the installs and for the private mount namespaces. Exits non-zero on any
# failure. The suite runs four tests side by side (the preset's), not the
# host suite's six: an emulated program's start costs far more processor
# time, and the real-clock tests' threads must not wait for a processor.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

triplet=arm-linux-gnueabihf
build=build/armhf
module=$build/out/lights.drevin.so
tarnel=$build/out/tarnel
smoke=$build/out/handset_smoke

started=$(date +%s)
phase_started=$started
say() { printf 'handset: %s\n' "$*"; }
fail() { printf 'handset: FAIL: %s\n' "$*" >&2; exit 1; }
phase_done() {
  local now; now=$(date +%s)
  say "$1 done in $((now - phase_started)) s"
  phase_started=$now
}

# --- What the cross build needs ---------------------------------------------
ensure_packages "${armhf_packages[@]}" || fail "the packages above are missing"
phase_done "installs"

# --- Configure and build ----------------------------------------------------
cmake --preset armhf >/dev/null
grep -q "^ANDROID_LOG_LIBRARY:FILEPATH=/usr/lib/$triplet/android/liblog.so$" $build/CMakeCache.txt ||
  fail "the cross build did not pick the armhf liblog: $(grep '^ANDROID_LOG_LIBRARY' $build/CMakeCache.txt)"
cmake --build --preset armhf -j"$(nproc)"
phase_done "configure and build"

# --- The binaries are 32-bit ARM, hard-float --------------------------------
for f in "$module" "$tarnel" "$smoke"; do
  header=$($triplet-readelf -h "$f")
  grep -Eq 'Class:[[:space:]]+ELF32$' <<<"$header" || fail "$f is not ELF32"
  grep -Eq 'Machine:[[:space:]]+ARM$' <<<"$header" || fail "$f is not ARM"
  grep -q 'hard-float ABI' <<<"$header" || fail "$f is not hard-float"
  say "$f: ELF32, ARM, hard-float"
done

# --- Exactly the module's 15 exported names ---------------------------------
expected=$(printf '%s\n' HMI init_globals \
  AMBER_LED_FILE GREEN_LED_FILE AMBER_BLINK_FILE GREEN_BLINK_FILE \
  BUTTON_FILE LCD_BACKLIGHT_FILE BATTERY_STATUS_FILE \
  start_battery_thread battery_level_check start_alt_led_thread alt_led_handle \
  main_led alt_led | sort)
exported=$($triplet-nm -D --defined-only "$module" | awk '{print $NF}' | sort)
if [ "$exported" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$exported") >&2 || true
  fail "exported names differ (< expected, > found)"
fi
say "exports: the $(wc -l <<<"$exported") expected names, nothing else"
exported=$($triplet-nm -D --defined-only "$tarnel" | awk '{print $NF}')
[ "$exported" = signal_ignore ] || fail "tarnel exports $(echo $exported) (expected: signal_ignore alone)"
say "tarnel exports: signal_ignore alone"

# --- No C++ runtime among the libraries they need ----------------------------
needed_only() {  # file, allowed pattern, what the allowance says
  local needed lib
  needed=$($triplet-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $needed; do
    [[ $lib =~ $2 ]] || fail "$(basename "$1") needs $lib (allowed: $3)"
  done
  grep -q '^liblog\.so' <<<"$needed" || fail "$(basename "$1") does not need liblog"
  say "$(basename "$1") needs: $(echo $needed)"
}
needed_only "$module" '^(liblog|libc|libpthread)\.so\.' "liblog, libc, libpthread"
needed_only "$tarnel" '^(liblog|libc)\.so\.' "liblog, libc"

# --- Behaviour on ARM ----------------------------------------------------------
# Plain qemu-arm: the ARM loader and libraries of the multiarch packages, as
# for the suites below; liblog is found through the run path recorded in the
# binaries.
say "running handset_smoke under qemu-arm"
DREVIN_HW_MODULE_PATH="$PWD/$build/out" qemu-arm "$smoke" ||
  fail "handset_smoke failed (exit $?)"
phase_done "checks"

# --- Every suite under qemu-arm --------------------------------------------------
# The same tests as the host's default suite (tests/host_tests.txt) but the
# rootless suite, which needs a kernel of its own (user namespaces and FUSE
# for an emulated program): the kernel stage runs it in its machine
# (scripts/kernel_stage.sh). No test may skip.
expected=$PWD/$build/expected-tests.txt
grep -v '^rootless\.' tests/host_tests.txt >"$expected"
DREVIN_EXPECTED_TESTS=$expected bash scripts/ctest_strict.sh --preset armhf ||
  fail "ctest --preset armhf failed, skipped a test, or ran other tests than tests/host_tests.txt less the rootless suite"
phase_done "armhf suite"

say "passed in $(($(date +%s) - started)) s"
