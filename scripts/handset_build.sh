#!/usr/bin/env bash
# Builds the lights module for the handset (32-bit ARM, arm-linux-gnueabihf)
# and checks it without a handset: ELF class and machine, the exported
# symbols, the libraries it needs, and a smoke run under qemu-arm.
#
# This proves the 32-bit ARM record layouts (checked at compile time), the
# exported symbols and the code's behaviour on ARM, with glibc standing in
# for the platform's C library.
#
# Installs what it needs (idempotent; says what it installs). Needs root for
# the installs and for the smoke run's private mount namespace. Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

triplet=arm-linux-gnueabihf
build=build/armhf
module=$build/out/lights.drevin.so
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
host_packages=(
  cmake make pkg-config
  libfuse3-dev                      # configuring resolves every target, the sysfs bench's too
  g++-$triplet libc6-dev-armhf-cross
  qemu-user                         # runs the ARM smoke program
)
target_packages=(android-liblog-dev:armhf)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${host_packages[@]}" "${target_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
add_arch=0
dpkg --print-foreign-architectures | grep -qx armhf || add_arch=1

if [ ${#missing[@]} -eq 0 ] && [ $add_arch -eq 0 ]; then
  say "all ${#host_packages[@]} host and ${#target_packages[@]} target packages present"
else
  [ "$(id -u)" -eq 0 ] || fail "not root; install: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_opts=(-o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends)
  if [ $add_arch -eq 1 ]; then
    say "adding the armhf architecture to dpkg"
    dpkg --add-architecture armhf
  fi
  say "installing ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # --no-remove: an armhf library must never displace a host package.
  apt-get install "${apt_opts[@]}" --no-remove "${missing[@]}" >/dev/null
fi
phase_done "installs"

# --- Configure and build ----------------------------------------------------
cmake --preset armhf >/dev/null
grep -q "^ANDROID_LOG_LIBRARY:FILEPATH=/usr/lib/$triplet/android/liblog.so$" $build/CMakeCache.txt ||
  fail "the cross build did not pick the armhf liblog: $(grep '^ANDROID_LOG_LIBRARY' $build/CMakeCache.txt)"
cmake --build --preset armhf -j"$(nproc)"
phase_done "configure and build"

# --- The binaries are 32-bit ARM, hard-float --------------------------------
for f in "$module" "$smoke"; do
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

# --- No C++ runtime among the libraries it needs -----------------------------
needed=$($triplet-readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
  case $lib in
    liblog.so.*|libc.so.*|libpthread.so.*) ;;
    *) fail "lights.drevin.so needs $lib (allowed: liblog, libc, libpthread)" ;;
  esac
done
grep -q '^liblog\.so' <<<"$needed" || fail "lights.drevin.so does not need liblog"
say "needs: $(echo $needed)"

# --- Behaviour on ARM ----------------------------------------------------------
# -L: the ARM dynamic loader and libc of the cross toolchain; liblog is found
# through the run path recorded in the binaries.
say "running handset_smoke under qemu-arm"
DREVIN_HW_MODULE_PATH="$PWD/$build/out" qemu-arm -L /usr/$triplet "$smoke" ||
  fail "handset_smoke failed (exit $?)"
phase_done "checks"

say "passed in $(($(date +%s) - started)) s"
