#!/usr/bin/env bash
# The first command on a fresh machine (as root): installs what is missing,
# builds the lights module and the desk simulator, and plays the built-in
# scenario. Its timeline (SVG, PNG) and write journal land in out/lightsim/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build build/default -j"$(nproc)" --target lightsim lights_module
exec build/default/out/lightsim --out out/lightsim "$@"
