#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, and runs the suites.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs"
ctest --preset default -j4
