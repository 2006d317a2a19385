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

source "$(dirname "$0")/ensure_packages.sh"
ensure_packages "${packages[@]}"
