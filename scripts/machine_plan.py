#!/usr/bin/env python3
"""The kernel stage's plan: which tests of the handset build run in the
machine, as whom and on which bench (tests/machine/plan_runner.cpp reads it).

    ctest --test-dir build/armhf --show-only=json-v1 |
        python3 scripts/machine_plan.py README.md [--no-selinux] > PLAN

Each test keeps the command and time limit ctest gives it, less the
emulator in front: in the machine the ARM programs run natively.

- lights, quality, platform: the module against the kernel's nodes
  (DREVIN_BENCH=board), as the light service runs: user system (1000), no
  capabilities, in its SELinux domain hal_light_default.
- independent: the scenarios against the kernel's nodes, as root (strace and
  the driver's files).
- rootless: as root, which drops each program to user nobody itself.
- kernel: what only the machine runs, as root, on the kernel's nodes;
  tarnel's run from init's domain, with tarnel's executable at
  /vendor/bin/tarnel, labelled from the project's file_contexts.
A test that ctest runs serially (RUN_SERIAL) runs with no other beside it.
The tests on the real clock (those that take one slot of ctest's `quiet`
resource, and tarnel's run) run at the normal priority, every other at a
lower one (nice 10):
the machine's processors are emulated and few, and a test that keeps one
busy must not make a real-clock test's thread wait for it.

The README's list "What stays on the bench" names the tests of those labels
that need what only the FUSE bench can do; they are left out here, and a
name there that is no test fails the plan.
"""
import json
import re
import sys

AS_SERVICE = {"lights", "quality", "platform"}
AS_ROOT = {"independent", "rootless", "kernel"}
SYSTEM_UID = 1000
SERVICE_DOMAIN = "u:r:hal_light_default:s0"
INIT_DOMAIN = "u:r:init:s0"
TARNEL = "/vendor/bin/tarnel"


def bench_only(readme_path):
    text = open(readme_path, encoding="utf-8").read()
    section = re.search(r"^#+ What stays on the bench\n(.*?)(?=^#)", text, re.M | re.S)
    if not section:
        sys.exit("machine_plan: README.md has no section \"What stays on the bench\"")
    return set(re.findall(r"^- `([^`]+)`:", section.group(1), re.M))


def main():
    # --no-selinux: a machine without a policy, where no test changes domain.
    domains = "--no-selinux" not in sys.argv
    stays = bench_only(sys.argv[1])
    tests = json.load(sys.stdin)["tests"]
    names = {t["name"] for t in tests}
    stale = sorted(stays - names)
    if stale:
        sys.exit("machine_plan: README.md lists tests that do not exist: " + ", ".join(stale))
    for t in tests:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        labels = set(props.get("LABELS", []))
        if t["name"] in stays or not labels & (AS_SERVICE | AS_ROOT):
            continue
        command = t["command"]
        if command and command[0].endswith("qemu-arm"):
            command = command[1:]
        board = bool(labels & (AS_SERVICE | {"independent", "kernel"}))
        uid = SYSTEM_UID if labels & AS_SERVICE else 0
        env = ["DREVIN_BENCH=board"] if board else []
        context = SERVICE_DOMAIN if labels & AS_SERVICE else "-"
        if "kernel" in labels and command[0].rsplit("/", 1)[-1].startswith("tarnel"):
            context = INIT_DOMAIN
            env.append("DREVIN_TARNEL=" + TARNEL)
        if not domains:
            context = "-"
        alone = 1 if props.get("RUN_SERIAL") else 0
        quiet = [r.get("slots") for g in props.get("RESOURCE_GROUPS", [])
                 for r in g.get("requirements", []) if r.get(".type") == "quiet"]
        nice = 0 if quiet == [1] else 10
        if context == INIT_DOMAIN:
            nice = 0  # tarnel's run counts its passes on the real clock
        fields = [t["name"], str(int(props.get("TIMEOUT", 60))), str(uid), str(alone), str(nice), context,
                  " ".join(env) or "-", props.get("WORKING_DIRECTORY", "/")] + command
        if any("\t" in f or "\n" in f for f in fields):
            sys.exit("machine_plan: a tab or line feed in " + t["name"])
        print("\t".join(fields))


if __name__ == "__main__":
    main()
