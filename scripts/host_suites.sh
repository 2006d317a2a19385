#!/usr/bin/env bash
# Every host suite on the default build, one process per test; a skipped
# test fails the run (scripts/ctest_strict.sh).
# DREVIN_CTEST_JOBS (default 6): tests run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/host_build.sh --quiet
bash scripts/ctest_strict.sh --preset default -j"${DREVIN_CTEST_JOBS:-6}"
