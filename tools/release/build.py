"""`release.py build`: lays out a server folder from the folders of client
versions."""

import hashlib
import json
import os
import re
import sys
import tempfile

from .common import Failure, LATEST, SIG, UPDATES, digests_of, same_file
from .names import escape_reason, safe_archive_name
from .versions import Tree, changed_files, step_problems
from .archives import EXEC_MODE, FILE_MODE, write_archive
from .lists import file_list_body, removed_paths
from .signing import sign_file, signing_key_public_half
from .manifests import decode_updates
from .check import report_check
from .patches import write_patch_archive
from .snapshot import SNAPSHOT, expiry, next_sequence, write_snapshot


def parse_pairs(values, what):
    pairs = []
    for value in values:
        key, sep, rest = value.partition("=")
        if not sep:
            raise Failure(f"{what} {value!r}: expected VERSION=...")
        pairs.append((key, rest))
    return pairs


def refuse_changed_archives(staging, out, names):
    """An archive already published under a name must keep its bytes."""
    for name in names:
        old = os.path.join(out, name)
        if os.path.exists(old) and not same_file(os.path.join(staging, name), old):
            raise Failure(f"{old} exists with other content; players who downloaded part of it "
                          "would resume into the new one. Give the version a new name, or pass "
                          "--force if the old one was never published")


def build(args):
    versions = parse_pairs(args.versions, "version")
    names = [v for v, _ in versions]
    if any(v == "" for v in names):
        raise Failure("a version name is empty; the launcher reads an empty version as "
                      "\"not installed\"")
    duplicates = sorted({v for v in names if names.count(v) > 1})
    if duplicates:
        raise Failure(f"version {duplicates[0]} is given twice")
    notes = dict(parse_pairs(args.patchnotes, "--patchnotes"))
    unknown = sorted(set(notes) - set(names))
    if unknown:
        raise Failure(f"--patchnotes names {unknown[0]}, which is not a version being built")

    trees = [Tree(v, d) for v, d in versions]
    warnings, errors = [], []
    for old, new in zip(trees, trees[1:]):
        e, w = step_problems(old, new)
        errors += e
        warnings += w
    if errors:
        raise Failure("\n".join(errors))

    prefix = safe_archive_name(args.name)
    base = trees[-1]
    if args.base is not None:
        base = next((t for t in trees if t.version == args.base), None)
        if base is None:
            raise Failure(f"--base {args.base} is not one of the versions being built")
    full_name = f"{prefix}-{safe_archive_name(base.version)}.zip"
    list_names = {t.version: f"{prefix}-{safe_archive_name(t.version)}.files.json" for t in trees}
    step_names = [f"{prefix}-{safe_archive_name(o.version)}-to-{safe_archive_name(n.version)}.zip"
                  for o, n in zip(trees, trees[1:])]
    patch_names = [name[:-len(".zip")] + ".patches" for name in step_names]
    archive_names = [full_name] + step_names
    if len(set(archive_names + list(list_names.values()))) != len(archive_names) + len(list_names):
        raise Failure("two versions give the same archive name; use versions that differ in "
                      "letters, digits, '.', '-' or '_'")

    public_keys = signing_key_public_half(args.sign_key) if args.sign_key else None
    # Read before anything is written: a snapshot that cannot be read stops the run.
    sequence = next_sequence(args.out) if public_keys else None
    expires = expiry(args) if public_keys else None
    updates = []
    if args.extend:
        updates = read_published_updates(args.out, signed=bool(public_keys))
        taken = {e["update"]["applies_to"] for e in updates}
        clash = [o.version for o in trees[:-1] if o.version in taken]
        if clash:
            raise Failure(f"{os.path.join(args.out, UPDATES)} already has an update from {clash[0]}")

    os.makedirs(args.out, exist_ok=True)
    written = []
    with tempfile.TemporaryDirectory(dir=args.out, prefix=".release-") as staging:
        write_archive(os.path.join(staging, full_name), base, sorted(base.files),
                      base.empty_dirs)
        md5, sha256 = digests_of(os.path.join(staging, full_name))
        latest = {"version": base.version, "file": full_name, "checksum": md5,
                  "server": args.server, "size": os.path.getsize(os.path.join(staging, full_name))}
        if public_keys:
            latest["sha256"] = sha256
        # Where each file of a version lies: from the complete archive on,
        # each step's archive holds what it changed. Versions before it are in
        # no archive whole, and get no list.
        origins = None
        lists = {}
        written_lists = []
        for index, tree in enumerate(trees):
            if tree is base:
                origins = {name: full_name for name in tree.files}
            elif origins is not None:
                step = step_names[index - 1]
                origins = {name: origins[name] for name in tree.files if name in origins}
                for name in changed_files(trees[index - 1], tree):
                    origins[name] = step
            else:
                continue
            body = file_list_body(tree, origins, args.mutable)
            with open(os.path.join(staging, list_names[tree.version]), "wb") as f:
                f.write(body)
            lists[tree.version] = {"files": list_names[tree.version],
                                   "files_sha256": hashlib.sha256(body).hexdigest()}
            written_lists.append(list_names[tree.version])
        # A version before the base keeps the list it was published with, as
        # players who hold it have it: while that list still describes the
        # version's files, the step from it gets its patch archive.
        for tree in trees:
            if tree.version not in lists:
                published = published_list(args.out, list_names[tree.version], tree)
                if published is not None:
                    lists[tree.version] = {"files": list_names[tree.version],
                                           "files_sha256": hashlib.sha256(published).hexdigest()}
        latest.update(lists.get(base.version, {}))
        for (old, new), name in zip(zip(trees, trees[1:]), step_names):
            names_changed = changed_files(old, new)
            if not names_changed and not (new.empty_dirs - old.empty_dirs):
                warnings.append(f"{old.version} -> {new.version}: nothing changed; the update "
                                "archive is empty")
            write_archive(os.path.join(staging, name), new, names_changed,
                          new.empty_dirs - old.empty_dirs)
            md5, sha256 = digests_of(os.path.join(staging, name))
            record = {"applies_to": old.version, "version": new.version, "file": name,
                      "patchnotes": notes.get(new.version, ""), "checksum": md5,
                      "server": args.server, "enabled": True,
                      "size": os.path.getsize(os.path.join(staging, name))}
            remove = removed_paths(old, new)
            if remove:
                record["remove"] = remove
            if public_keys:
                record["sha256"] = sha256
            record.update(lists.get(new.version, {}))
            # Patches serve a launcher that holds the older version's list.
            if args.patches and old.version in lists and new.version in lists and names_changed:
                patch_name = patch_names[step_names.index(name)]
                patch_path = os.path.join(staging, patch_name)
                write_patch_archive(patch_path, old, new, names_changed,
                                    lambda n, t=new: EXEC_MODE if n in t.executable else FILE_MODE,
                                    new.empty_dirs - old.empty_dirs)
                md5, sha256 = digests_of(patch_path)
                record.update({"patch_file": patch_name, "patch_size": os.path.getsize(patch_path),
                               "patch_checksum": md5})
                if public_keys:
                    record["patch_sha256"] = sha256
                archive_names.append(patch_name)
            updates.append({"update": record})
        manifests = [UPDATES, LATEST]
        for name, document in ((UPDATES, updates), (LATEST, latest)):
            with open(os.path.join(staging, name), "w", encoding="utf-8", newline="\n") as f:
                json.dump(document, f, indent=2, ensure_ascii=False)
                f.write("\n")
        if public_keys:
            for name in (UPDATES, LATEST):
                sign_file(args.sign_key, os.path.join(staging, name))
            # Each signature after its manifest: a launcher that reads the new
            # manifest with the old signature refuses it for one run, and no
            # more than that.
            # The snapshot last: until it is replaced, the old one refuses the
            # new manifests for a run, as an old signature does.
            write_snapshot(staging, args.sign_key, sequence, expires,
                           {name: read_bytes(os.path.join(staging, name)) for name in (UPDATES, LATEST)})
            manifests = [UPDATES, UPDATES + SIG, LATEST, LATEST + SIG, SNAPSHOT, SNAPSHOT + SIG]
        else:
            stale = [n + SIG for n in (UPDATES, LATEST, SNAPSHOT)
                     if os.path.exists(os.path.join(args.out, n + SIG))]
            warnings += [f"{os.path.join(args.out, n)} is left from a signed release and does not "
                         "sign the new manifests: signed launchers refuse them" for n in stale]
        if not args.force:
            refuse_changed_archives(staging, args.out, archive_names)
        # Archives and lists first, then the manifests that name them.
        for name in archive_names + written_lists + manifests:
            os.replace(os.path.join(staging, name), os.path.join(args.out, name))
            written.append(name)

    for line in warnings:
        print(f"warning: {line}", file=sys.stderr)
    for name in written:
        print(os.path.join(args.out, name))
    return report_check(args.out, public_keys)


def published_list(out, name, tree):
    """The body of the list `name` already in `out`, when it lists exactly the
    files of `tree`; None otherwise."""
    try:
        body = read_bytes(os.path.join(out, name))
        doc = json.loads(body)
        listed = {f["path"]: (f["size"], f["sha256"]) for f in doc["files"]}
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if doc.get("version") != tree.version or set(listed) != set(tree.files):
        return None
    for name_, path in tree.files.items():
        if listed[name_] != (os.path.getsize(path), digests_of(path)[1]):
            return None
    return body


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_published_updates(out, signed):
    path = os.path.join(out, UPDATES)
    try:
        with open(path, "rb") as f:
            body = f.read()
    except FileNotFoundError:
        return []
    except OSError as e:
        raise Failure(f"read {path}: {e.strerror}") from None
    problems = []
    entries = decode_updates(body, problems, signed)
    if problems:
        raise Failure(f"{path}: {problems[0]}")
    published = []
    for e in entries:
        record = {"applies_to": e.applies_to, "version": e.version, "file": e.file,
                  "patchnotes": e.patchnotes, "checksum": e.checksum, "server": e.server,
                  "enabled": e.enabled}
        if e.remove:
            record["remove"] = e.remove
        size = published_size(out, e.file)
        if size is not None:
            record["size"] = size
        if signed:
            # An update published before signing began gets its SHA-256 from
            # the archive it names.
            record["sha256"] = e.sha256 or published_sha256(out, e.file)
        if e.files:
            record["files"], record["files_sha256"] = e.files, e.files_sha256
        if e.patch_file:
            record.update({"patch_file": e.patch_file, "patch_size": e.patch_size,
                           "patch_checksum": e.patch_checksum})
            if signed:
                record["patch_sha256"] = e.patch_sha256 or published_sha256(out, e.patch_file)
        published.append({"update": record})
    return published


def published_size(out, file):
    """The length of a published archive, or None when it is not there."""
    path = os.path.join(out, *re.split(r"[/\\]", file))
    if escape_reason(file) or not os.path.isfile(path):
        return None
    return os.path.getsize(path)


def published_sha256(out, file):
    path = os.path.join(out, *re.split(r"[/\\]", file))
    if escape_reason(file) or not os.path.isfile(path):
        raise Failure(f"{os.path.join(out, UPDATES)} lists {file!r} without a sha256, and "
                      f"{path} is not there to compute it from")
    return digests_of(path)[1]
