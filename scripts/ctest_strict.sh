#!/usr/bin/env bash
# Runs ctest with the arguments given and fails when a test was skipped:
# ctest counts a skipped test as passed, the README's test command never
# does. Each skipped test is named with the reason it gave.
#
# DREVIN_ALLOWED_SKIPS may name a file of extended regular expressions, one
# per line ('#' starts a comment): skipped tests whose names match one are
# listed and counted but do not fail the run.
set -uo pipefail

junit=$(mktemp /tmp/ctest-junit.XXXXXX.xml)
trap 'rm -f "$junit"' EXIT
ctest "$@" --output-junit "$junit"
status=$?

# "name<TAB>reason" for every test that did not run; gtest prints its reason
# on the line after "...: Skipped".
skipped=$(awk '
  /<testcase / {
    notrun = ($0 ~ /status="notrun"/)
    match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
    reason = ""; want = 0; printed = 0
    next
  }
  notrun && want { reason = $0; want = 0 }
  notrun && /: Skipped$/ { want = 1 }
  notrun && /<\/testcase>/ {
    gsub(/^[ \t]+/, "", reason)
    print name "\t" (reason == "" ? "(no reason given)" : reason)
    notrun = 0
  }
' "$junit")

allowed_count=0
refused_count=0
if [ -n "$skipped" ]; then
  patterns=()
  if [ -n "${DREVIN_ALLOWED_SKIPS:-}" ]; then
    while IFS= read -r line; do
      line=${line%%#*}
      line=$(sed 's/[[:space:]]*$//' <<<"$line")
      [ -n "$line" ] && patterns+=("$line")
    done <"$DREVIN_ALLOWED_SKIPS"
  fi
  while IFS=$'\t' read -r name reason; do
    allowed=0
    for p in "${patterns[@]}"; do
      if [[ $name =~ $p ]]; then allowed=1; break; fi
    done
    if [ $allowed -eq 1 ]; then
      allowed_count=$((allowed_count + 1))
      echo "skipped (listed): $name: $reason"
    else
      refused_count=$((refused_count + 1))
      echo "SKIPPED: $name: $reason" >&2
    fi
  done <<<"$skipped"
fi
if [ $((allowed_count + refused_count)) -gt 0 ]; then
  echo "skipped: $allowed_count listed, $refused_count not listed"
fi
if [ $refused_count -gt 0 ]; then
  echo "ctest_strict: $refused_count test(s) skipped; a skipped test is not a pass" >&2
  [ $status -ne 0 ] || status=1
fi
exit $status
