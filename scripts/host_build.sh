#!/usr/bin/env bash
# Installs what the host build needs, then configures and builds the default
# preset (incremental: quick when nothing changed). The stages that run the
# host build's programs call it first, so that each also runs alone.
#
# Usage: scripts/host_build.sh [--quiet]   (--quiet: the build's output only
# if it fails)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --quiet ]; then
  log=$(mktemp /tmp/host-build.XXXXXX.log)
  trap 'rm -f "$log"' EXIT
  if ! bash "$0" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "host_build: the default build failed" >&2
    exit 1
  fi
  exit 0
fi
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
