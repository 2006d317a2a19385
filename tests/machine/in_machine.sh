#!/bin/sh
# The kernel stage's command in the machine (scripts/kernel_stage.sh):
#  - the machine's policy loaded and enforced: /dev/null and tarnel's
#    executable, copied to /vendor/bin, labelled from their file_contexts
#    lines as restorecon labels them;
#  - the module's ueventd file applied as ueventd applies it;
#  - the plan run; meanwhile the domain tarnel runs in is read from
#    /proc/PID/attr/current;
#  - the kernel's SELinux denials kept for the host to read.
#
#   sh tests/machine/in_machine.sh PLAN RESULTS JOBS [POLICY]
# (without a policy: no SELinux, and tarnel runs from the build)
set -eu
plan=$1 results=$2 jobs=$3 policy=${4:-}
out=build/armhf/out
rm -rf "$results"
mkdir -p "$results"

# Every denial gets its line: the kernel would otherwise drop all but a
# few a second.
echo 0 >/proc/sys/kernel/printk_ratelimit
mkdir -p /vendor
mount -t tmpfs -o mode=0755 vendor /vendor
mkdir -p /vendor/bin
if [ -n "$policy" ]; then
  cat "$policy" >/sys/fs/selinux/load
  cp "$out/tarnel" /vendor/bin/tarnel
  "$out/file_label" tests/machine/sepolicy/file_contexts /dev/null
  # Unlabelled, tarnel stays in init's domain: the stage says so afterwards.
  "$out/file_label" sync_tool/sepolicy/file_contexts /vendor/bin/tarnel || true
  echo 1 >/sys/fs/selinux/enforce
  echo "in_machine: SELinux enforcing, policy $policy"
else
  cp "$out/tarnel" /vendor/bin/tarnel
  echo "in_machine: no SELinux policy"
fi

sh tests/machine/apply_ueventd.sh lights_module/ueventd.drevin.rc

# tarnel's domain, as its first run shows it.
(
  while [ ! -s "$results/tarnel-domain" ]; do
    for p in /proc/[0-9]*; do
      if [ "$(cat "$p/comm" 2>/dev/null)" = tarnel ]; then
        cat "$p/attr/current" >"$results/tarnel-domain" 2>/dev/null || true
      fi
    done
    sleep 0.2
  done
) &
watcher=$!

status=0
"$out/plan_runner" "$plan" "$results" "$jobs" || status=$?
kill "$watcher" 2>/dev/null || true
dmesg | grep 'avc: ' >"$results/denials.log" || true
exit "$status"
