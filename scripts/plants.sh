#!/usr/bin/env bash
# Runs every kept plant (tests/plants/*.patch): each is a small fault, with
# the suite that must fail on it. Each patch is applied in a scratch copy of
# the last commit, the copy's build of the patch's preset is brought up to
# date (so only what the patch changed is rebuilt), the suite runs, and the
# patch is taken back out. A plant is caught when the suite failed and its
# output holds the patch's `expect:` text; a suite that passes, or fails for
# another reason, missed it. A table of caught and missed closes the run.
#
# Not part of scripts/test.sh: one run takes minutes per plant, and a first
# run builds each preset in the copy from nothing.
#
# Patch header, before the first "diff --git" line:
#   # plant: one sentence on the fault
#   # suite: the command, run from the copy's root, that must fail
#   # preset: default|asan|tsan|fuzz|armhf (the build the suite runs in)
#   # expect: a fixed text the failing run's output must contain
#
# Usage: scripts/plants.sh [NAME...]   (names of patches without .patch;
#        default: every plant)
# DREVIN_PLANTS_DIR: the scratch copy (default /tmp/drevin-plants/<tree>);
# it is kept between runs, so that its build folders stay warm.
# DREVIN_PLANTS_PRESET: run each selected plant's ctest suite in that build
# instead (asan, tsan, armhf): a plant whose suite is not a `ctest --preset`
# line is refused, rather than run where it was not meant to.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
plants=tests/plants
scratch=${DREVIN_PLANTS_DIR:-/tmp/drevin-plants/$(basename "$root")}
copy=$scratch/tree
logs=$scratch/logs

header() { sed -n "s/^# $1: //p;/^diff --git/q" "$2" | head -1; }

selected=()
if [ $# -gt 0 ]; then
  for name in "$@"; do selected+=("$plants/$name.patch"); done
else
  selected=("$plants"/*.patch)
fi
for patch in "${selected[@]}"; do
  [ -f "$patch" ] || { echo "plants: no $patch" >&2; exit 2; }
  for field in plant suite preset expect; do
    [ -n "$(header "$field" "$patch")" ] || { echo "plants: $patch has no '# $field:' line" >&2; exit 2; }
  done
done

# The copy holds the last commit (the patches are read from the work tree,
# so that a new one can be tried before it is committed). A file is copied
# only when its content differs, and then gets a new time, so make rebuilds
# it, also where a plant's change was just taken out; an unchanged file
# keeps its time and is not rebuilt.
sync_copy() {
  mkdir -p "$copy" "$logs"
  local head list
  head=$(mktemp -d)
  list=$(mktemp)
  git archive HEAD | tar -x -C "$head"
  (cd "$head" && find . -type f | sed 's|^\./||' | sort) >"$list"
  while read -r f; do
    if ! cmp -s "$head/$f" "$copy/$f"; then
      mkdir -p "$copy/$(dirname "$f")"
      cp -p "$head/$f" "$copy/$f"
      touch "$copy/$f"
    fi
  done <"$list"
  # Files gone from the commit go from the copy too; build folders stay.
  (cd "$copy" && find . -path ./build -prune -o -type f -print | sed 's|^\./||' | sort) |
    comm -13 "$list" - | while read -r f; do rm -f "$copy/$f"; done
  rm -rf "$head" "$list"
}

echo "plants: scratch copy $copy of $(git rev-parse --short HEAD)"
sync_copy

results=()
caught=0
missed=0
for patch in "${selected[@]}"; do
  name=$(basename "$patch" .patch)
  suite=$(header suite "$patch")
  preset=$(header preset "$patch")
  if [ -n "${DREVIN_PLANTS_PRESET:-}" ]; then
    case $suite in
      "ctest --preset $preset "*) suite="ctest --preset $DREVIN_PLANTS_PRESET ${suite#"ctest --preset $preset "}" ;;
      *) echo "plants: $name's suite is not a ctest preset's, so DREVIN_PLANTS_PRESET cannot move it" >&2; exit 2 ;;
    esac
    preset=$DREVIN_PLANTS_PRESET
  fi
  expect=$(header expect "$patch")
  log=$logs/$name-$(date +%Y%m%d-%H%M%S).log  # one per run: a fuzz plant's runs differ
  started=$SECONDS
  echo
  echo "=== $name ($preset): $(header plant "$patch")"
  echo "    suite: $suite"
  if ! (cd "$copy" && git apply --check "$root/$patch") >"$log" 2>&1; then
    result="MISSED: patch does not apply"
  else
    (cd "$copy" && git apply "$root/$patch")
    if ! (cd "$copy" && cmake --preset "$preset" && cmake --build --preset "$preset" -j2) >>"$log" 2>&1; then
      result="MISSED: the plant does not build"
    else
      echo "--- suite output" >>"$log"
      (cd "$copy" && bash -c "$suite") >>"$log" 2>&1
      rc=$?
      if [ $rc -eq 0 ]; then
        result="MISSED: the suite passed"
      # grep -c reads to the end: -q would stop early, and the pipe would
      # fail on sed's broken pipe.
      elif [ "$(sed '1,/^--- suite output$/d' "$log" | grep -cF -- "$expect")" -gt 0 ]; then
        result="caught"
      else
        result="MISSED: failed (exit $rc) without '$expect'"
      fi
    fi
    (cd "$copy" && git apply -R "$root/$patch")
  fi
  [ "$result" = caught ] && caught=$((caught + 1)) || missed=$((missed + 1))
  line=$(printf '%-40s %-7s %5d s  %s' "$name" "$preset" $((SECONDS - started)) "$result")
  echo "    $line (log: $log)"
  if [ "$result" = caught ]; then
    # The failure message around the first line that holds the text.
    sed '1,/^--- suite output$/d' "$log" | grep -F -m1 -B4 -- "$expect" | sed 's/^/    > /' | cut -c1-220
  fi
  results+=("$line")
done

echo
echo "=== plants"
printf '  %s\n' "${results[@]}"
echo "plants: $caught caught, $missed missed"
[ "$missed" -eq 0 ]
