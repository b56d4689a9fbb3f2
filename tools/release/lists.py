"""The file lists of a release and the "remove" lists of its updates: writing
them, and checking the published ones."""

import fnmatch
import hashlib
import json
import os

from .common import HEX64, digests_of
from .names import (DRIVE, OWN_FILES, STATE_FILE, clean_name, escape_reason, name_identity,
                    removal_reason)
from .archives import analysed


def removed_paths(old, new):
    """The "remove" list of the update from old to new: the files that new no
    longer has, then the folders that it no longer has, the deepest first. A
    name that Windows takes for one that new still has stays off the list."""
    new_dirs = new.dirs()
    kept = {name_identity(n) for n in list(new.files) + list(new_dirs)}
    files = [n for n in sorted(set(old.files) - set(new.files)) if name_identity(n) not in kept]
    folders = [n for n in sorted(old.dirs() - new_dirs, key=lambda n: (-n.count("/"), n))
               if name_identity(n) not in kept]
    return files + [n + "/" for n in folders]


def is_mutable(name, patterns):
    """Whether a path matches one of the publisher's patterns of files that the
    game or the player changes ("config/*.ini"; "*" does not cross a "/")."""
    parts = name.split("/")
    for pattern in patterns:
        wanted = pattern.strip("/").split("/")
        if len(wanted) == len(parts) and all(fnmatch.fnmatchcase(p, w) for p, w in zip(parts, wanted)):
            return True
    return False


def file_list_body(tree, origins, mutable=()):
    """The list of a version's files, as the launcher reads it. A file that
    matches a pattern of `mutable` is marked so: the launcher puts it back when
    it is missing and otherwise leaves it as the game or the player made it."""
    files = []
    for name in sorted(tree.files):
        md5, sha256 = digests_of(tree.files[name])
        entry = {"path": name, "size": os.path.getsize(tree.files[name]), "sha256": sha256,
                 "archive": origins[name]}
        if is_mutable(name, mutable):
            entry["mutable"] = True
        files.append(entry)
    return (json.dumps({"version": tree.version, "files": files}, indent=1, ensure_ascii=False)
            + "\n").encode("utf-8")


def removal_problems(entry, latest, cache):
    """Problems of an update's "remove" list: a path that makes the launcher
    refuse the whole update, or a file that the new version has. The new
    version's files are known from the update's own archive and, for the
    version that latest.json installs, from the complete archive."""
    problems = []
    for path in entry.remove:
        reason = removal_reason(path)
        if reason:
            problems.append(f"remove {path!r} {reason}; the launcher refuses the update, and "
                            f"players stay at {entry.applies_to}")
    sources = [entry.file]
    if latest is not None and latest.version == entry.version and latest.file != entry.file:
        sources.append(latest.file)
    for file in sources:
        names = cache.get(file, (None, [], []))[2]
        has = {name_identity(n) for n in names if not n.endswith("/")}
        for path in entry.remove:
            if path.endswith("/") or removal_reason(path) or name_identity(path) not in has:
                continue
            if file == entry.file:
                # The launcher compares the update's removals with its own
                # archive before it extracts anything.
                problems.append(f"remove {path!r} names a file that the update's own archive {file} "
                                f"writes; the launcher refuses the update, and players stay at "
                                f"{entry.applies_to}")
            else:
                problems.append(f"remove {path!r} names a file of {entry.version} (in {file}); "
                                "players who update lose it")
    return problems


def list_problems(source, version, name, digest, cache, checked, named=()):
    """Problems of the file list a record names: its digest, its shape, and
    each file against the archive it names."""
    if not name:
        return ["files_sha256 is given without files"]
    reason = escape_reason(name)
    if reason:
        return [f"files {name!r} {reason}"]
    if not HEX64.fullmatch(digest):
        return [f"files_sha256 {digest!r} is not 64 lowercase hexadecimal digits, so the launcher "
                f"refuses {name}"]
    key = (name, digest, version)
    if key in checked:
        return []
    body, missing = source.read(name)
    if missing:
        checked[key] = [f"{name}: {missing}"]
        return checked[key]
    problems = []
    if hashlib.sha256(body).hexdigest() != digest:
        problems.append(f"files_sha256 {digest} does not match {name}, whose SHA-256 is "
                        f"{hashlib.sha256(body).hexdigest()}; the launcher refuses the list")
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        checked[key] = problems + [f"{name} is not valid JSON ({e}); the launcher refuses it"]
        return checked[key]
    if not isinstance(doc, dict) or not isinstance(doc.get("version"), str) or \
            not isinstance(doc.get("files"), list):
        checked[key] = problems + [f"{name} is not a list of files (an object with \"version\" "
                                   "and \"files\"); the launcher refuses it"]
        return checked[key]
    if doc["version"] != version:
        problems.append(f"{name} lists the files of version {doc['version']}, not of {version}; "
                        "the launcher refuses it")
    seen = set()
    for index, item in enumerate(doc["files"]):
        where = f"{name} entry {index}"
        if not isinstance(item, dict) or not isinstance(item.get("path"), str) or \
                not isinstance(item.get("archive"), str) or not isinstance(item.get("sha256"), str) or \
                type(item.get("size")) is not int or item["size"] < 0 or \
                not HEX64.fullmatch(item["sha256"]) or type(item.get("mutable", False)) is not bool:
            problems.append(f"{where} does not have a path, a size, a sha256 and an archive "
                            "(and a \"mutable\" that is true or false, if any); the launcher refuses "
                            "the list")
            continue
        path, archive = item["path"], item["archive"]
        cleaned = clean_name(path)
        if not cleaned or cleaned.startswith("../") or cleaned == ".." or DRIVE.match(path):
            problems.append(f"{where}: the path {path!r} leaves the game folder; the launcher "
                            "refuses the list")
            continue
        if cleaned.lower() in (STATE_FILE,) + OWN_FILES:
            problems.append(f"{where}: the path {path!r} is one of the launcher's own files; the "
                            "launcher refuses the list")
            continue
        if cleaned.lower() in seen:
            problems.append(f"{where}: the path {path!r} comes twice; the launcher refuses the list")
        seen.add(cleaned.lower())
        reason = escape_reason(archive)
        if reason:
            problems.append(f"{where}: the archive {archive!r} {reason}")
            continue
        digests, found, names, contents, _warned = analysed(source, archive, cache)
        if digests is None:
            if archive not in named and not any(f"the archive {archive} is missing" in p for p in problems):
                problems.append(f"{where}: the archive {archive} is missing")
            continue
        held = contents.get(cleaned)
        if held is None:
            problems.append(f"{where}: {archive} holds no entry {path}")
        elif held != (item["size"], item["sha256"]):
            problems.append(f"{where}: {archive} holds {path} with {held[0]} bytes and SHA-256 "
                            f"{held[1]}, not {item['size']} bytes and {item['sha256']}")
    checked[key] = problems
    return problems
