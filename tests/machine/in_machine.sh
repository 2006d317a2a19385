#!/bin/sh
# The kernel stage's command in the machine (scripts/kernel_stage.sh): the
# module's ueventd file applied as ueventd applies it, then the plan.
#
#   sh tests/machine/in_machine.sh PLAN RESULTS JOBS
set -eu
sh tests/machine/apply_ueventd.sh lights_module/ueventd.drevin.rc
rm -rf "$2"
mkdir -p "$2"
exec build/armhf/out/plan_runner "$1" "$2" "$3"
