#!/usr/bin/env bash
# Checks the platform build files with Debian's tools:
#  - the Android.bp files are formatted as bpfmt formats them;
#  - mini-soong turns them into a Makefile that cross-builds both
#    deliverables for armhf, with the flags the files ask for and Soong's
#    own defaults (platform/soong_defaults) in place of Debian's build flags
#    and mini-soong's, linked as Soong links (no --as-needed, Soong's
#    default libraries, the C++ library the stl property names); the same
#    Makefile builds them once more with clang, the platform's compiler,
#    every warning an error;
#  - no compiler line carries a flag that neither an Android.bp, Soong's
#    defaults nor the stand-in toolchain give, and every header either
#    compiler opened (its -MD output) is in a folder an Android.bp names or
#    among the C and C++ libraries' own;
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
defaults=platform/soong_defaults

started=$SECONDS
say() { printf 'platform-tree: %s\n' "$*"; }
fail() { printf 'platform-tree: FAIL: %s\n' "$*" >&2; exit 1; }
# Any other command that fails still ends the stage with a sentence.
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR

# No folder of headers or libraries reaches a compiler but through its
# command line, as in a platform tree.
unset CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH OBJC_INCLUDE_PATH LIBRARY_PATH GCC_EXEC_PREFIX COMPILER_PATH

# --- What the checks need ----------------------------------------------------
tree_packages=(
  blueprint-tools mini-soong       # bpfmt; Android.bp to Makefile
  dpkg-dev make                    # mini-soong asks dpkg-architecture; make runs its Makefile
  clang                            # the platform's compiler, for the second build
)
# The armhf preset's packages: the cross toolchain and qemu-arm for the tree
# build and tarnel's run, the CMake-built module to compare with (its
# configure looks for every armhf library the preset uses), and the headers
# hardware/hardware.h includes.
ensure_packages "${tree_packages[@]}" "${armhf_packages[@]}" || fail "the packages above are missing."

# --- (a) Formatted as bpfmt formats them --------------------------------------
# bpfmt -l exits 0 whether or not it lists anything.
unformatted=$(bpfmt -l "${bps[@]}")
[ -z "$unformatted" ] || fail "not as bpfmt formats them (bpfmt -w fixes it): $(echo $unformatted)"
say "bpfmt: ${#bps[@]} files as bpfmt formats them"

# --- (b) Android.bp to Makefile to armhf binaries ----------------------------
# One build folder per compiler, each mirroring the tree (the module folders
# by their own names), so that the paths mini-soong writes hold where make
# runs: $b for gcc, whose outputs the later checks take, $b/clang for clang.
rm -rf "$b"
mkdir -p "$b/clang"
for bp in "${bps[@]}"; do
  ln -s "$PWD/${bp%/*}" "$b/${bp%/*}"
  ln -s "$PWD/${bp%/*}" "$b/clang/${bp%/*}"
done
export DEB_HOST_ARCH=armhf DEB_HOST_MULTIARCH=$triplet
(cd "$b" && mini-soong '*/Android.bp' soong.mk)
# Its link recipes name a soname of their own (<name>.so.0) and -lstdc++ for
# every module: Soong's soname is in the defaults, and the C++ library is
# the one the module's stl property names (quirks below).
sed -i -e 's/ -Wl,-soname,[^ ]*\.so\.\$([^)]*_somajor)//' -e 's/ -lstdc++ / /' "$b/soong.mk"

# Every module's properties as "name property value" lines, read by
# mini-soong's own parser (Debian's python, where mini-soong lives); those
# nested in a map (arch: { arm: { cflags: [...] } }) by their dotted name
# (arch.arm.cflags). A value keeps its spaces.
props=$(cd "$b" && /usr/bin/python3 -c '
import sys
from mini_soong.parser import soong
def show(name, key, value):
    if isinstance(value, dict):
        for k, v in value.items():
            show(name, key + "." + k, v)
        return
    for v in value if isinstance(value, list) else [value]:
        print(name, key, str(v).lower() if isinstance(v, bool) else v)
for path in sys.argv[1:]:
    for m in soong.parseFile(path, parseAll=True):
        a = m.arguments
        print(a["name"], "type", m.name)
        print(a["name"], "dir", path.rsplit("/", 1)[0])
        for key, value in a.items():
            show(a["name"], key, value)
' "${bps[@]}")
bp() { awk -v m="$1" -v p="$2" '$1 == m && $2 == p { sub(/^[^ ]+ [^ ]+ /, ""); print }' <<<"$props"; }
modules=$(awk '$2 == "type" { print $1 }' <<<"$props")

# Soong's defaults of one kind (platform/soong_defaults): those the same for
# every module, and those of module $2's own ({name}, {dir}, its type, the
# vendor partition).
defaults_of() { awk -v k="$1" '$1 == k { print $2 }' "$defaults"; }
global_defaults() { defaults_of "$1" | { grep -vF '{' || true; }; }
module_defaults() {  # KIND (cflags, cppflags or ldflags), MODULE
  local kind
  case $(bp "$2" type) in
    cc_library_shared) kind=shared ;;
    cc_binary) kind=binary ;;
    *) fail "$2 is a $(bp "$2" type), for which $defaults has no defaults" ;;
  esac
  { defaults_of "$1" | { grep -F '{' || true; }
    defaults_of "$kind-$1"
    if [ "$(bp "$2" vendor)" = true ]; then defaults_of "vendor-$1"; fi
  } | sed -e "s|{name}|$2|g" -e "s|{dir}|$(bp "$2" dir)|g"
}

# --- What Soong itself refuses, before anything is built ----------------------
# Soong checks the flags and paths an Android.bp gives before it builds
# anything, and stops the build on the first it refuses; mini-soong checks
# none of them. Each property is checked as Soong checks it, wherever it is
# set (at the top or in an arch or target map), and a refusal names the
# module, the property, the value and the rule.
refuse() {  # MODULE PROPERTY VALUE RULE
  fail "$1: $2: \"$3\": $4"
}
# build/soong/cc/check.go: CheckBadCompilerFlags, which cc/compiler.go runs on
# cflags, cppflags, conlyflags and asflags; IllegalFlags is the list in
# build/soong/cc/config/global.go (platform/soong_defaults, illegal-flag).
illegal_flags=$(defaults_of illegal-flag)
check_compiler_flag() {  # MODULE PROPERTY FLAG
  local f=$3 words
  case $f in
    -I* | -isystem*) refuse "$1" "$2" "$f" "Bad flag, use local_include_dirs or include_dirs instead (Soong: CheckBadCompilerFlags, cc/check.go)" ;;
    --coverage) refuse "$1" "$2" "$f" "Bad flag, use native_coverage instead (Soong: CheckBadCompilerFlags, cc/check.go)" ;;
    -fwhole-program-vtables) refuse "$1" "$2" "$f" "Bad flag, use whole_program_vtables instead (Soong: CheckBadCompilerFlags, cc/check.go)" ;;
    -Weverything) refuse "$1" "$2" "$f" "-Weverything is not allowed in Android.bp files (Soong: CheckBadCompilerFlags, cc/check.go)" ;;
    -*) ;;
    *) refuse "$1" "$2" "$f" "Flag must start with \`-\` (Soong: CheckBadCompilerFlags, cc/check.go)" ;;
  esac
  if grep -qxF -- "$f" <<<"$illegal_flags"; then
    refuse "$1" "$2" "$f" "Illegal flag: Soong's IllegalFlags (build/soong/cc/config/global.go) refuse it in every Android.bp (CheckBadCompilerFlags, cc/check.go)"
  fi
  read -ra words <<<"$f"
  if [ ${#words[@]} -gt 1 ]; then
    case ${words[0]} in
      -include)
        [ ${#words[@]} -eq 2 ] || refuse "$1" "$2" "$f" "-include only takes one argument (Soong: CheckBadCompilerFlags, cc/check.go)"
        [[ ${words[1]} != /* ]] || refuse "$1" "$2" "$f" "Path must not be an absolute path (Soong: CheckBadCompilerFlags, cc/check.go)"
        [[ ${words[1]} != ../* ]] || refuse "$1" "$2" "$f" "Path must not start with \`../\`; use include_dirs to -include from a different directory (Soong: CheckBadCompilerFlags, cc/check.go)" ;;
      -D*=*) ;;  # -DNAME="value with spaces"
      *) refuse "$1" "$2" "$f" "Bad flag: not an allowed multi-word flag (Soong: CheckBadCompilerFlags, cc/check.go)" ;;
    esac
  fi
}
# build/soong/cc/check.go: CheckBadLinkerFlags, which cc/linker.go runs on
# ldflags.
check_linker_flag() {  # MODULE PROPERTY FLAG
  local f=$3 words
  case $f in
    -l*) refuse "$1" "$2" "$f" "Bad flag, use shared_libs instead (Soong: CheckBadLinkerFlags, cc/check.go)" ;;
    -L*) refuse "$1" "$2" "$f" "Bad flag: not allowed (Soong: CheckBadLinkerFlags, cc/check.go)" ;;
    -Wl,--version-script*) refuse "$1" "$2" "$f" "Bad flag, use version_script instead (Soong: CheckBadLinkerFlags, cc/check.go)" ;;
    --coverage) refuse "$1" "$2" "$f" "Bad flag, use native_coverage instead (Soong: CheckBadLinkerFlags, cc/check.go)" ;;
    -*) ;;
    *) refuse "$1" "$2" "$f" "Flag must start with \`-\` (Soong: CheckBadLinkerFlags, cc/check.go)" ;;
  esac
  read -ra words <<<"$f"
  if [ ${#words[@]} -gt 1 ] && { [ "${words[0]}" != -z ] || [ ${#words[@]} -gt 2 ]; }; then
    refuse "$1" "$2" "$f" "Bad flag: not an allowed multi-word flag; only -z takes one argument (Soong: CheckBadLinkerFlags, cc/check.go)"
  fi
}
# build/soong/android/paths.go: a module's source paths (PathsForModuleSrc:
# srcs, exclude_srcs, local_include_dirs, export_include_dirs,
# version_script, init_rc) are relative to its folder, and include_dirs
# (PathsForSource) to the tree's root; validatePath refuses a path with a
# "$", and validateSafePath one that, cleaned, is "..", starts with "../" or
# is absolute: "Path is outside directory". A ":module" reference names
# another module's output, not a path.
check_path() {  # MODULE PROPERTY PATH
  local clean
  [[ $3 != :* ]] || return 0
  [[ $3 != *'$'* ]] || refuse "$1" "$2" "$3" "Path contains invalid character(\$) (Soong: validatePath, android/paths.go)"
  clean=$(python3 -c 'import os.path, sys; print(os.path.normpath(sys.argv[1]))' "$3")
  if [ "$clean" = .. ] || [[ $clean == ../* || $clean == /* ]]; then
    refuse "$1" "$2" "$3" "Path is outside directory: $clean (Soong: validateSafePath, android/paths.go; the module's paths stay in its folder, include_dirs in the tree)"
  fi
}
soong_checked=0
for m in $modules; do
  while IFS= read -r line; do
    prop=${line%% *} value=${line#* }
    case ${prop##*.} in
      cflags | cppflags | conlyflags | asflags) check_compiler_flag "$m" "$prop" "$value" ;;
      ldflags) check_linker_flag "$m" "$prop" "$value" ;;
      srcs | exclude_srcs | local_include_dirs | export_include_dirs | include_dirs | version_script | init_rc)
        check_path "$m" "$prop" "$value" ;;
      *) continue ;;
    esac
    soong_checked=$((soong_checked + 1))
  done < <(awk -v m="$m" '$1 == m { sub(/^[^ ]+ /, ""); print }' <<<"$props")
done
say "Soong's own checks: $soong_checked flags and paths of $(wc -w <<<"$modules") modules, none refused"

# The headers each library ships in a platform tree that the modules here
# reach, and where its stand-in here takes them from: a module that names
# the library sees exactly these, copied into a folder of the library's
# own, and nothing else of ours.
declare -A shipped_headers=(
  [libhardware_headers]="platform/include: hardware/hardware.h hardware/lights.h"
  [libcutils_headers]="/usr/include/android: cutils/native_handle.h"
  [libsystem_headers]="/usr/include/android: system/graphics.h system/graphics-base.h system/graphics-base-v1.0.h system/graphics-base-v1.1.h system/graphics-base-v1.2.h system/graphics-sw.h"
  [liblog]="/usr/include/android: android/log.h"
)
# The header libraries a library passes on to the modules that name it, as
# the platform's own Android.bp exports them (hardware/libhardware/Android.bp:
# libhardware_headers exports these two, and others no header here reaches).
declare -A reexported=([libhardware_headers]="libcutils_headers libsystem_headers")
mkdir -p "$b/no-system-headers"
for lib in "${!shipped_headers[@]}"; do
  from=${shipped_headers[$lib]%%:*}
  for h in ${shipped_headers[$lib]#*:}; do
    install -D -m644 "$from/$h" "$b/headers/$lib/$h"
  done
done
# Each header brings what it includes: it compiles with its library's folder
# and those its library passes on alone.
for lib in "${!shipped_headers[@]}"; do
  folders=()
  for l in $lib ${reexported[$lib]:-}; do folders+=("-I$b/headers/$l"); done
  for h in ${shipped_headers[$lib]#*:}; do
    echo "#include <$h>" | $triplet-g++ -isysroot "$b/no-system-headers" "${folders[@]}" \
      -std=c++17 -fsyntax-only -x c++ - || fail "$lib's $h does not compile with its own folder alone"
  done
done
libraries_of() {
  local p lib
  for p in header_libs shared_libs static_libs whole_static_libs; do
    for lib in $(bp "$1" $p); do echo "$lib"; echo "${reexported[$lib]:-}" | tr ' ' '\n'; done
  done | grep . | sort -u || true
}

# What each compiler is given of its own, as a stand-in for the platform's
# toolchain: Debian's cross gcc, and clang for the same target.
declare -A cc=([gcc]="$triplet-gcc" [clang]="clang --target=$triplet")
declare -A toolchain_cflags toolchain_words
# gcc also searches the build machine's /usr/include, which no platform
# toolchain does: only the C and C++ libraries' own folders.
toolchain_cflags[gcc]="-isysroot $PWD/$b/no-system-headers"
# clang is given none by Soong's -nostdlibinc: the cross toolchain's C++ and
# C library folders come as Soong passes the platform's, -isystem.
cxx_headers=/usr/$triplet/include/c++/$($triplet-gcc -dumpversion)
toolchain_cflags[clang]="$(global_defaults clang-cflags | paste -sd ' ') -isystem $cxx_headers -isystem $cxx_headers/$triplet -isystem /usr/$triplet/include"
# gcc warns under -Wpedantic about cutils/native_handle.h's zero-length
# array and system/graphics.h's flexible one, which clang, the platform's
# compiler, is told to accept or accepts: to gcc these are system folders.
gcc_system_libraries="libcutils_headers libsystem_headers"
# Debian's gcc has the linker drop every library nothing uses
# (--as-needed, its built-in default), which Soong does not ask for: taken back.
declare -A toolchain_ldflags=([gcc]="-Wl,--no-as-needed" [clang]="")
header_flags() {  # COMPILER LIBRARY
  if [ "$1" = gcc ] && grep -qw "$2" <<<"$gcc_system_libraries"; then
    echo "-isystem $PWD/$b/headers/$2"
  else
    echo "-I$PWD/$b/headers/$2"
  fi
}
# Soong links with -nostdlib and names its start files and every library
# itself; -nodefaultlibs keeps the driver's start files in place of the
# former. The compiler's own helper library (-lgcc) and unwinder
# (-lgcc_eh: the ARM unwinding tables of -funwind-tables name its
# personality routines) stand in for those Soong links statically into a
# 32-bit ARM module, and are kept out of its exports as those are. Debian's
# liblog is in a folder of its own.
link_flags="-nodefaultlibs -Wl,--exclude-libs,libgcc_eh.a"
runtime_libs="-lgcc_eh -lgcc"
link_words="$link_flags -L$android_libdir $runtime_libs"
# The C++ library of each stl value (build/soong/cc/stl.go): the headers of
# the cross toolchain's stand in for the platform's, its shared and static
# libraries likewise.
stl_flags() {  # MODULE: "CXXFLAGS|LDLIBS"
  local stl
  stl=$(bp "$1" stl)
  [ -n "$stl" ] || stl=$(defaults_of stl)
  case $stl in
    libc++) echo "|-lstdc++" ;;
    libc++_static) echo "|-l:libstdc++.a" ;;
    none) echo "-nostdinc++|" ;;
    *) fail "$1 has stl: \"$stl\", which has no stand-in here" ;;
  esac
}
system_libs() {  # MODULE: its system_shared_libs, or Soong's default ones
  local libs
  libs=$(bp "$1" system_shared_libs)
  [ -n "$libs" ] || libs=$(defaults_of system_shared_libs)
  for l in $libs; do echo "-l${l#lib}"; done
}

# What mini-soong leaves out or gets wrong, one line each, read by make
# after its Makefile; and the defaults that are the module's own.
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
    # cpp_std is ignored and -std=c++11 forced (the latter gone with its
    # CXXFLAGS, below).
    echo "${m}_CXXFLAGS += -std=$(bp "$m" cpp_std)"
    # -Werror is dropped from cflags.
    if bp "$m" cflags | grep -qx -- -Werror; then echo "${m}_CFLAGS += -Werror"; fi
    # include_dirs (from the tree's root) is ignored.
    for d in $(bp "$m" include_dirs); do echo "${m}_CFLAGS += -I$d"; done
    # A library's headers: for the libraries it links it refers to
    # $(<library>_INCLUDES) without setting it (set per compiler), and
    # header_libs it ignores.
    for lib in $(libraries_of "$m"); do
      [ -n "${shipped_headers[$lib]:-}" ] || fail "$m names $lib, whose headers have no stand-in here"
    done
    for lib in $(bp "$m" header_libs); do echo "${m}_CFLAGS += \$(${lib}_INCLUDES)"; done
    # version_script is ignored.
    for v in $(bp "$m" version_script); do echo "${m}_LDFLAGS += -Wl,--version-script,$dir/$v"; done
    # Soong's defaults of the module's own.
    echo "${m}_CFLAGS += $(module_defaults cflags "$m" | paste -sd ' ')"
    echo "${m}_CXXFLAGS += $(module_defaults cppflags "$m" | paste -sd ' ')"
    echo "${m}_LDFLAGS += $(module_defaults ldflags "$m" | paste -sd ' ')"
    # Its C++ library, its system libraries and the compiler's helpers,
    # after the libraries it names.
    stl=$(stl_flags "$m")
    echo "${m}_CXXFLAGS += ${stl%|*}"
    echo "${m}_LDLIBS += ${stl#*|} $(system_libs "$m" | paste -sd ' ') $runtime_libs"
  done
} >"$b/quirks.mk"
for t in gcc clang; do
  for lib in "${!shipped_headers[@]}"; do
    echo "${lib}_INCLUDES = $(for l in $lib ${reexported[$lib]:-}; do header_flags $t "$l"; done | paste -sd ' ')"
  done >"$b/headers-$t.mk"
done

# The flags every module gets, Soong's in place of Debian's build flags
# (CPPFLAGS, CFLAGS, ...) and mini-soong's own (-fcommon, --as-needed,
# -lpthread, ...): a variable set on make's command line wins over every
# assignment of the Makefile.
build() {  # COMPILER FOLDER
  make -C "$2" -f "$PWD/$b/soong.mk" -f "$PWD/$b/quirks.mk" -f "$PWD/$b/headers-$1.mk" -j2 \
    CC="${cc[$1]}" CPPFLAGS= LDLIBS= \
    CFLAGS="$(global_defaults cflags | paste -sd ' ') ${toolchain_cflags[$1]}" \
    CXXFLAGS="$(global_defaults cppflags | paste -sd ' ')" \
    LDFLAGS="$(global_defaults ldflags | paste -sd ' ') $link_flags ${toolchain_ldflags[$1]}" build >"$2/make.log" 2>&1
}
declare -A folder=([gcc]=$b [clang]=$b/clang)
for t in gcc clang; do
  if ! build $t "${folder[$t]}"; then
    # Without the colours Soong's -fdiagnostics-color asks for.
    sed 's/\x1b\[[0-9;]*[mK]//g' "${folder[$t]}/make.log" | grep -m 20 -E 'error|warning' >&2 ||
      tail -n 40 "${folder[$t]}/make.log" >&2
    fail "the mini-soong build with $t failed (whole log: ${folder[$t]}/make.log)"
  fi
done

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
line_of() {  # COMPILER MODULE: the line that built it, without the compiler
  local line
  line=$(grep -E "^${cc[$1]} .* -o $2(\.so\.[0-9.]+)? " "${folder[$1]}/make.log") ||
    fail "$2: no $1 line in ${folder[$1]}/make.log"
  echo "${line#"${cc[$1]} "}"
}
# A line's words, one per line, an option and a value it takes apart as one.
words_of() {
  tr ' ' '\n' <<<"$1" | awk 'pending != "" { print pending " " $0; pending = ""; next }
    /^(-o|-isystem|-isysroot|-I|-iquote|-idirafter|-include|-imacros|-L|-l|-Xlinker|-MF|-MT|-MQ|--sysroot|-x|-target)$/ { pending = $0; next }
    NF { print }'
}
checked=()
for t in gcc clang; do
  for m in $modules; do
    words=$(words_of "$(line_of $t "$m")")
    flags=$(cmake_flags "$(bp "$m" dir)" "${cmake_target[$m]}" | sort -u)
    for f in $flags; do
      grep -qx -- "$f" <<<"$words" || fail "$m is built with $t without $f, which the CMake build uses"
    done
    std=$(grep -- '^-std=' <<<"$words" | tail -n 1)
    [ "$std" = "$cxx_std" ] || fail "$m is compiled with $t with $std, not $cxx_std"
    checked+=("$m with $t: $(wc -w <<<"$flags") flags and $cxx_std")
  done
done
say "built for armhf with gcc and with clang; on each line the CMake build's flags and standard: $(printf '%s; ' "${checked[@]}" | sed 's/; $//')"

# Every word of a line comes from the module's Android.bp, from Soong's
# defaults or from the stand-in toolchain above, and from nothing else:
# not Debian's build flags, not mini-soong's own.
origins() {  # COMPILER MODULE: "ORIGIN WORD" for each word its line may carry
  local t=$1 m=$2 dir s v l d lib
  dir=$(bp "$m" dir)
  { for s in $(bp "$m" srcs); do echo "$dir/$s"; done
    bp "$m" cflags; bp "$m" cppflags; bp "$m" ldflags
    echo "-std=$(bp "$m" cpp_std)"
    for v in $(bp "$m" version_script); do echo "-Wl,--version-script,$dir/$v"; done
    for l in $(bp "$m" shared_libs); do echo "-l${l#lib}"; done
    for d in $(bp "$m" local_include_dirs) $(bp "$m" export_include_dirs); do echo "-I$dir/$d"; done
    for d in $(bp "$m" include_dirs); do echo "-I$d"; done
    for lib in $(libraries_of "$m"); do header_flags "$t" "$lib"; done
  } | sed 's/^/Android.bp /'
  { global_defaults cflags; global_defaults cppflags; global_defaults ldflags
    module_defaults cflags "$m"; module_defaults cppflags "$m"; module_defaults ldflags "$m"
    system_libs "$m"
  } | sed 's/^/soong /'
  { words_of "${toolchain_cflags[$t]} $link_words ${toolchain_ldflags[$t]}"
    stl_flags "$m" | tr '|' '\n' | grep . || true
  } | sed 's/^/toolchain /'
}
for t in gcc clang; do
  for m in $modules; do
    known=$(origins $t "$m")
    words=$(words_of "$(line_of $t "$m")" | grep -Ev "^-o $m(\.so\.[0-9.]+)?$")
    stray=$(grep -vxFf <(cut -d' ' -f2- <<<"$known") <<<"$words" || true)
    [ -z "$stray" ] || fail "$m is built with $t with $(echo $stray | sed 's/ -/, -/g'), which neither its Android.bp, Soong's defaults ($defaults) nor the stand-in toolchain give"
    count() { grep -xFf <(awk -v o="$1" '$1 == o { sub(/^[^ ]* /, ""); print }' <<<"$known") <<<"$words" | sort -u | wc -l; }
    say "$m with $t: every word on its line from its Android.bp ($(count Android.bp)), Soong's defaults ($(count soong)) or the stand-in toolchain ($(count toolchain))"
  done
done

# Every header each compiler opened, from its own -MD output for each
# source, is in the module's folder or a folder its Android.bp names, in the
# folder of a library it names (or one that library passes on), or among
# the C and C++ libraries' and the compiler's own. A relative include of a
# header elsewhere, or one found through a folder given any other way, fails.
declare -A toolchain_folders=(
  [gcc]="/usr/$triplet/include $($triplet-gcc -print-file-name=include)"
  [clang]="/usr/$triplet/include $(clang -print-resource-dir)/include"
)
for t in gcc clang; do
  for m in $modules; do
    dir=$(bp "$m" dir)
    allowed=$(for d in "$dir" $(for d in $(bp "$m" local_include_dirs) $(bp "$m" export_include_dirs); do echo "$dir/$d"; done) \
                $(bp "$m" include_dirs) $(for lib in $(libraries_of "$m"); do echo "$b/headers/$lib"; done) \
                ${toolchain_folders[$t]}; do realpath -m "$d"; done)
    # The line's compile flags alone: no sources, output or link flags.
    compile=$(words_of "$(line_of $t "$m")" |
      grep -Ev -e "^-o " -e '^-(Wl|Wa),' -e '^-[lL]' -e '^-(shared|pie|nodefaultlibs)$' |
      grep -vxFf <(for s in $(bp "$m" srcs); do echo "$dir/$s"; done) | paste -sd ' ')
    [ $t = gcc ] || compile+=" -Qunused-arguments"
    mkdir -p "${folder[$t]}/deps/$m"
    opened=0
    for s in $(bp "$m" srcs); do
      d=$PWD/${folder[$t]}/deps/$m/${s//\//_}.d
      # shellcheck disable=SC2086  # the flags are words
      (cd "${folder[$t]}" && ${cc[$t]} $compile -fsyntax-only -MD -MF "$d" "$dir/$s") ||
        fail "$dir/$s does not compile with $t alone"
      headers=$(sed -e '1s/^[^:]*://' -e 's/\\$//' "$d" | tr ' ' '\n' | grep . | tail -n +2)
      stray=$(cd "${folder[$t]}" && realpath -m $headers |
        awk -v allowed="$allowed" 'BEGIN { n = split(allowed, a, "\n") }
          { for (i = 1; i <= n; i++) if (index($0, a[i] "/") == 1) next; print }')
      [ -z "$stray" ] || fail "$dir/$s, compiled by $t, opens headers outside the folders its Android.bp names: $(echo $stray)"
      opened=$((opened + $(wc -w <<<"$headers")))
    done
    say "$m with $t: $opened headers opened by its $(bp "$m" srcs | wc -l) sources, each in its own folder, its libraries' ($(libraries_of "$m" | paste -sd ' ')) or the C and C++ libraries'"
  done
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

# Linked as Soong links, every library named on the line is needed, used or
# not: liblog and the C library, and no C++ library, which the stl the
# Android.bp names links statically, only what is used.
needs=()
for f in "$module" "$tarnel"; do
  needed=$($triplet-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  grep -q '^liblog\.so' <<<"$needed" || fail "${f##*/} does not need liblog"
  ! grep -Eq '^lib(std)?c\+\+' <<<"$needed" || fail "${f##*/} needs a C++ library: $(echo $needed)"
  needs+=("${f##*/} $(echo $needed)")
done
say "needs: $(printf '%s; ' "${needs[@]}" | sed 's/; $//'); no C++ library"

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
