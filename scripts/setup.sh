#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: installs only what is missing, and says what it installs.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  android-liblog-dev        # the platform's log library, built for Linux
  libfuse3-dev fuse3        # the sysfs test bench serves attribute files through FUSE
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  strace                    # counts system calls independently of the code under test
  clang libclang-rt-14-dev  # sanitizer and fuzzing runtimes
  valgrind
  librsvg2-bin              # SVG to PNG for the simulator's timeline
  libfaketime               # the simulator's --speed: one scaled clock for it and the module
  nlohmann-json3-dev        # the simulator's tests read its trace as JSON
  util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages and not root; run as root or install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
