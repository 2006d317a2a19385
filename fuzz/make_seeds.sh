#!/usr/bin/env bash
# Writes the seed corpus fuzz/corpus/lights/ in the input format described at
# the top of lights_fuzz.cpp. Run it again after changing that format.
set -euo pipefail
out="$(dirname "$0")/corpus/lights"
mkdir -p "$out"

# Operations, as printf escapes. Words are little endian.
open_light() { printf '\\x00\\x%02x' "$1"; }                   # name index
close_light() { printf '\\x01\\x%02x' "$1"; }                  # slot
# slot mode(0..2) colour: set_light with zero flashOnMS/flashOffMS/brightnessMode
set_light() {
  local c=$3
  printf '\\x02\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x' "$1" "$2" \
    $((c & 255)) $(((c >> 8) & 255)) $(((c >> 16) & 255)) $(((c >> 24) & 255))
}
# slot colour raw-mode: flash mode 3 picks a raw 32-bit mode
set_light_raw_mode() {
  local c=$2 m=$3
  printf '\\x02\\x%02x\\x03\\x%02x\\x%02x\\x%02x\\x%02x' "$1" \
    $((c & 255)) $(((c >> 8) & 255)) $(((c >> 16) & 255)) $(((c >> 24) & 255))
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((m & 255)) $(((m >> 8) & 255)) \
    $(((m >> 16) & 255)) $(((m >> 24) & 255))
  printf '\\x00%.0s' {1..12}
}
status() { printf '\\x03\\x%02x' "$1"; }   # 0 Charging, 1 Full, 2 Discharging, ...
raw_status() {                              # text of our own
  printf '\\x03\\x07\\x%02x' "${#1}"
  printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n' | sed 's/../\\x&/g'
}
fault() { printf '\\x04\\x%02x\\x%02x\\x%02x' "$1" "$2" "$3"; }  # attr kind errno
clear_faults() { printf '\\x05'; }
pass_time() { printf '\\x06\\x%02x' "$1"; }                    # tenths of a second
start_thread() { printf '\\x07\\x%02x' "$1"; }                 # 0 watcher, 1 alternating

seed() {
  local name=$1
  shift
  printf "$(printf '%s' "$@")" >"$out/$name"
}

# Light names: 0 backlight, 1 buttons, 2 battery, 3 attention, 4 notifications.
seed backlight_levels \
  "$(open_light 0)" "$(set_light 0 0 0xFFFFFFFF)" "$(set_light 0 0 0xFF808080)" \
  "$(set_light 0 0 0x00123456)" "$(set_light 0 0 0)" "$(close_light 0)"
seed buttons_and_attention \
  "$(open_light 1)" "$(open_light 3)" "$(set_light 0 0 0xFF000001)" "$(set_light 1 1 0xFFFF0000)" \
  "$(set_light 0 0 0)" "$(close_light 1)" "$(close_light 0)"
seed notification_modes \
  "$(open_light 4)" "$(set_light 0 1 0xFF00FF00)" "$(set_light 0 0 0xFFFF0000)" \
  "$(set_light 0 2 0xFF0000FF)" "$(set_light_raw_mode 0 0xFFFFFF00 0xFFFFFFFF)" \
  "$(set_light 0 1 0)" "$(set_light 0 0 0)"
seed battery_charging_to_full \
  "$(status 0)" "$(open_light 2)" "$(set_light 0 0 0xFF00FF00)" "$(status 1)" \
  "$(set_light 0 0 0xFF00FF00)" "$(status 0)" "$(set_light 0 1 0xFFFFFF00)" "$(set_light 0 0 0)"
seed dual_display \
  "$(open_light 2)" "$(open_light 4)" "$(set_light 0 0 0xFFFF0000)" "$(set_light 1 1 0xFF00FF00)" \
  "$(set_light 0 0 0xFF00FF00)" "$(set_light 0 0 0xFF0000FF)" "$(set_light 1 0 0)" \
  "$(set_light 0 0 0)"
seed failing_attributes \
  "$(fault 0 3 5)" "$(fault 2 1 0)" "$(fault 6 2 13)" "$(fault 3 5 1)" "$(fault 8 4 19)" \
  "$(open_light 4)" "$(open_light 0)" "$(open_light 2)" "$(set_light 0 0 0xFF00FF00)" \
  "$(set_light 1 0 0xFFFFFFFF)" "$(status 0)" "$(set_light 2 0 0xFF00FF00)" "$(clear_faults)" \
  "$(set_light 0 1 0xFF00FF00)"
seed names_and_slots \
  "$(open_light 5)" "$(open_light 6)" "$(open_light 7)" "$(open_light 8)" "$(open_light 9)" \
  "$(open_light 0)" "$(open_light 1)" "$(open_light 2)" "$(open_light 3)" "$(open_light 4)" \
  "$(open_light 4)" "$(open_light 2)" "$(open_light 0)" "$(open_light 1)" "$(close_light 9)" \
  "$(set_light 7 0 0xFF00FF00)"
seed odd_status_texts \
  "$(raw_status "Charging")" "$(open_light 2)" "$(set_light 0 0 0xFF00FF00)" \
  "$(raw_status "Full
Charging
Full
Full")" "$(set_light 0 0 0xFF00FF00)" "$(status 5)" "$(set_light 0 0 0xFF00FF00)"
seed time_passes \
  "$(status 0)" "$(open_light 2)" "$(open_light 4)" "$(set_light 0 0 0xFF00FF00)" "$(pass_time 52)" \
  "$(status 1)" "$(pass_time 52)" "$(set_light 1 0 0xFF0000FF)" "$(pass_time 30)" \
  "$(set_light 1 0 0)" "$(pass_time 10)"
seed direct_starters \
  "$(status 0)" "$(open_light 2)" "$(set_light 0 0 0xFF00FF00)" "$(start_thread 0)" \
  "$(start_thread 1)" "$(pass_time 52)" "$(status 1)" "$(pass_time 52)" "$(set_light 0 0 0)" \
  "$(start_thread 1)" "$(start_thread 0)" "$(pass_time 30)"
# The design's own examples, alpha bytes as given there: a green notification
# blinking, a pure blue battery beside it, a pure red one, then a steady green
# battery alone while charging, until full.
seed design_examples \
  "$(open_light 2)" "$(open_light 4)" "$(set_light 1 1 0xFF00FF00)" "$(set_light 0 0 0x000000FF)" \
  "$(pass_time 30)" "$(set_light 0 0 0x00FF0000)" "$(set_light 1 0 0)" "$(status 0)" \
  "$(set_light 0 0 0x0000FF00)" "$(pass_time 52)" "$(status 1)" "$(pass_time 52)"
