#!/usr/bin/env bash
# An emulated 32-bit ARM machine with a real Linux kernel, for the checks
# that need the kernel's own LED and power-supply classes: Debian's armmp
# kernel under qemu-system-arm ("virt" board, two Cortex-A15 cores, no
# network), an initramfs of busybox, strace and the Debian armhf libraries
# the handset build's programs need, and the board stand-in
# (platform/board), cross-built against the headers of that very kernel.
# The project is mounted in the machine at its path here (9p), so the
# handset build's programs run there as they are, and what a command writes
# under the project comes back.
#
#   bash scripts/arm_machine.sh [--boot-timeout S] [--timeout S] -- COMMAND...
#       runs COMMAND in the machine as root, from the project's folder, and
#       exits with its status
#   bash scripts/arm_machine.sh --shell
#       a shell in the machine (the machine powers off when it exits;
#       Ctrl-A X ends it at once)
#   bash scripts/arm_machine.sh --prepare
#       fetches and builds the parts only
#   bash scripts/arm_machine.sh --fetch
#       installs the packages and fetches the downloaded parts only (what
#       scripts/test.sh starts early, in the background; a later run waits
#       for it to end)
#   --selinux: the kernel starts SELinux (with no policy until one is
#       loaded into /sys/fs/selinux/load)
#
# Parts: whichever kernel linux-image-armmp:armhf resolves to, with its
# headers, busybox-static:armhf and strace:armhf, are downloaded and unpacked
# into build/machine (never installed: installing armhf compiler packages
# would replace the build machine's own compiler); qemu-system-arm and the
# cross compiler come through scripts/packages.sh. Each is fetched or built
# again only when it changes.
#
# Bounded: booting to the command (default 120 s) and the command (default
# 600 s) each end the machine when they take longer, with a message naming
# the step; the console log stays in build/machine/console.log.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

machine=build/machine
boot_timeout=120
security=""
run_timeout=600
mode=run
while [ $# -gt 0 ]; do
  case $1 in
    --shell) mode=shell; shift ;;
    --prepare) mode=prepare; shift ;;
    --fetch) mode=fetch; shift ;;
    --selinux) security=" security=selinux"; shift ;;
    --boot-timeout) boot_timeout=$2; shift 2 ;;
    --timeout) run_timeout=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
if [ "$mode" = run ] && [ $# -eq 0 ]; then
  echo "arm_machine: give a command after --, or --shell (--help)" >&2
  exit 2
fi

say() { echo "arm_machine: $*" >&2; }
fail() { say "$*"; exit 1; }
project=$PWD
case $project in *[[:space:]]*) fail "the project's path has a blank in it, which the machine's kernel command line cannot carry: $project" ;; esac

# --- The parts ---------------------------------------------------------------
# One fetcher at a time: a run waits for a fetch already under way.
mkdir -p "$machine"
exec 9>"$machine/.fetch.lock"
flock 9
ensure_packages "${machine_packages[@]}" "${armhf_packages[@]}" >&2 ||
  fail "the packages above are missing"

# The armhf package lists: present once an armhf package was installed, but a
# machine may have had its lists emptied since.
if ! apt-cache show linux-image-armmp:armhf >/dev/null 2>&1; then
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2 || fail "apt-get update failed"
fi
abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
  sed -n 's/.*Depends: linux-image-\(.*\)-armmp:armhf$/\1/p' | head -1)
[ -n "$abi" ] || fail "linux-image-armmp:armhf resolves to no kernel package"
series=${abi%.*-*}  # 6.1.0-57 -> 6.1
flavour=$abi-armmp
root=$machine/root
debs=$machine/debs
mkdir -p "$debs" "$root"

parts=("linux-image-$flavour:armhf" "linux-headers-$flavour:armhf" "linux-headers-$abi-common"
  "linux-kbuild-$series" busybox-static:armhf strace:armhf)
if [ ! -e "$root/.parts-$abi" ]; then
  fetch_started=$SECONDS
  say "fetching the kernel $flavour and its parts"
  rm -rf "$debs"/* "$root"
  mkdir -p "$root"
  (cd "$debs" && apt-get -o APT::Sandbox::User=root download -qq "${parts[@]}" >&2) ||
    fail "could not download ${parts[*]}"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  # The headers name the common headers by their installed path.
  sed -i "s#/usr/src/linux-headers-$abi-common#$PWD/$root/usr/src/linux-headers-$abi-common#" \
    "$root/usr/src/linux-headers-$flavour/Makefile"
  touch "$root/.parts-$abi"
  say "kernel parts fetched and unpacked in $((SECONDS - fetch_started)) s"
fi
kernel=$root/boot/vmlinuz-$flavour
modules=$root/lib/modules/$flavour/kernel

# --- Tools the tests call in the machine --------------------------------------------
# The armhf builds of nm (the export checks) and rsvg-convert (the simulator's
# PNG timeline), unpacked beside the kernel with every library they need,
# and reached in the machine over the project's mount. Their libraries come
# from the packages that hold the build machine's own copies of the same
# tools' libraries (ldd), for armhf; a library the armhf build needs beyond
# those is fetched the same way.
tools_root=$machine/tools
tool_packages=(binutils-arm-linux-gnueabihf:armhf librsvg2-bin:armhf)
tool_binaries=(usr/bin/arm-linux-gnueabihf-nm:nm usr/bin/rsvg-convert:rsvg-convert)
host_twins=("$(command -v x86_64-linux-gnu-nm)" "$(command -v rsvg-convert)")
libdirs=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf/android
  "$tools_root/lib/arm-linux-gnueabihf" "$tools_root/usr/lib/arm-linux-gnueabihf")
needed_of() {
  arm-linux-gnueabihf-readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}
find_library() {
  local dir
  for dir in "${libdirs[@]}"; do
    if [ -e "$dir/$1" ]; then echo "$dir/$1"; return 0; fi
  done
  return 1
}
unpack_packages() {  # destination, packages...
  local into=$1 deb
  shift
  rm -rf "$machine/fetch"
  mkdir -p "$machine/fetch"
  (cd "$machine/fetch" && apt-get -o APT::Sandbox::User=root download -qq "$@" >&2) ||
    fail "could not download $*"
  for deb in "$machine/fetch"/*.deb; do dpkg-deb -x "$deb" "$into"; done
  rm -rf "$machine/fetch"
}
# The libraries that `files` need, directly or through each other, that no
# folder of libdirs holds.
missing_libraries() {
  local -A seen=()
  local queue=("$@") f lib path
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    for lib in $(needed_of "$f"); do
      [ -z "${seen[$lib]:-}" ] || continue
      seen[$lib]=1
      if path=$(find_library "$lib"); then queue+=("$path"); else echo "$lib"; fi
    done
  done
}
# The packages of the build machine that hold these libraries (by name).
owners_of() {
  local paths=() lib
  # Exact paths (a package may list either): dpkg matches a pattern slowly.
  for lib in "$@"; do paths+=("/usr/lib/x86_64-linux-gnu/$lib" "/lib/x86_64-linux-gnu/$lib"); done
  dpkg -S "${paths[@]}" 2>/dev/null | cut -d: -f1 | sort -u
}
if [ ! -e "$tools_root/.tools-$abi" ]; then
  fetch_started=$SECONDS
  say "fetching the armhf tools the tests call: ${tool_packages[*]}"
  rm -rf "$tools_root"
  mkdir -p "$tools_root"
  twin_libs=$(ldd "${host_twins[@]}" | awk '/=> \// { sub(".*/", "", $3); print $3 }' | sort -u)
  unpack_packages "$tools_root" "${tool_packages[@]}" $(owners_of $twin_libs | sed 's/$/:armhf/')
  binaries=()
  for t in "${tool_binaries[@]}"; do binaries+=("$tools_root/${t%%:*}"); done
  for round in 1 2 3; do
    missing=$(missing_libraries "${binaries[@]}")
    [ -n "$missing" ] || break
    packages=$(owners_of $missing)
    [ -n "$packages" ] || fail "no package here holds $missing, which the machine's tools need"
    unpack_packages "$tools_root" $(sed 's/$/:armhf/' <<<"$packages")
  done
  [ -z "$(missing_libraries "${binaries[@]}")" ] || fail "the machine's tools still miss libraries: $missing"
  touch "$tools_root/.tools-$abi"
  say "tools fetched and unpacked in $((SECONDS - fetch_started)) s"
fi

flock -u 9
[ "$mode" != fetch ] || exit 0

# --- The board stand-in, for this kernel --------------------------------------------
board=$machine/board
mkdir -p "$board"
for f in drevin_board.c drevin_board_record.h Kbuild; do
  cmp -s "platform/board/$f" "$board/$f" || cp "platform/board/$f" "$board/$f"
done
board_started=$SECONDS
make -s -C "$root/usr/src/linux-headers-$flavour" M="$PWD/$board" ARCH=arm \
  CROSS_COMPILE=arm-linux-gnueabihf- modules >&2 || fail "the board stand-in did not build"
say "board stand-in built for $flavour in $((SECONDS - board_started)) s"

# --- The initramfs -----------------------------------------------------------------
# busybox, strace, the kernel modules the machine loads, the board, the init,
# and every armhf library the handset build's programs need, at their paths.
initramfs=$machine/initramfs.cpio
tree=$machine/initramfs
initramfs_started=$SECONDS
rm -rf "$tree"
mkdir -p "$tree"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,root,etc,lib/modules}
cp "$root/bin/busybox" "$tree/bin/busybox"
ln -s busybox "$tree/bin/sh"
cp "$root/usr/bin/strace" "$tree/usr/bin/strace"
cp platform/machine/init "$tree/init"
chmod 0755 "$tree/init"
printf 'root:x:0:0:root:/root:/bin/sh\nsystem:x:1000:1000:system:/:/bin/false\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$tree/etc/passwd"
printf 'root:x:0:\nsystem:x:1000:\nnogroup:x:65534:\n' >"$tree/etc/group"
load_order=(drivers/virtio/virtio_mmio net/9p/9pnet net/9p/9pnet_virtio fs/netfs/netfs
  fs/fscache/fscache fs/9p/9p fs/fuse/fuse)
for m in "${load_order[@]}"; do
  cp "$modules/$m.ko" "$tree/lib/modules/"
  basename "$m" >>"$tree/lib/modules/load-order"
done
cp "$board/drevin_board.ko" "$tree/lib/modules/"

# Libraries: what the ELF files of the handset build (and strace) need,
# and what those need, from Debian's armhf packages.
# Each goes where the armhf packages put it: the loader's search path.
declare -A copied=()
add_library() {
  local name=$1 path place next
  [ -z "${copied[$name]:-}" ] || return 0
  path=$(find_library "$name") ||
    fail "no armhf library $name in ${libdirs[*]} (scripts/packages.sh installs them)"
  copied[$name]=1
  place=${path#"$tools_root"}
  mkdir -p "$tree$(dirname "$place")"
  cp -L "$path" "$tree$place"
  for next in $(needed_of "$path"); do add_library "$next"; done
}
[ -d build/armhf ] || fail "no handset build in build/armhf: run scripts/handset_build.sh first"
while IFS= read -r -d '' f; do
  for lib in $(needed_of "$f"); do add_library "$lib"; done
done < <(find build/armhf/out -type f -print0 2>/dev/null)
for lib in $(needed_of "$root/usr/bin/strace"); do add_library "$lib"; done
add_library ld-linux-armhf.so.3
ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$tree/lib/ld-linux-armhf.so.3"
# The tools run from the project's mount, with their libraries there.
for t in "${tool_binaries[@]}"; do
  printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' \
    "$project/$tools_root/usr/lib/arm-linux-gnueabihf:$project/$tools_root/lib/arm-linux-gnueabihf" \
    "$project/$tools_root/${t%%:*}" >"$tree/usr/bin/${t#*:}"
  chmod 0755 "$tree/usr/bin/${t#*:}"
done
# rsvg-convert's text: the build machine's font configuration, and the
# fonts the simulator's timeline names.
mkdir -p "$tree/usr/share/fonts/truetype/dejavu"
cp -r /etc/fonts "$tree/etc/fonts"
cp /usr/share/fonts/truetype/dejavu/{DejaVuSans,DejaVuSans-Bold,DejaVuSansMono}.ttf \
  "$tree/usr/share/fonts/truetype/dejavu/"
(cd "$tree" && find . -print0 | sort -z | cpio -o -0 -H newc --quiet) >"$initramfs"
say "initramfs: $(du -h "$initramfs" | cut -f1), ${#copied[@]} libraries, made in $((SECONDS - initramfs_started)) s"

[ "$mode" != prepare ] || exit 0

# --- Boot ----------------------------------------------------------------------------
run=$machine/run
rm -rf "$run"
mkdir -p "$run"
console=$machine/console.log
: >"$console"
# A log buffer large enough for every SELinux denial of a run.
append="console=ttyAMA0 panic=-1 quiet log_buf_len=8M$security drevin.project=$project drevin.run=$project/$run"
qemu=(qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 1536 -no-reboot -nic none
  -kernel "$kernel" -initrd "$initramfs"
  -fsdev "local,id=project,path=$project,security_model=passthrough"
  -device virtio-9p-device,fsdev=project,mount_tag=project)

if [ "$mode" = shell ]; then
  say "a shell in the machine ($flavour); Ctrl-A X ends it at once"
  exec "${qemu[@]}" -nographic -append "$append drevin.shell=1"
fi

printf '%q ' "$@" >"$run/command"
echo >>"$run/command"
started=$SECONDS
"${qemu[@]}" -display none -monitor none -serial "file:$console" -append "$append" &
qemu_pid=$!
tail -n +1 -F --pid=$qemu_pid "$console" 2>/dev/null | tr -d '\r' &
trap 'kill $qemu_pid 2>/dev/null || true' EXIT

last_step() {
  local s
  s=$(tr -d '\r' <"$console" | sed -n 's/^machine: step //p' | tail -1)
  echo "${s:-the kernel's own boot, before the init's first step}"
}
stop_machine() {
  kill $qemu_pid 2>/dev/null || true
  wait $qemu_pid 2>/dev/null || true
  sleep 0.2
  fail "$1; console log: $console"
}
ready_at=
while kill -0 $qemu_pid 2>/dev/null; do
  if [ -z "$ready_at" ]; then
    if grep -q '^machine: ready' "$console"; then
      ready_at=$SECONDS
      say "booted in $((ready_at - started)) s"
    elif [ $((SECONDS - started)) -ge "$boot_timeout" ]; then
      stop_machine "the machine did not boot within $boot_timeout s: its step \"$(last_step)\" never ended"
    fi
  elif [ $((SECONDS - ready_at)) -ge "$run_timeout" ]; then
    stop_machine "the command did not end within $run_timeout s (step: run)"
  fi
  sleep 0.2
done
wait $qemu_pid 2>/dev/null || true
trap - EXIT
sleep 0.2
[ -n "$ready_at" ] || fail "the machine stopped before it was ready, in its step \"$(last_step)\"; console log: $console"
status=$(tr -d '\r' <"$console" | sed -n 's/^machine: exit \([0-9]*\)$/\1/p' | tail -1)
[ -n "$status" ] || fail "the machine powered off without the command's exit status; console log: $console"
say "the command exited $status after $((SECONDS - ready_at)) s in the machine"
exit "$status"
