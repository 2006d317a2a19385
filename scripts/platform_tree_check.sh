#!/usr/bin/env bash
# Checks the platform build files with Debian's tools:
#  - the Android.bp files are formatted as bpfmt formats them;
#  - mini-soong turns them into a Makefile that cross-builds both
#    deliverables for armhf, with the flags the files ask for;
#  - the module built that way exports exactly the names of the CMake-built
#    one, is bound the same way, and needs liblog but no C++ library;
#  - tarnel built that way runs under qemu-arm to its first "sync", logs
#    the SIGTERM init sends at shutdown instead of dying of it, and is still
#    running when a SIGKILL ends it.
#
# mini-soong knows a small part of what Soong does; each gap is closed here,
# never in the Android.bp files. Installs what it needs (idempotent; says
# what it installs); needs root for that. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

triplet=arm-linux-gnueabihf
bps=(lights_module/Android.bp sync_tool/Android.bp)
b=build/platform-tree
android_libdir=/usr/lib/$triplet/android
reference=build/armhf/out/lights.drevin.so

started=$SECONDS
say() { printf 'platform-tree: %s\n' "$*"; }
fail() { printf 'platform-tree: FAIL: %s\n' "$*" >&2; exit 1; }
# Any other command that fails still ends the stage with a sentence.
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR

# --- What the checks need ----------------------------------------------------
tree_packages=(
  blueprint-tools mini-soong       # bpfmt; Android.bp to Makefile
  dpkg-dev make                    # mini-soong asks dpkg-architecture; its Makefile reads dpkg's build flags
)
# The armhf preset's packages: the cross toolchain and qemu-arm for the tree
# build and tarnel's run, and the CMake-built module to compare with (its
# configure looks for every armhf library the preset uses).
ensure_packages "${tree_packages[@]}" "${armhf_packages[@]}" || fail "the packages above are missing."

# --- (a) Formatted as bpfmt formats them --------------------------------------
# bpfmt -l exits 0 whether or not it lists anything.
unformatted=$(bpfmt -l "${bps[@]}")
[ -z "$unformatted" ] || fail "not as bpfmt formats them (bpfmt -w fixes it): $(echo $unformatted)"
say "bpfmt: ${#bps[@]} files as bpfmt formats them"

# --- (b) Android.bp to Makefile to armhf binaries ----------------------------
# The build folder mirrors the tree (the module folders by their own names),
# so that the paths mini-soong writes hold where make runs.
rm -rf "$b"
mkdir -p "$b"
for bp in "${bps[@]}"; do ln -s "$PWD/${bp%/*}" "$b/${bp%/*}"; done
export DEB_HOST_ARCH=armhf DEB_HOST_MULTIARCH=$triplet
(cd "$b" && mini-soong '*/Android.bp' soong.mk)

# Every module's properties as "name property value" lines, read by
# mini-soong's own parser (Debian's python, where mini-soong lives).
props=$(cd "$b" && /usr/bin/python3 -c '
import sys
from mini_soong.parser import soong
for path in sys.argv[1:]:
    for m in soong.parseFile(path, parseAll=True):
        a = m.arguments
        print(a["name"], "type", m.name)
        print(a["name"], "dir", path.rsplit("/", 1)[0])
        for key, value in a.items():
            for v in value if isinstance(value, list) else [value]:
                print(a["name"], key, str(v).lower() if isinstance(v, bool) else v)
' "${bps[@]}")
bp() { awk -v m="$1" -v p="$2" '$1 == m && $2 == p { print $3 }' <<<"$props"; }
modules=$(awk '$2 == "type" { print $1 }' <<<"$props")

# The headers each library ships in a platform tree, and where its stand-in
# here takes them from: a module that names the library sees exactly these,
# copied into a folder of the library's own, and nothing else of ours.
declare -A shipped_headers=(
  [libhardware_headers]="platform/include: hardware/hardware.h hardware/lights.h"
  [liblog]="/usr/include/android: android/log.h"
)
mkdir -p "$b/no-system-headers"
for lib in "${!shipped_headers[@]}"; do
  from=${shipped_headers[$lib]%%:*}
  for h in ${shipped_headers[$lib]#*:}; do
    install -D -m644 "$from/$h" "$b/headers/$lib/$h"
  done
  # Each header brings what it includes: it compiles with its folder alone.
  for h in ${shipped_headers[$lib]#*:}; do
    echo "#include <$h>" | $triplet-g++ -isysroot "$b/no-system-headers" -I"$b/headers/$lib" \
      -std=c++17 -fsyntax-only -x c++ - || fail "$lib's $h does not compile with its own folder alone"
  done
done
libraries_of() { for p in header_libs shared_libs static_libs whole_static_libs; do bp "$1" $p; done; }

# What mini-soong leaves out or gets wrong, one line each, read by make
# after its Makefile.
{
  for m in $modules; do
    dir=$(bp "$m" dir)
    # A cc_binary comes out with no sources, flags or libraries: take those
    # it writes for the same module read as a library.
    if [ "$(bp "$m" type)" = cc_binary ]; then
      mkdir -p "$b/as-library/$dir"
      sed 's/^cc_binary {$/cc_library_static {/' "$dir/Android.bp" >"$b/as-library/$dir/Android.bp"
      vars=$(cd "$b/as-library" && mini-soong "$dir/Android.bp")
      grep -E "^${m}_(SRCS|CFLAGS|CXXFLAGS|LDFLAGS|LDLIBS) " <<<"$vars" ||
        fail "mini-soong wrote no variables for $m read as a library"
    fi
    # cpp_std is ignored and -std=c++11 forced; a later -std= wins.
    echo "${m}_CXXFLAGS += -std=$(bp "$m" cpp_std)"
    # -Werror is dropped from cflags.
    if bp "$m" cflags | grep -qx -- -Werror; then echo "${m}_CFLAGS += -Werror"; fi
    # Debian's cross compiler also searches the build machine's /usr/include,
    # which no platform toolchain does: only the C and C++ libraries' own.
    echo "${m}_CFLAGS += -isysroot $PWD/$b/no-system-headers"
    # include_dirs (from the tree's root) is ignored.
    for d in $(bp "$m" include_dirs); do echo "${m}_CFLAGS += -I$d"; done
    # A library's headers: for the libraries it links it refers to
    # $(<library>_INCLUDES) without setting it, and header_libs it ignores.
    for lib in $(libraries_of "$m"); do
      [ -n "${shipped_headers[$lib]:-}" ] || fail "$m names $lib, whose headers have no stand-in here"
      echo "${lib}_INCLUDES = -I$PWD/$b/headers/$lib"
    done
    for lib in $(bp "$m" header_libs); do echo "${m}_CFLAGS += \$(${lib}_INCLUDES)"; done
    # version_script is ignored.
    for v in $(bp "$m" version_script); do echo "${m}_LDFLAGS += -Wl,--version-script,$dir/$v"; done
    # A shared library gets soname <name>.so.0; the platform's is <name>.so
    # (the last -soname wins; LDLIBS is the only variable after it).
    if [ "$(bp "$m" type)" = cc_library_shared ]; then echo "${m}_LDLIBS += -Wl,-soname,$m.so"; fi
  done
} >"$b/quirks.mk"

# The recipes compile and link with $(CC) and add -lstdc++ themselves: the C
# driver adds nothing more, and mini-soong's --as-needed drops what is unused.
if ! make -C "$b" -f soong.mk -f quirks.mk -j2 CC=$triplet-gcc build >"$b/make.log" 2>&1; then
  tail -n 40 "$b/make.log" >&2
  fail "the mini-soong build failed (whole log: $b/make.log)"
fi

# The compiler saw every flag the CMake build gives the same target (the
# project's warnings as errors, hidden visibility, the target's own compile
# and link options, files named as Soong passes them) and, last, the
# CMake build's C++ standard: mini-soong drops or overrides some of these,
# so they are checked on the line it ran, not in the Android.bp.
declare -A cmake_target=([lights.drevin]=lights_module [tarnel]=tarnel)
cmake_flags() {  # folder, target
  grep -o -- '-W[[:alnum:]=-]*' cmake/ProjectWarnings.cmake
  if grep -q 'CXX_VISIBILITY_PRESET hidden' "$1/CMakeLists.txt"; then echo -fvisibility=hidden; fi
  if grep -q 'VISIBILITY_INLINES_HIDDEN ON' "$1/CMakeLists.txt"; then echo -fvisibility-inlines-hidden; fi
  sed -n "/^target_\(compile\|link\)_options($2 /,/)/p" "$1/CMakeLists.txt" |
    { grep -o -- '\(-[fW]\|LINKER:\)[^ )"]*' || true; } |
    sed -e 's/^LINKER:/-Wl,/' \
      -e "s|^\(-Wl,--[a-z-]*\)=\${CMAKE_CURRENT_SOURCE_DIR}/|\1,$1/|"
}
cxx_std=-std=c++$(sed -n 's/^set(CMAKE_CXX_STANDARD \([0-9]*\))$/\1/p' CMakeLists.txt)
[ "$cxx_std" != -std=c++ ] || fail "no CMAKE_CXX_STANDARD in CMakeLists.txt"
checked=()
for m in $modules; do
  line=$(grep -E "^$triplet-gcc .* -o $m(\.so\.[0-9.]+)? " "$b/make.log") ||
    fail "$m: no compiler line in $b/make.log"
  words=$(tr ' ' '\n' <<<"$line")
  flags=$(cmake_flags "$(bp "$m" dir)" "${cmake_target[$m]}" | sort -u)
  for f in $flags; do
    grep -qx -- "$f" <<<"$words" || fail "$m is built without $f, which the CMake build uses"
  done
  std=$(grep -- '^-std=' <<<"$words" | tail -n 1)
  [ "$std" = "$cxx_std" ] || fail "$m is compiled with $std, not $cxx_std"
  checked+=("$m: $(wc -w <<<"$flags") flags and $cxx_std")
done
say "built for armhf; on each compiler line the CMake build's flags and standard: $(printf '%s; ' "${checked[@]}")"

# The compiler saw no folder of headers that the Android.bp files do not
# name: only the module's local_include_dirs and export_include_dirs, its
# include_dirs, and the folders of the libraries it names.
for m in $modules; do
  dir=$(bp "$m" dir)
  allowed=$( { for d in $(bp "$m" local_include_dirs) $(bp "$m" export_include_dirs); do echo "$dir/$d"; done
               bp "$m" include_dirs
               for lib in $(libraries_of "$m"); do echo "$PWD/$b/headers/$lib"; done; } | sort -u)
  line=$(grep -E "^$triplet-gcc .* -o $m(\.so\.[0-9.]+)? " "$b/make.log")
  seen=$(tr ' ' '\n' <<<"$line" | sed -n 's/^-I\(.\+\)$/\1/p' | sort -u)
  stray=$(comm -23 <(echo "$seen") <(echo "$allowed"))
  [ -z "$stray" ] || fail "$m is compiled with header folders its Android.bp does not name: $(echo $stray)"
  for w in -isystem -iquote -idirafter -include --sysroot; do
    ! grep -qw -- "$w" <<<"$line" || fail "$m is compiled with $w, which its Android.bp does not ask for"
  done
  seen_count=$(grep -c . <<<"$seen" || true)
  say "$m: header folders $seen_count, each named by its Android.bp ($(for lib in $(libraries_of "$m"); do printf '%s ' "$lib"; done | sed 's/ $//'))"
done

# relative_install_path, vendor and init_rc are ignored: lay the outputs out
# as the partition holds them, under the platform's file names (the module's
# file is plain <name>.so, not mini-soong's <name>.so.0.0.0 and its links).
for m in $modules; do
  part=system
  [ "$(bp "$m" vendor)" != true ] || part=vendor
  case $(bp "$m" type) in
    cc_library_shared)
      install -D -m644 "$b/$m".so.*.*.* "$b/$part/lib/$(bp "$m" relative_install_path)/$m.so" ;;
    cc_binary)
      install -D -m755 "$b/$m" "$b/$part/bin/$m" ;;
  esac
  for rc in $(bp "$m" init_rc); do
    [ -f "$(bp "$m" dir)/$rc" ] || fail "$m's init_rc names $rc, which is not in $(bp "$m" dir)/"
    install -D -m644 "$(bp "$m" dir)/$rc" "$b/$part/etc/init/$rc"
  done
done
module=$b/vendor/lib/hw/lights.drevin.so
tarnel=$b/vendor/bin/tarnel
[ -f "$module" ] || fail "no $module: the module's Android.bp lost its partition or hw folder"
[ -f "$tarnel" ] || fail "no $tarnel: tarnel's Android.bp lost its partition"
[ -f "$b/vendor/etc/init/tarnel.rc" ] || fail "tarnel's Android.bp names no init script"
say "laid out: $(cd "$b" && find vendor -type f | sort | tr '\n' ' ')"

# --- (c) The same module as the CMake build's ----------------------------------
if [ ! -f build/armhf/CMakeCache.txt ]; then
  cmake --preset armhf >/dev/null || fail "cmake --preset armhf failed"
fi
cmake --build --preset armhf --target lights_module -j2 >/dev/null ||
  fail "the CMake armhf build of the module failed"
names() { $triplet-nm -D --defined-only "$1" | awk '{ print $NF }' | sort; }
if ! diff <(names "$reference") <(names "$module") >&2; then
  fail "the module's exported names differ from the CMake build's (< CMake, > mini-soong)"
fi
say "exports: the same $(names "$module" | wc -l) names as $reference"

# Bound as the CMake module is: its soname, never unloaded, bound at load.
binding() { $triplet-readelf -d "$1" | grep -E '\((SONAME|FLAGS|FLAGS_1)\)' | sed 's/^ *0x[0-9a-f]* *//'; }
if ! diff <(binding "$reference") <(binding "$module") >&2; then
  fail "the module's soname or binding flags differ from the CMake build's (< CMake, > mini-soong)"
fi
$triplet-readelf -lW "$module" | grep -q GNU_RELRO || fail "the module has no read-only-after-relocation segment"
say "binding: $(binding "$module" | tr -s ' ' | paste -sd ';'); GNU_RELRO"

needed=$($triplet-readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -q '^liblog\.so' <<<"$needed" || fail "the module does not need liblog"
! grep -Eq '^lib(std)?c\+\+' <<<"$needed" || fail "the module needs a C++ library: $(echo $needed)"
say "needs: $(echo $needed)"

# The handler is the one name the program exports.
if ! diff <(echo signal_ignore) <(names "$tarnel") >&2; then
  fail "tarnel exports more or other than signal_ignore (< expected, > tarnel)"
fi
say "tarnel exports: $(names "$tarnel" | paste -sd ' ')"

# --- tarnel runs on ARM ----------------------------------------------------------
# Nothing records a run path (the platform's liblog is in a system folder);
# here liblog is in its own folder, named for the one run. -L: the cross
# toolchain's C library, the one tarnel was linked against.
log=$b/tarnel.log
qemu-arm -L /usr/$triplet -E LD_LIBRARY_PATH=$android_libdir "$tarnel" 2>"$log" &
pid=$!
trap 'kill -KILL $pid 2>/dev/null || true' EXIT
# Waits up to 10 s for the $1-th log line that ends in $2.
await() {
  local i
  for i in $(seq 100); do
    [ "$(grep -c -- " $2\$" "$log")" -lt "$1" ] || return 0
    kill -0 $pid 2>/dev/null || fail "tarnel ended before its log said \"$2\": $(cat "$log")"
    sleep 0.1
  done
  fail "no \"$2\" from tarnel in 10 s: $(cat "$log")"
}
await 1 sync
# What init sends first at shutdown: logged, and the loop goes on.
kill -TERM $pid
await 1 'received signal 15'
syncs=$(grep -c ' sync$' "$log")
await $((syncs + 1)) sync
kill -KILL $pid
status=0
wait $pid 2>/dev/null || status=$?
trap - EXIT
[ $status -eq 137 ] || fail "tarnel ended with status $status, not by the SIGKILL"
say "tarnel under qemu-arm: \"$(grep -m1 ' sync$' "$log")\", SIGTERM logged, ended by SIGKILL"

say "passed in $((SECONDS - started)) s"
