#!/usr/bin/env python3
# The compiled policies queried for scripts/sepolicy_check.sh, with setools'
# library: the platform stand-ins alone (BASE) and with the project's policy
# (FULL), against the module's own paths (PATHS: NAME PATH per line, read
# from the built module) and tarnel's service file (RC) and file_contexts.
# One line per check; exits 1 with one sentence on the first failure.
#
# Use: sepolicy_rules.py BASE FULL PATHS RC FILE_CONTEXTS...
import re
import sys
from collections import defaultdict

import setools

base_file, full_file, paths_file, rc_file, *fc_files = sys.argv[1:]
LIGHT = "hal_light_default"

# What the project's policy adds to the platform stand-ins, and nothing
# more: allow rules as the compiled policy holds them for each source type
# (attributes expanded), one line per source, target and class. The genfscon
# lines for the LED attributes are not listed here: they come from the
# module's own paths.
EXPECTED_ADDITIONS = """
type sysfs_drevin_leds
typeattribute sysfs_drevin_leds fs_type
typeattribute sysfs_drevin_leds sysfs_type
type tarnel
typeattribute tarnel domain
role r types tarnel
type tarnel_exec
typeattribute tarnel_exec exec_type
typeattribute tarnel_exec file_type
typeattribute tarnel_exec vendor_file_type
allow hal_light_default sysfs:dir { search }
allow hal_light_default sysfs:lnk_file { read }
allow hal_light_default sysfs_drevin_leds:file { open read write }
allow hal_light_default sysfs_batteryinfo:dir { search }
allow hal_light_default sysfs_batteryinfo:lnk_file { read }
allow hal_light_default sysfs_batteryinfo:file { open read }
allow init tarnel:process { transition }
allow init tarnel_exec:file { execute getattr map open read }
allow tarnel tarnel_exec:file { entrypoint execute getattr map open read }
allow tarnel logdw_socket:sock_file { write }
allow tarnel logd:unix_dgram_socket { sendto }
type_transition init tarnel_exec:process tarnel
"""


def say(message):
    print("sepolicy: " + message, flush=True)


def fail(message):
    print("sepolicy: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


paths = dict(line.split(None, 1) for line in open(paths_file).read().splitlines())
written = {n: p for n, p in paths.items() if p.startswith("/sys/class/leds/")}
read = {n: p for n, p in paths.items() if n not in written}


def grants(policy):
    """Allow rules, attributes expanded: (source, target, class) -> perms."""
    out = defaultdict(set)
    for rule in policy.terules():
        if rule.ruletype != setools.TERuletype.allow:
            continue
        tclass = str(rule.tclass)
        try:
            tclass += f" if {rule.conditional} is {rule.conditional_block}"
        except setools.exception.RuleNotConditional:
            pass
        for s in rule.source.expand():
            for t in rule.target.expand():
                out[(str(s), str(t), tclass)] |= set(rule.perms)
    return out


def facts(policy):
    """Everything in the policy that can grant, one line per fact."""
    f = set()
    for t in policy.types():
        f.add(f"type {t}")
        f.update(f"typeattribute {t} {a}" for a in t.attributes())
        if t.ispermissive:
            f.add(f"permissive {t}")
    f.update(f"attribute {a}" for a in policy.typeattributes())
    for r in policy.roles():
        f.update(f"role {r} types {t}" for t in r.types())
    for u in policy.users():
        f.update(f"user {u} roles {r}" for r in u.roles)
    f.update(f"bool {b}" for b in policy.bools())
    f.update(str(r) for r in policy.rbacrules())
    f.update(str(b) for b in policy.bounds())
    for (s, t, c), perms in grants(policy).items():
        f.update(f"allow {s} {t}:{c} {p}" for p in perms)
    for rule in policy.terules():
        if rule.ruletype == setools.TERuletype.allow:
            continue
        if rule.ruletype in (setools.TERuletype.type_transition,
                             setools.TERuletype.type_change,
                             setools.TERuletype.type_member):
            name = getattr(rule, "filename", "")
            for s in rule.source.expand():
                for t in rule.target.expand():
                    f.add(f"{rule.ruletype} {s} {t}:{rule.tclass} {rule.default}"
                          + (f" {name}" if name else ""))
        else:
            f.add(str(rule))  # auditallow, dontaudit, allowxperm, ...
    for g in policy.genfscons():
        f.add(f"genfscon {g.fs} {g.path} {g.context.type_}")
    return f


def per_permission(lines):
    """'allow S T:C { a b }' as one line per permission; others as they are."""
    out = set()
    for line in lines:
        m = re.fullmatch(r"(allow \S+ \S+) \{ (.*) \}", line)
        if m:
            out.update(f"{m[1]} {p}" for p in m[2].split())
        elif line:
            out.add(line)
    return out


def grouped(lines):
    """The reverse, for messages."""
    groups = defaultdict(list)
    for line in sorted(lines):
        m = re.fullmatch(r"(allow \S+ \S+) (\S+)", line)
        if m:
            groups[m[1]].append(m[2])
        else:
            groups[line] = []
    return "; ".join(k + (" { " + " ".join(v) + " }" if v else "") for k, v in groups.items())


base = setools.SELinuxPolicy(base_file)
full = setools.SELinuxPolicy(full_file)
full_grants = grants(full)


def may(source, target, tclass):
    return full_grants.get((source, target, tclass), set())


# The label sysfs gives a path: the longest genfscon path it starts with.
def label(path):
    rel = path[len("/sys"):]
    best = max((g for g in full.genfscons() if g.fs == "sysfs" and rel.startswith(g.path)),
               key=lambda g: len(g.path), default=None)
    return str(best.context.type_) if best else None


# --- The LED attributes: one type, exactly those paths, writable --------------
led_types = {label(p) for p in written.values()}
if len(led_types) != 1:
    fail(f"the attributes the module writes are not labelled with one type: "
         + ", ".join(f"{n} {label(p)}" for n, p in sorted(written.items())))
led_type = led_types.pop()
labelled = {g.path for g in full.genfscons() if g.fs == "sysfs" and str(g.context.type_) == led_type}
wanted = {p[len("/sys"):] for p in written.values()}
if labelled != wanted:
    fail(f"{led_type} labels other paths than the module writes: "
         + "; ".join([f"{x} (not written by the module)" for x in sorted(labelled - wanted)]
                     + [f"{x} (not labelled by its own line)" for x in sorted(wanted - labelled)]))
if led_type in {str(t) for t in base.types()}:
    fail(f"{led_type}, which labels the LED attributes, is a platform type, not the project's own")
missing = {"open", "read", "write"} - may(LIGHT, led_type, "file")
if missing:
    fail(f"{LIGHT} lacks {' '.join(sorted(missing))} on {led_type}, which the module needs to write the LED attributes")
say(f"{led_type} labels exactly the {len(written)} LED attributes the module writes, by their genfscon lines; "
    f"{LIGHT} may {' '.join(sorted(may(LIGHT, led_type, 'file')))} them")

# --- What it reads: readable, not writable ------------------------------------
for name, path in sorted(read.items()):
    t = label(path)
    perms = may(LIGHT, t, "file")
    if not {"open", "read"} <= perms:
        fail(f"{LIGHT} may not open and read {path} ({name}), labelled {t}")
    if "write" in perms or "append" in perms:
        fail(f"{LIGHT} may write {path} ({name}), labelled {t}, which the module only reads")
    say(f"{name} {path}: labelled {t}, which {LIGHT} may {' '.join(sorted(perms))}, not write")

# --- tarnel: logs; touches neither the LEDs nor the battery status -----------
for target, tclass, perm in (("logdw_socket", "sock_file", "write"), ("logd", "unix_dgram_socket", "sendto")):
    if perm not in may("tarnel", target, tclass):
        fail(f"tarnel may not {perm} {target}:{tclass}, which its log lines need")
for name, path in sorted(paths.items()):
    t = label(path)
    if may("tarnel", t, "file"):
        fail(f"tarnel may {' '.join(sorted(may('tarnel', t, 'file')))} {path} ({name}), labelled {t}")
say(f"tarnel: may write to the log (logdw_socket write, logd sendto); nothing on the "
    f"{len(paths)} paths of the module ({' '.join(sorted({label(p) for p in paths.values()}))})")

# --- tarnel: no capability ----------------------------------------------------
caps = {f"{c} {' '.join(sorted(p))}" for (s, t, c), p in full_grants.items()
        if s == "tarnel" and c.split()[0] in ("capability", "capability2", "cap_userns", "cap2_userns")}
if caps:
    fail(f"tarnel is granted capability permissions ({'; '.join(sorted(caps))}), "
         "but sync(2) needs none and SELinux does not mediate it")
say("tarnel: no capability permission at all; sync(2) needs none, and SELinux does not mediate it")

# --- Everything the project adds, and nothing more ----------------------------
added = facts(full) - facts(base)
removed = facts(base) - facts(full)
expected = per_permission(EXPECTED_ADDITIONS.splitlines()) | {
    f"genfscon sysfs {p[len('/sys'):]} {led_type}" for p in written.values()}
if removed:
    fail(f"the project's policy takes away from the platform's: {grouped(removed)}")
if added - expected:
    fail(f"the project's policy adds what the check does not expect: {grouped(added - expected)}")
if expected - added:
    fail(f"the project's policy lacks what the check expects: {grouped(expected - added)}")
allows = {l.rsplit(" ", 1)[0] for l in added if l.startswith("allow ")}
say(f"the project adds exactly the expected {len([l for l in added if l.startswith('type ')])} types, "
    f"{len(allows)} allow rules ({len([l for l in added if l.startswith('allow ')])} permissions), "
    f"{len([l for l in added if l.startswith('type_transition ')])} transition and "
    f"{len([l for l in added if l.startswith('genfscon ')])} genfscon lines; nothing more for tarnel or {LIGHT}")

# --- tarnel.rc: init finds the domain from the executable's label -------------
rc = open(rc_file).read()
m = re.search(r"^service\s+(\S+)\s+(\S+)", rc, re.M)
if not m:
    fail(f"{rc_file} declares no service")
service, exe = m[1], m[2]
if re.search(r"^\s*seclabel\b", rc, re.M):
    fail(f"{rc_file} names a seclabel: init takes {service}'s domain from its executable's label instead")
fc_types = set()
for fc in fc_files:
    for line in open(fc):
        fields = line.split("#", 1)[0].split()
        if fields and re.fullmatch(fields[0], exe):
            fc_types.add(fields[-1].split(":")[2])
if not fc_types:
    fail(f"no file_contexts line labels {exe}, the executable of {rc_file}")
if len(fc_types) > 1:
    fail(f"file_contexts label {exe} with {len(fc_types)} types ({' '.join(sorted(fc_types))}), not one")
exec_type = fc_types.pop()
domains = {str(r.default) for r in full.terules()
           if r.ruletype == setools.TERuletype.type_transition and str(r.tclass) == "process"
           and "init" in {str(s) for s in r.source.expand()}
           and exec_type in {str(t) for t in r.target.expand()}}
if domains != {"tarnel"}:
    fail(f"init executing {exe} ({exec_type}) enters {' '.join(sorted(domains)) or 'no domain'}, not tarnel")
if "entrypoint" not in may("tarnel", exec_type, "file") or "transition" not in may("init", "tarnel", "process"):
    fail(f"init may not start tarnel from {exec_type}")
say(f"{rc_file}: service {service} {exe}, labelled {exec_type}, which init runs in the domain tarnel; no seclabel")