#!/usr/bin/env bash
# Every host suite on the default build, one process per test; a skipped
# test fails the run, and so does a run whose tests differ from the list
# kept in tests/host_tests.txt (scripts/ctest_strict.sh).
# DREVIN_CTEST_JOBS (default 6): tests run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/host_build.sh --quiet
DREVIN_EXPECTED_TESTS=tests/host_tests.txt bash scripts/ctest_strict.sh --preset default -j"${DREVIN_CTEST_JOBS:-6}"
