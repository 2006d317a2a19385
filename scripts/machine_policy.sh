#!/usr/bin/env bash
# The SELinux policy the kernel stage's machine enforces, from three parts:
#  - the platform stand-ins (platform/sepolicy/) and the project's policy
#    (lights_module/sepolicy/, sync_tool/sepolicy/);
#  - the project's genfscon lines for the board stand-in's nodes
#    (platform/board/board_sysfs) in place of the example board's, made as a
#    board makes its own: each line's example node replaced by the node the
#    same class link leads to on this board;
#  - the machine's own rules, files and file systems
#    (tests/machine/sepolicy/), for its init and test runner and for running
#    the domains under test there.
# The project's policy with the board's lines gets the sepolicy stage's
# check of the example board's lines (scripts/sepolicy_rules.py, with this
# board's layout).
#
# The stand-ins declare only the kernel's classes that the project's rules
# are about; the policy tells the kernel to allow the classes it does not
# declare (checkpolicy -U allow), so that enforcement is on exactly those.
#
# Usage: scripts/machine_policy.sh OUT   (writes OUT/policy.bin)
# Exits 0 with the policy; 1 when it cannot be built; 3 when it was built
# but the check of the board's lines failed (the stage still boots it, so
# that the kernel's own denials show what the check found).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/sepolicy_compile.sh

out=${1:?usage: scripts/machine_policy.sh OUT}
say() { printf 'machine policy: %s\n' "$*"; }
fail() { printf 'machine policy: FAIL: %s\n' "$*" >&2; exit 1; }
ensure_packages checkpolicy m4 setools policycoreutils python3 binutils "${host_packages[@]}" >/dev/null ||
  fail "the packages above are missing"
rm -rf "$out"
mkdir -p "$out"

# The module's paths, from the host's build of it (ctypes loads it).
[ -f build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default --target lights_module -j2 >/dev/null || fail "the module did not build"
/usr/bin/python3 scripts/module_paths.py build/default/out/lights.drevin.so >"$out/paths"

# The board's genfscon lines.
/usr/bin/python3 - platform/example_board_sysfs platform/board/board_sysfs lights_module/sepolicy/genfs_contexts \
  >"$out/genfs_board" <<'EOF' || fail "the project's genfs_contexts names a node of no class link"
import sys
def layout(path):
    return dict(l.split() for l in open(path) if l.split("#", 1)[0].strip())
example, board = layout(sys.argv[1]), layout(sys.argv[2])
for line in open(sys.argv[3]):
    words = line.split()
    if len(words) != 4 or words[0] != "genfscon":
        print(line, end="")
        continue
    for link, node in example.items():
        node = node[len("/sys"):]
        if words[2] == node or words[2].startswith(node + "/"):
            words[2] = board[link][len("/sys"):] + words[2][len(node):]
            print(" ".join(words))
            break
    else:
        sys.exit(f"genfs_contexts: {words[2]} lies under no node of the example board")
EOF

te=(lights_module/sepolicy/*.te sync_tool/sepolicy/*.te)
m=tests/machine/sepolicy
compile_policy "$out/platform" -- -- -- || { cat "$out/platform.log" >&2; fail "the stand-ins do not compile"; }
compile_policy "$out/board" -- "${te[@]}" -- -- "$out/genfs_board" ||
  { cat "$out/board.log" >&2; fail "the project's policy with the board's lines does not compile"; }
compile_policy "$out/policy" -U allow -- "${te[@]}" "$m/machine.te" -- "$m/fs_use" -- \
  "$out/genfs_board" "$m/genfs_contexts" ||
  { cat "$out/policy.log" >&2; fail "the machine's policy does not compile"; }
say "compiled: the stand-ins, the project's policy with $(grep -c genfscon "$out/genfs_board") genfscon lines for the board, the machine's rules"

if ! /usr/bin/python3 scripts/sepolicy_rules.py "$out/platform.bin" "$out/board.bin" "$out/paths" \
  platform/board/board_sysfs sync_tool/tarnel.rc sync_tool/sepolicy/file_contexts >"$out/check.log" 2>&1; then
  sed 's/^/machine policy: /' "$out/check.log" >&2
  exit 3
fi
say "the board's lines pass the example board's check ($(grep -c . "$out/check.log") checks)"
