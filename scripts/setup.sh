#!/usr/bin/env bash
# Installs the Debian packages the host build, the tests and the tools need.
# Idempotent: installs only what is missing, and says what it installs.
set -euo pipefail
source "$(dirname "$0")/packages.sh"
ensure_packages "${host_packages[@]}"
