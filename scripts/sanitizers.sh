#!/usr/bin/env bash
# Builds the module, tarnel, the bench and the suites under a sanitizer, in
# that sanitizer's own build folder, and runs the suites: asan is
# AddressSanitizer with UndefinedBehaviorSanitizer, tsan ThreadSanitizer.
# The test presets (CMakePresets.json) leave out tarnel's real-clock run
# (label kernel, for the kernel stage), and set the runtimes' options: any
# report fails its test. The
# independent scenarios are not built here (tests/CMakeLists.txt).
#
# GoogleTest and liblog are Debian's uninstrumented builds. That is enough:
# every thread in a test process is started by instrumented code (a test or
# the module); gtest records an assertion from another thread under its own
# pthread mutex, which ThreadSanitizer intercepts, and liblog only hands each
# line to the capturing logger, which is ours and instrumented.
#
# Usage: scripts/sanitizers.sh asan|tsan   (ctest jobs: DREVIN_CTEST_JOBS, 6)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-}
case $preset in
  asan | tsan) ;;
  *) echo "usage: scripts/sanitizers.sh asan|tsan" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j2
bash scripts/ctest_strict.sh --preset "$preset" -j"${DREVIN_CTEST_JOBS:-6}"
