#!/usr/bin/env python3
# The compiled policies queried for scripts/sepolicy_check.sh, with setools'
# library: the platform stand-ins alone (BASE) and with the project's policy
# (FULL), against the module's own paths (PATHS: NAME PATH per line, read
# from the built module), the example board's sysfs links (LAYOUT: LINK NODE
# per line), and tarnel's service file (RC) and file_contexts.
# One line per check; exits 1 with one sentence on the first failure.
#
# Use: sepolicy_rules.py BASE FULL PATHS LAYOUT RC FILE_CONTEXTS...
import re
import sys
from collections import defaultdict

import setools

base_file, full_file, paths_file, layout_file, rc_file, *fc_files = sys.argv[1:]
LIGHT = "hal_light_default"
# The platform's type for battery and charger information, which the
# board's line gives its charger's node.
BATTERY = "sysfs_batteryinfo"

# What the project's policy adds to the platform stand-ins, and nothing
# more: allow rules as the compiled policy holds them for each source type
# (attributes expanded), one line per source, target and class. The genfscon
# lines are not listed here: they come from the module's own paths, through
# the example board's links.
EXPECTED_ADDITIONS = """
type tarnel
typeattribute tarnel domain
role r types tarnel
type tarnel_exec
typeattribute tarnel_exec exec_type
typeattribute tarnel_exec file_type
typeattribute tarnel_exec vendor_file_type
allow hal_light_default sysfs_batteryinfo:dir { search }
allow hal_light_default sysfs_batteryinfo:file { open read }
allow init tarnel:process { transition }
allow init tarnel_exec:file { execute getattr map open read }
allow tarnel tarnel_exec:file { entrypoint execute getattr map open read }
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
layout = dict(line.split() for line in open(layout_file)
              if line.split("#", 1)[0].strip())


def allow_rules(policy):
    """Allow rules as written, one (source, target, class, permission)
    each; a source or target may be an attribute."""
    out = set()
    for rule in policy.terules():
        if rule.ruletype != setools.TERuletype.allow:
            continue
        tclass = str(rule.tclass)
        try:
            tclass += f" if {rule.conditional} is {rule.conditional_block}"
        except setools.exception.RuleNotConditional:
            pass
        out.update((str(rule.source), str(rule.target), tclass, p) for p in rule.perms)
    return out


def expanded(policy, rules):
    """RULES with their attributes expanded to POLICY's types."""
    def types(name):
        return [str(t) for t in policy.lookup_type_or_attr(name).expand()]
    return {(s, t, c, p) for source, target, c, p in rules for s in types(source) for t in types(target)}


def grants(policy):
    """Allow rules, attributes expanded: (source, target, class) -> perms."""
    out = defaultdict(set)
    for s, t, c, p in expanded(policy, allow_rules(policy)):
        out[(s, t, c)].add(p)
    return out


def facts(policy):
    """Everything in the policy that can grant, one line per fact, but for
    allow rules, which are compared apart."""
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
base_grants = grants(base)
full_grants = grants(full)


def may(source, target, tclass):
    return full_grants.get((source, target, tclass), set())


def sysfs_type(policy, genfs_path):
    """The type sysfs gives a file or folder: that of the longest genfscon
    path that its path under /sys starts with (the kernel compares strings)."""
    best = max((g for g in policy.genfscons() if g.fs == "sysfs" and genfs_path.startswith(g.path)),
               key=lambda g: len(g.path), default=None)
    return str(best.context.type_) if best else None


def folders(node):
    """The folders from /sys down to NODE, each labelled by its own path."""
    parts = [p for p in node[len("/sys"):].split("/") if p]
    return [("dir", "/sys" + d, sysfs_type(full, d or "/"))
            for d in [""] + ["/" + "/".join(parts[:i + 1]) for i in range(len(parts))]]


def walk(path):
    """What opening PATH touches, as the kernel resolves it on the example
    board: (class, path, type) for each folder searched, link read and the
    file itself, in order. A file or folder is labelled by its node's path;
    a link carries the label of sysfs's root (no genfs_seclabel_symlinks)."""
    steps, where = folders("/sys"), "/sys"
    parts = path[len("/sys/"):].split("/")
    for part in parts[:-1]:
        where += "/" + part
        if where in layout:
            steps.append(("lnk_file", where, sysfs_type(full, "/")))
            where = layout[where]
            steps += folders(where)
        else:
            steps.append(("dir", where, sysfs_type(full, where[len("/sys"):])))
    where += "/" + parts[-1]
    steps.append(("file", where, sysfs_type(full, where[len("/sys"):])))
    return list(dict.fromkeys(steps))


NEEDED = {"dir": {"search"}, "lnk_file": {"read"}}


def denials(domain, path, file_perms):
    """Each permission DOMAIN lacks on the way to PATH and on it, as an
    audit message would show it."""
    out = []
    for tclass, where, t in walk(path):
        for perm in sorted(file_perms if tclass == "file" else NEEDED[tclass]):
            if perm not in may(domain, t, tclass):
                out.append(f"{{ {perm} }} on {where} (tcontext={t} tclass={tclass})")
    return out


for p in paths.values():
    link = "/".join(p.split("/")[:5])
    if link not in layout:
        fail(f"{layout_file} has no node for {link}, which the module's {p} goes through")

# --- The LED attributes: the platform's LED type, exactly on their nodes ------
led_type = sysfs_type(base, "/class/leds")
if not led_type or led_type == sysfs_type(base, "/"):
    fail("the platform stand-ins give the LED class folder no type of its own")
labels = {n: walk(p)[-1] for n, p in written.items()}
wrong = {n: step for n, step in labels.items() if step[2] != led_type}
if wrong:
    fail(f"the attributes the module writes are not all {led_type}, the platform's LED type: "
         + "; ".join(f"{n} {where} is {t}" for n, (_, where, t) in sorted(wrong.items())))
added_genfs = {(g.path, str(g.context.type_)) for g in full.genfscons() if g.fs == "sysfs"} - \
    {(g.path, str(g.context.type_)) for g in base.genfscons() if g.fs == "sysfs"}
labelled = {path for path, t in added_genfs if t == led_type}
wanted = {where[len("/sys"):] for _, where, _ in labels.values()}
if labelled != wanted:
    fail(f"the project's {led_type} lines label other nodes than those of the attributes the module writes: "
         + "; ".join([f"{x} (not written by the module)" for x in sorted(labelled - wanted)]
                     + [f"{x} (not labelled by its own line)" for x in sorted(wanted - labelled)]))
for name, path in sorted(written.items()):
    denied = denials(LIGHT, path, {"open", "write"})
    if denied:
        fail(f"{LIGHT} is denied what writing {path} ({name}) needs: {'; '.join(denied)}")
say(f"{led_type} labels exactly the nodes of the {len(written)} LED attributes the module writes "
    f"({len(labelled)} genfscon lines for the example board); {LIGHT} may reach, open and write "
    f"each through its /sys/class/leds link, by the platform's rules alone")

# --- What it reads: readable, not writable ------------------------------------
for name, path in sorted(read.items()):
    _, where, t = walk(path)[-1]
    denied = denials(LIGHT, path, {"open", "read"})
    if denied:
        fail(f"{LIGHT} is denied what reading {path} ({name}) needs: {'; '.join(denied)}")
    if {"write", "append"} & may(LIGHT, t, "file"):
        fail(f"{LIGHT} may write {path} ({name}, node {where}, labelled {t}), which the module only reads")
    say(f"{name} {path}: node {where}, labelled {t}, which {LIGHT} may reach, open and read, not write")

# --- tarnel: logs; touches neither the LEDs nor the battery status -----------
for target, tclass, perm in (("logdw_socket", "sock_file", "write"), ("logd", "unix_dgram_socket", "sendto"),
                             ("pmsg_device", "chr_file", "write")):
    if perm not in may("tarnel", target, tclass):
        fail(f"tarnel may not {perm} {target}:{tclass}, which its log lines need")
for name, path in sorted(paths.items()):
    _, where, t = walk(path)[-1]
    if may("tarnel", t, "file"):
        fail(f"tarnel may {' '.join(sorted(may('tarnel', t, 'file')))} {path} ({name}), labelled {t}")
say(f"tarnel: may write to the log (logdw_socket write, logd sendto, pmsg_device write), as every "
    f"domain may; nothing on the {len(paths)} files of the module "
    f"({' '.join(sorted({walk(p)[-1][2] for p in paths.values()}))})")

# --- tarnel: no capability ----------------------------------------------------
caps = {f"{c} {' '.join(sorted(p))}" for (s, t, c), p in full_grants.items()
        if s == "tarnel" and c.split()[0] in ("capability", "capability2", "cap_userns", "cap2_userns")}
if caps:
    fail(f"tarnel is granted capability permissions ({'; '.join(sorted(caps))}), "
         "but sync(2) needs none and SELinux does not mediate it")
say("tarnel: no capability permission at all; sync(2) needs none, and SELinux does not mediate it")

# --- Nothing the platform already grants --------------------------------------
# The platform's rules reach the project's types through their attributes
# (every domain, every light HAL), so they are expanded with the project's
# types in. A rule of the project's that only repeats such a grant leaves
# the expanded grants as they were: it is found among the rules as written.
platform_rules = allow_rules(base)
project_rules = allow_rules(full) - platform_rules
platform_grants = expanded(full, platform_rules)
repeated = sorted(f"allow {s} {t}:{c} {p}" for s, t, c, p in project_rules
                  if expanded(full, {(s, t, c, p)}) <= platform_grants)
if repeated:
    fail(f"the project's policy repeats what the platform already grants: {grouped(repeated)}")
say("nothing the platform's rules already grant is repeated (every domain's sysfs walk and log, "
    "every light HAL's sysfs_leds)")

# --- Everything the project adds, and nothing more ----------------------------
def allow_lines(grants_):
    return {f"allow {s} {t}:{c} {p}" for s, t, c, p in grants_}


added = (facts(full) - facts(base)) | allow_lines(expanded(full, project_rules) - platform_grants)
removed = (facts(base) - facts(full)) | allow_lines(platform_rules - allow_rules(full))
expected = per_permission(EXPECTED_ADDITIONS.splitlines()) | \
    {f"genfscon sysfs {node} {led_type}" for node in wanted} | \
    {f"genfscon sysfs {layout['/'.join(p.split('/')[:5])][len('/sys'):]} {BATTERY}" for p in read.values()}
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

# --- tarnel.rc and file_contexts: init finds the domain from the label --------
rc = open(rc_file).read()
m = re.search(r"^service\s+(\S+)\s+(\S+)", rc, re.M)
if not m:
    fail(f"{rc_file} declares no service")
service, exe = m[1], m[2]
if re.search(r"^\s*seclabel\b", rc, re.M):
    fail(f"{rc_file} names a seclabel: init takes {service}'s domain from its executable's label instead")
if not exe.startswith("/vendor/bin/"):
    fail(f"{rc_file} runs {exe}, not a program of /vendor/bin, where the Android.bp installs it")
entry_types = {str(r.target) for r in full.terules()
               if r.ruletype == setools.TERuletype.type_transition and str(r.tclass) == "process"
               and str(r.default) == service and "init" in {str(t) for t in r.source.expand()}}
if len(entry_types) != 1:
    fail(f"init enters {service} from {len(entry_types)} types ({' '.join(sorted(entry_types))}), not one")
exec_type = entry_types.pop()
if "entrypoint" not in may(service, exec_type, "file") or "transition" not in may("init", service, "process"):
    fail(f"init may not start {service} from {exec_type}")
# Every line is the one expected: a wider pattern, or another program with
# the label, would have init run that program in the domain. The vendor
# partition is /system/vendor on a device without one of its own.
expected_fc = f"/(vendor|system/vendor)/bin/{re.escape(exe[len('/vendor/bin/'):])} u:object_r:{exec_type}:s0"
for where in (exe, "/system" + exe):
    if not re.fullmatch(expected_fc.split()[0], where):
        fail(f"the expected file_contexts pattern does not match {where}")
lines = [(fc, " ".join(line.split("#", 1)[0].split())) for fc in fc_files for line in open(fc)]
lines = [(fc, line) for fc, line in lines if line]
unexpected = [f"{fc}: \"{line}\"" for fc, line in lines if line != expected_fc]
if unexpected:
    fail(f"file_contexts lines the check does not expect (the one expected: \"{expected_fc}\"): "
         + "; ".join(unexpected))
if len(lines) != 1:
    fail(f"file_contexts hold {len(lines)} lines, not the one \"{expected_fc}\"")
say(f"{rc_file}: service {service} {exe}; file_contexts hold only \"{expected_fc}\", "
    f"which init runs in the domain {service}, from /vendor or /system/vendor; no seclabel")
