#!/usr/bin/env bash
# Checks the project's SELinux policy (lights_module/sepolicy/,
# sync_tool/sepolicy/) and ueventd file (lights_module/ueventd.drevin.rc)
# against the built module:
#  - the paths: read from the built lights.drevin.so's exported *_FILE
#    constants (loaded with Debian's python3 ctypes), never from a list of
#    our own; those under /sys/class/leds are the ones it writes, the others
#    the ones it reads;
#  - the platform stand-ins (platform/sepolicy/) compile alone, and with the
#    project's policy, as whole policies (m4, checkpolicy);
#  - each path is followed as the kernel resolves it on the example board
#    (platform/example_board_sysfs: its class links and their nodes), each
#    folder, link and file labelled as sysfs labels it (a node by its path
#    under /sys/devices, a link as sysfs itself): the LED attributes the
#    module writes are the platform's sysfs_leds, by lines for exactly their
#    nodes, and the light service's domain may reach and write them; the
#    battery status it may reach and read, not write;
#  - tarnel may log, and has no capability permission at all (sync(2) needs
#    none, and SELinux does not mediate it) and nothing on those files;
#  - no rule repeats what the platform's rules already grant;
#  - everything the project's policy adds to the stand-ins (types and their
#    attributes, roles, allow rules with attributes expanded, transitions,
#    genfscon lines) is exactly the set that scripts/sepolicy_rules.py
#    keeps, nothing more (that file makes the policy queries);
#  - the file_contexts hold only the line for tarnel's executable, on
#    /vendor or /system/vendor, with valid contexts of that policy, and init
#    gets tarnel's domain from that label (tarnel.rc: no seclabel);
#  - the ueventd file has one line for each attribute the module writes and
#    none for anything else.
#
# Installs what it needs (idempotent; says what it installs; root for that)
# and builds the module (cmake --preset default, the lights_module target).
# One line per check; exits non-zero with one sentence on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/sepolicy_compile.sh

b=build/sepolicy
module=build/default/out/lights.drevin.so
ueventd=lights_module/ueventd.drevin.rc
rc=sync_tool/tarnel.rc
layout=platform/example_board_sysfs
policy_dirs=(lights_module/sepolicy sync_tool/sepolicy)

started=$SECONDS
say() { printf 'sepolicy: %s\n' "$*"; }
fail() { printf 'sepolicy: FAIL: %s\n' "$*" >&2; exit 1; }
# Any other command that fails still ends the stage with a sentence.
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR


# --- What the checks need ----------------------------------------------------
packages=(
  checkpolicy m4            # the policy compiled as a whole
  setools                   # its python library (and sesearch, seinfo, sediff to look by hand)
  policycoreutils           # setfiles -c: file_contexts against the compiled policy
  python3 binutils          # ctypes: the module's path constants; nm -D: their names
)
# With the host build's: cmake --preset default configures every target.
ensure_packages "${packages[@]}" "${host_packages[@]}" || fail "the packages above are missing."

if [ ! -f build/default/CMakeCache.txt ]; then
  cmake --preset default >/dev/null || fail "cmake --preset default failed"
fi
cmake --build --preset default --target lights_module -j2 >/dev/null ||
  fail "the build of the module (target lights_module) failed"

rm -rf "$b"
mkdir -p "$b"

# --- The module's paths, from the built module --------------------------------
# NAME PATH per line: each exported constant is a pointer to its path.
/usr/bin/python3 scripts/module_paths.py "$module" >"$b/paths" || fail "no paths read from $module"
written=$(awk '$2 ~ "^/sys/class/leds/"' "$b/paths")
read_only=$(awk '$2 !~ "^/sys/class/leds/"' "$b/paths")
[ -n "$written" ] || fail "$module exports no path under /sys/class/leds"
say "$module: $(wc -l <<<"$written") attributes written under /sys/class/leds ($(awk '{ print $1 }' <<<"$written" | paste -sd ' ')), $(grep -c . <<<"$read_only") read ($(awk '{ print $1 }' <<<"$read_only" | paste -sd ' '))"

# --- The stand-ins alone, and with the project's policy ------------------------
te=() genfs=() fcs=()
for dir in "${policy_dirs[@]}"; do
  for f in "$dir"/*; do
    case ${f##*/} in
      *.te) te+=("$f") ;;
      genfs_contexts) genfs+=("$f") ;;
      file_contexts) fcs+=("$f") ;;
      *) fail "$f is a policy file this check does not compile" ;;
    esac
  done
done
compile_policy "$b/platform" -- -- -- ||
  { cat "$b/platform.log" >&2; fail "the platform stand-ins alone do not compile (checkpolicy, above)."; }
compile_policy "$b/with-project" -- "${te[@]}" -- -- "${genfs[@]}" ||
  { cat "$b/with-project.log" >&2; fail "the project's policy does not compile with the platform stand-ins (checkpolicy, above)."; }
say "compiled with checkpolicy: the platform stand-ins alone, and with $(echo "${te[@]}" "${genfs[@]}")"

# --- The compiled policies compared --------------------------------------------
/usr/bin/python3 scripts/sepolicy_rules.py "$b/platform.bin" "$b/with-project.bin" "$b/paths" \
  "$layout" "$rc" "${fcs[@]}" || exit 1

# --- file_contexts: valid contexts of the compiled policy -----------------------
for fc in "${fcs[@]}"; do
  setfiles -c "$b/with-project.bin" "$fc" >"$b/setfiles.log" 2>&1 ||
    fail "$fc holds a context the compiled policy does not define: $(grep -m1 'invalid context' "$b/setfiles.log")"
done
say "file_contexts valid against the compiled policy (setfiles -c): ${fcs[*]}"

# --- ueventd: one line per attribute written, nothing else ---------------------
# Each line as ueventd takes it: /sys/class/leds/NAME ATTRIBUTE MODE USER GROUP.
expected_lines=$(while read -r _ path; do
  echo "${path%/*} ${path##*/} 0664 system system"
done <<<"$written" | sort)
actual_lines=$(sed 's/#.*//' "$ueventd" | awk 'NF { $1 = $1; print }' | sort)
missing=$(comm -23 <(echo "$expected_lines") <(echo "$actual_lines"))
extra=$(comm -13 <(echo "$expected_lines") <(echo "$actual_lines"))
[ -z "$missing" ] || fail "$ueventd lacks the line \"$(head -n1 <<<"$missing")\" for an attribute the module writes."
[ -z "$extra" ] || fail "$ueventd has the line \"$(head -n1 <<<"$extra")\", which is not one per attribute the module writes."
say "$ueventd: one line \"0664 system system\" for each of the $(wc -l <<<"$written") attributes the module writes, nothing else"

say "passed in $((SECONDS - started)) s"
