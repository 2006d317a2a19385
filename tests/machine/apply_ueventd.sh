#!/bin/sh
# Applies the attribute lines of a ueventd file to the machine's sysfs as the
# platform's ueventd applies them when a device appears: for a line
# "/sys/class/SUBSYSTEM/NAME ATTRIBUTE MODE USER GROUP", the device behind
# that class link gets owner, group and mode on its attribute. Users and
# groups by the platform's names (system is 1000). Lines for devices or
# attributes that are not there are skipped, as ueventd skips them.
#
#   sh tests/machine/apply_ueventd.sh FILE
set -eu
id_of() {
  case $1 in
    root) echo 0 ;;
    system) echo 1000 ;;
    *) echo "apply_ueventd: no id known for the platform's name $1" >&2; exit 1 ;;
  esac
}
grep -E '^/sys/' "$1" | while read -r class attribute mode user group; do
  device=$(readlink -f "$class" 2>/dev/null) || true
  if [ -z "$device" ] || [ ! -e "$device/$attribute" ]; then
    echo "apply_ueventd: skipped $class $attribute: not on this machine"
    continue
  fi
  chown "$(id_of "$user"):$(id_of "$group")" "$device/$attribute"
  chmod "$mode" "$device/$attribute"
  echo "apply_ueventd: $device/$attribute $mode $user $group"
done
