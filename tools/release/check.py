"""`release.py check`: what in a server's manifests would break players."""

import os
import re
import sys

from .common import Failure, LATEST, UPDATES
from .names import escape_reason
from .archives import file_problems
from .lists import list_problems, removal_problems
from .signing import read_public_keys, signature_refused
from .manifests import decode_latest, decode_updates
from .patches import patch_problems
from .sources import FolderSource, UrlSource
from .snapshot import snapshot_problems


def walk(entries, start):
    """Follows the chain as the launcher does from `start`: the versions it
    passes, and whether it came back to a version it had already left."""
    seen = []
    current = start
    while True:
        entry = next((e for e in entries if e.applies_to == current), None)
        if entry is None:
            return seen + [current], False
        if current in seen:
            return seen[seen.index(current):] + [current], True
        seen.append(current)
        current = entry.version


def chain_problems(latest, entries):
    """Problems of the chain, and the version where new installs end."""
    problems = []
    newest = latest.version if latest else None
    first = {}
    for e in entries:
        label = f"{UPDATES} entry {e.index} ({e.applies_to} -> {e.version})"
        if e.applies_to in first:
            problems.append(f"{label} has the same applies_to as entry {first[e.applies_to]} "
                            "and is never applied")
            continue
        first[e.applies_to] = e.index
        if e.version == e.applies_to:
            problems.append(f"{label} leads from a version to itself")
        elif e.version == "":
            problems.append(f"{label} records an empty version, after which the launcher "
                            "installs the whole client again")
    if not newest:
        return problems, None  # reported with latest.json
    # New installs get latest.json's version and then follow the chain from it;
    # every player should end where they do.
    path, looped = walk(entries, newest)
    target = newest if looped else path[-1]
    if target == newest:
        goal = f"the newest version {newest} ({LATEST})"
    else:
        goal = f"{target}, where new installs end ({LATEST} names {newest})"
    # Nobody stands at the empty version: the launcher installs the client first.
    starts = list(dict.fromkeys([newest] + [e.applies_to for e in entries if e.applies_to]))
    order = {v: i for i, v in reversed(list(enumerate(e.applies_to for e in entries)))}
    cycles, stranded = [], {}
    for start in starts:
        path, looped = walk(entries, start)
        if looped:
            ring = path[:-1]
            if len(ring) > 1 and set(ring) not in [set(c) for c in cycles]:
                # Shown from the version listed first, whichever start found it.
                at = min(range(len(ring)), key=lambda i: order.get(ring[i], len(order)))
                cycles.append(ring[at:] + ring[:at])
        elif path[-1] not in (target, ""):
            stranded.setdefault(path[-1], []).append(start)
    for ring in cycles:
        problems.append(f"{UPDATES}: the chain goes round in a cycle: "
                        f"{' -> '.join(ring + ring[:1])}")
    for end, froms in stranded.items():
        problems.append(f"{UPDATES}: from {', '.join(froms)} the chain ends at {end}, "
                        f"not at {goal}")
    return problems, target


def check_source(location, public_keys=None):
    """Problems and a summary; with public_keys, as a launcher built with them
    reads the server."""
    if re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", location):
        if not location.lower().startswith("https://"):
            raise Failure(f"{location}: the launcher speaks HTTPS only")
        source = UrlSource(location)
    else:
        if not os.path.isdir(location):
            raise Failure(f"{location} is not a folder")
        source = FolderSource(location)

    problems = []
    latest = entries = None
    signed = public_keys is not None
    bodies = {}
    body, missing = source.read(LATEST)
    bodies[LATEST] = body
    if missing:
        problems.append(f"{LATEST}: {missing}")
    elif signature_refused(source, LATEST, body, public_keys, problems,
                           "a signed launcher installs nothing on a new install"):
        pass
    else:
        latest = decode_latest(body, problems, signed)
    body, missing = source.read(UPDATES)
    bodies[UPDATES] = body
    if missing:
        problems.append(f"{UPDATES}: {missing}")
    elif signature_refused(source, UPDATES, body, public_keys, problems,
                           "a signed launcher applies no update"):
        pass
    else:
        entries = decode_updates(body, problems, signed)

    snapshot_warnings = []
    snapshot = snapshot_problems(source, bodies, public_keys, problems, snapshot_warnings) if signed else None

    cache = {}
    if latest is not None:
        if latest.version == "":
            problems.append(f"{LATEST}: version is empty, so the launcher installs the whole "
                            "client again at every start")
        problems += [f"{LATEST}: {p}" for p in file_problems(
            source, latest.file, latest.checksum, latest.sha256 if signed else None, cache, latest.size)]
        if re.search(r"[/\\]", latest.file.strip("/\\")) and not escape_reason(latest.file):
            problems.append(f"{LATEST}: file {latest.file!r} lies in a folder; the launcher "
                            "creates no folder for a download, so a new install cannot save it")
    for e in entries or []:
        label = f"{UPDATES} entry {e.index} ({e.applies_to} -> {e.version})"
        problems += [f"{label}: {p}" for p in file_problems(
            source, e.file, e.checksum, e.sha256 if signed else None, cache, e.size)]
        problems += [f"{label}: {p}" for p in removal_problems(e, latest, cache)]
    checked_lists = {}
    # A missing archive that a record names is reported with the record.
    named = {r.file for r in ([latest] if latest is not None else []) + (entries or [])}
    if latest is not None and (latest.files or latest.files_sha256):
        problems += [f"{LATEST}: {p}" for p in list_problems(
            source, latest.version, latest.files, latest.files_sha256, cache, checked_lists, named)]
    for e in entries or []:
        if e.files or e.files_sha256:
            label = f"{UPDATES} entry {e.index} ({e.applies_to} -> {e.version})"
            problems += [f"{label}: {p}" for p in list_problems(
                source, e.version, e.files, e.files_sha256, cache, checked_lists, named)]
    for e in entries or []:
        if e.patch_file:
            label = f"{UPDATES} entry {e.index} ({e.applies_to} -> {e.version})"
            older = [r.files for r in ([latest] if latest is not None else []) + (entries or [])
                     if r.version == e.applies_to and r.files]
            problems += [f"{label}: {p}" for p in patch_problems(
                source, e, older[0] if older else "", signed)]
    summary = None
    if entries is not None:
        found, target = chain_problems(latest, entries)
        problems += found
        if latest is not None and target:
            summary = f"new installs get {latest.version}"
            if target != latest.version:
                summary += f" and update to {target}"
            summary += f"; {len(entries)} update{'s' if len(entries) != 1 else ''} listed"
            if signed:
                summary += "; signatures and SHA-256 digests verified"
            if snapshot:
                summary += f"; {snapshot}"
            if checked_lists:
                summary += f"; {len(checked_lists)} file list{'s' if len(checked_lists) != 1 else ''} checked"
    warnings = snapshot_warnings + [w for *_, warned in cache.values() for w in warned]
    return problems, summary, warnings


def report_check(out, public_keys):
    """What build and refresh print after writing: the check of the folder,
    as a signed launcher would read it when public_keys are given."""
    problems, summary, warned = check_source(out, public_keys)
    for line in warned:
        print(f"warning: {line}", file=sys.stderr)
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        return 1
    print(f"checked: {summary}")
    return 0


def check(args):
    public_keys = read_public_keys(args.public_key) if args.public_key else None
    problems, summary, warnings = check_source(args.source, public_keys)
    for line in warnings:
        print(f"warning: {line}", file=sys.stderr)
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} problem{'s' if len(problems) != 1 else ''} found", file=sys.stderr)
        return 1
    print(f"ok: {args.source}: {summary}")
    return 0
