#!/usr/bin/env bash
# Runs ctest with the arguments given and fails when a test was skipped:
# ctest counts a skipped test as passed, the README's test command never
# does. Each skipped test is named with the reason it gave, and a last line
# counts the tests run, passed, failed and skipped.
#
# DREVIN_ALLOWED_SKIPS may name a file of test names, one per line, as ctest
# shows them: those may skip (the handset build's tests that cannot run under
# emulation); they are listed and counted but do not fail the run.
#
# A run that finds no test fails. DREVIN_EXPECTED_TESTS may name a file of
# the test names the run must be made of, one per line (# starts a comment):
# a test missing from the run, or one the file does not list, fails it.
set -uo pipefail

junit=$(mktemp /tmp/ctest-junit.XXXXXX.xml)
trap 'rm -f "$junit"' EXIT
ctest "$@" --no-tests=error --output-junit "$junit"
status=$?

# "name<TAB>reason" for every test that did not run; gtest prints its reason
# after "...: Skipped", up to its "[  SKIPPED ]" line.
not_run=$(awk '
  function unescape(t) {
    gsub(/&lt;/, "<", t); gsub(/&gt;/, ">", t); gsub(/&quot;/, "\"", t); gsub(/&amp;/, "\\&", t)
    return t
  }
  /<testcase / {
    match($0, /name="[^"]*"/); name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
    skipped = $0 ~ /status="(notrun|disabled)"/; reason = ""; in_reason = 0
    next
  }
  skipped && /: Skipped$/ { in_reason = 1; next }
  skipped && in_reason && /^\[  SKIPPED \]/ { in_reason = 0 }
  skipped && in_reason { gsub(/^[ \t]+/, ""); reason = reason (reason == "" ? "" : " ") unescape($0) }
  /<\/testcase>/ && skipped { print name "\t" (reason != "" ? reason : "(no reason given)"); skipped = 0 }
' "$junit")

listed=0
unlisted=0
while IFS=$'\t' read -r name reason; do
  [ -n "$name" ] || continue
  if [ -n "${DREVIN_ALLOWED_SKIPS:-}" ] && grep -qxF -- "$name" "$DREVIN_ALLOWED_SKIPS"; then
    listed=$((listed + 1))
    echo "skipped (listed): $name: $reason"
  else
    unlisted=$((unlisted + 1))
    echo "SKIPPED: $name: $reason" >&2
  fi
done <<<"$not_run"

if [ -n "${DREVIN_EXPECTED_TESTS:-}" ]; then
  ran=$(sed -n 's/.*<testcase [^>]*name="\([^"]*\)".*/\1/p' "$junit" | sed 's/&amp;/\&/g' | sort)
  if ! diff <(grep -v '^#' "$DREVIN_EXPECTED_TESTS" | grep . | sort) <(echo "$ran") >&2; then
    echo "ctest_strict: the tests run differ from $DREVIN_EXPECTED_TESTS (< listed but not run, > run but not listed)" >&2
    [ $status -ne 0 ] || status=1
  fi
fi

total=$(grep -c '<testcase ' "$junit" || true)
passed=$(grep -c '<testcase .*status="run"' "$junit" || true)
failed=$(grep -c '<testcase .*status="fail"' "$junit" || true)
echo "ctest_strict: $total tests, $passed passed, $failed failed, $((listed + unlisted)) skipped ($listed listed)"
if [ $unlisted -gt 0 ]; then
  echo "ctest_strict: $unlisted test(s) skipped; a skipped test is not a pass" >&2
  [ $status -ne 0 ] || status=1
fi
exit $status
