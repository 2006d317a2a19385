#!/usr/bin/env bash
# Checks that the README's table of test suites and the build's ctest labels
# agree: every label the table names selects at least one test, and every
# label the build defines is in the table. Labels are read from the build
# folder itself, not through the test preset, whose filter leaves some out
# (kernel: the kernel stage runs those tests, in its machine).
#
# Usage: scripts/check_labels.sh [preset]   (default: default, built here;
# another preset must be built already)
set -uo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
if [ "$preset" = default ]; then bash scripts/host_build.sh --quiet || exit 1; fi

# Rows of the table under "### Suites": | `label` | what it runs |
documented=$(awk '
  /^### Suites/ { inside = 1; next }
  inside && /^#/ { inside = 0 }
  inside && /^\| `[^`]+` \|/ { split($0, cell, "`"); print cell[2] }
' README.md | sort -u)
dir=build/$preset  # every configure preset's binaryDir
[ -f "$dir/CTestTestfile.cmake" ] || { echo "check_labels: $dir is not built" >&2; exit 1; }
defined=$(ctest --test-dir "$dir" --print-labels | sed -n 's/^  //p' | sort -u)

if [ -z "$documented" ]; then
  echo "check_labels: README.md has no table of suites under '### Suites'" >&2
  exit 1
fi
status=0
for label in $documented; do
  n=$(ctest --test-dir "$dir" -N -L "^${label}\$" | sed -n 's/^Total Tests: //p')
  if [ "${n:-0}" -eq 0 ]; then
    echo "check_labels: label '$label' in README.md selects no test" >&2
    status=1
  else
    printf 'check_labels: %-12s %3d tests\n' "$label" "$n"
  fi
done
for label in $(comm -13 <(echo "$documented") <(echo "$defined")); do
  echo "check_labels: label '$label' is defined but not in README.md's table of suites" >&2
  status=1
done
exit $status
