#!/usr/bin/python3
"""Lays out an update server for the launcher, and checks one.

  release.py build --out SERVER_DIR 1.0=client-1.0/ 1.1=client-1.1/ 1.2=client-1.2/
  release.py build --sign-key private.pem --out SERVER_DIR 1.0=client-1.0/ ...
  release.py check SERVER_DIR
  release.py check --public-key public.pem https://updates.example.com/game/

`build` takes the folders of successive client versions, oldest first. It
writes the complete archive of the newest version (or, with --base, of an older
one that new installs then update from), one update archive per step holding
the files added or changed since the version before, and latest.json and
updates.json beside them. Copy the folder's content, as it is, to the
static HTTPS server whose base URL the launcher was built with; upload the
archives before the two manifests, so that no player reads a manifest that
names an archive not there yet.

Extraction only adds and overwrites files, so each update record also lists,
under "remove", the files that its new version no longer has and the folders
that it no longer needs ("maps/retired/"): the launcher removes them once the
archive is extracted (a folder only when nothing is left in it). `build`
computes the list from the two folders. Keep published
archives on the server, under their names and unchanged: players still on an
old version need its updates (`build --extend` adds steps to a published
updates.json), and a partly downloaded archive is resumed by its size.

Beside the archives, `build` writes the list of every file of each version it
can describe (the versions from the one new installs get on): each file's
path, size and SHA-256, and the archive that holds it at that version. Each
manifest record names its version's list ("files") and gives its SHA-256
("files_sha256"). The launcher keeps the installed version's list and, at
every start, fetches back any listed file that is missing or has another size
(with --verify: another SHA-256) from its archive, asking only for that
entry's bytes.

For a launcher built with release keys (LAUNCHER_RELEASE_PUBLIC_KEY), pass
--sign-key with the private key: every manifest record then carries the
archive's "sha256", and latest.json.sig and updates.json.sig hold the
signatures of the two manifests. Upload them with the manifests, after them.

`check` reads the two manifests of a server folder or of a live server and
prints one line for each thing that would break players (among them a "remove"
that the launcher refuses, or that names a file the update's own version has);
its exit status is 1 when it found any. With --public-key it checks as a signed
launcher would. A launcher.exe in an archive that carries no Authenticode
signature gets a warning, which leaves the exit status alone: signing is the
publisher's choice.

Standard library only, and the openssl command for signing.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
import zipfile

LATEST = "latest.json"
UPDATES = "updates.json"
# The launcher's state file. It lives in the game folder beside the client, and
# an archive that carries one would overwrite the player's own.
STATE_FILE = "game.json"
# The launcher's own files beside it, which no list may name and no update
# may remove.
OWN_FILES = ("launcher.log", "launcher.lock", "launcher.files.json")
# Every entry gets the same time, so the same files always make the same
# archive with the same checksum. That matters: players resume a partial
# download by size, so an archive that changes under a published name breaks
# their next run.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
UNIX_HOST = 3
FILE_MODE = stat.S_IFREG | 0o644
EXEC_MODE = stat.S_IFREG | 0o755
DIR_MODE = stat.S_IFDIR | 0o755
MSDOS_DIRECTORY = 0x10
BLOCK = 1 << 20
HEX32 = re.compile(r"[0-9a-f]{32}")
HEX64 = re.compile(r"[0-9a-f]{64}")
SIG = ".sig"
# The DER SubjectPublicKeyInfo of an ECDSA P-256 key starts so; the
# uncompressed point (65 bytes) follows.
P256_KEY_INFO = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
PUBLIC_KEY_BLOCK = re.compile(r"-----BEGIN PUBLIC KEY-----[A-Za-z0-9+/=\s]*-----END PUBLIC KEY-----")
DRIVE = re.compile(r"[A-Za-z]:")
FETCH_TIMEOUT = 30
# The Windows launcher's file name. A launcher that an update carries reaches
# players' machines through the release, so it is looked at for a signature.
WINDOWS_LAUNCHER = "launcher.exe"


class Failure(Exception):
    """A reason to stop; the message is what the publisher reads."""


# ---------------------------------------------------------------------------
# Paths as the launcher reads them
# ---------------------------------------------------------------------------


def clean_elements(path):
    """The path's elements as the launcher cleans names: "/" and "\\" separate,
    empty and "." elements go, and each ".." takes away the element before it
    (one with nothing before it stays)."""
    kept = []
    for element in re.split(r"[/\\]", path):
        if element in ("", "."):
            continue
        if element == ".." and kept and kept[-1] != "..":
            kept.pop()
        else:
            kept.append(element)
    return kept


def escape_reason(path):
    """Why the launcher would refuse this relative path, or None.

    Both "/" and "\\" separate elements, as they do for the Windows build.
    """
    if path == "":
        return "is empty"
    if path[0] in "/\\":
        return "is absolute"
    if DRIVE.match(path):
        return "names a drive"
    kept = clean_elements(path)
    if kept and kept[0] == "..":
        return "leads out of the game folder"
    if not kept:
        return "names no file"
    return None


# Names Windows cannot store as they are: these characters, control
# characters, the device names (with or without an extension) and a dot or
# blank at the end, which Windows drops.
WINDOWS_CHARACTERS = '<>:"|?*'
WINDOWS_DEVICES = frozenset(["CON", "PRN", "AUX", "NUL"] +
                            [f"{port}{n}" for port in ("COM", "LPT") for n in "0123456789\u00b9\u00b2\u00b3"])


def windows_name_reason(path):
    """Why Windows players could not store this entry name, or None.

    Releases are made for Windows players, so the rule holds whatever system
    the release is built on."""
    for element in re.split(r"[/\\]", path):
        if element in ("", ".", ".."):
            continue
        for c in element:
            if ord(c) < 32:
                return f"the name {element!r} holds a control character, which Windows does not allow"
            if c in WINDOWS_CHARACTERS:
                return f"the name {element!r} holds {c!r}, which Windows does not allow in a name"
        if element.split(".")[0].rstrip(" ").upper() in WINDOWS_DEVICES:
            return (f"the name {element!r} is a Windows device name, which no file may have, "
                    "with or without an extension")
        if element[-1] in ". ":
            return f"the name {element!r} ends with a dot or a blank, which Windows drops"
    return None


def name_identity(path):
    """The form in which Windows tells names apart: letter case does not count,
    nor do dots and blanks at the end of an element; "\\" separates as "/"."""
    return "/".join(e if e == ".." else e.rstrip(". ").upper() for e in clean_elements(path))


def removal_reason(path):
    """Why the launcher refuses an update that lists this path under "remove",
    or None. It cleans the path as it cleans entry names: a leading "/" counts
    for nothing."""
    if "\0" in path:
        return "holds a NUL character"
    identity = name_identity(path)
    if identity == ".." or identity.startswith("../"):
        return "leads out of the game folder"
    if DRIVE.match(identity):
        return "names a drive"
    if identity == "":
        return "names the game folder itself"
    if identity == name_identity(STATE_FILE):
        return "is the launcher's state file"
    if identity in {name_identity(n) for n in OWN_FILES}:
        return "is one of the launcher's own files"
    return None


def safe_archive_name(text):
    """A file name made of the version text, safe on every file system."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", text).lstrip(".")
    return name or "_"


# ---------------------------------------------------------------------------
# build
# ---------------------------------------------------------------------------


class Tree:
    """The files and empty folders of one client version, by relative name."""

    def __init__(self, version, root):
        self.version = version
        self.root = root
        self.files = {}  # name -> absolute path
        self.executable = set()
        self.empty_dirs = set()
        self._scan()

    def _scan(self):
        if not os.path.isdir(self.root):
            raise Failure(f"{self.version}: {self.root} is not a folder")
        for folder, dirs, files in os.walk(self.root, onerror=self._walk_error):
            dirs.sort()
            rel_folder = os.path.relpath(folder, self.root)
            rel_folder = "" if rel_folder == "." else rel_folder.replace(os.sep, "/") + "/"
            if not dirs and not files and rel_folder:
                self.empty_dirs.add(rel_folder)
            for name in dirs + files:
                self._add(folder, rel_folder, name, name in files)

    def _walk_error(self, error):
        raise Failure(f"{self.version}: cannot read {error.filename}: {error.strerror}")

    def _add(self, folder, rel_folder, name, is_file):
        full = os.path.join(folder, name)
        rel = rel_folder + name
        try:
            rel.encode("utf-8")
        except UnicodeEncodeError:
            raise Failure(f"{self.version}: {full!r} is not a UTF-8 name") from None
        if "\\" in name:
            raise Failure(f"{self.version}: {rel}: a \"\\\" in a name is a folder separator on Windows")
        reason = windows_name_reason(name)
        if reason:
            raise Failure(f"{self.version}: {rel}: {reason}; the launcher refuses the archive on Windows")
        st = os.lstat(full)
        if stat.S_ISLNK(st.st_mode):
            raise Failure(f"{self.version}: {rel} is a symbolic link; the launcher can only install "
                          "regular files, so copy its target in its place")
        if not is_file:
            return
        if not stat.S_ISREG(st.st_mode):
            raise Failure(f"{self.version}: {rel} is not a regular file")
        if rel == STATE_FILE:
            raise Failure(f"{self.version}: {STATE_FILE} is the launcher's state file; an archive "
                          "that carries one overwrites the player's settings")
        self.files[rel] = full
        if st.st_mode & 0o111:
            self.executable.add(rel)

    def dirs(self):
        """Every folder that the files and empty folders imply."""
        found = set()
        for name in list(self.files) + [d.rstrip("/") for d in self.empty_dirs]:
            parts = name.split("/")
            for i in range(1, len(parts) if name in self.files else len(parts) + 1):
                found.add("/".join(parts[:i]))
        return found


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(BLOCK), fb.read(BLOCK)
            if x != y:
                return False
            if not x:
                return True


def changed_files(old, new):
    """Names in `new` that are missing from `old` or differ from it."""
    names = []
    for name in sorted(new.files):
        if name not in old.files:
            names.append(name)
        elif (name in new.executable) != (name in old.executable):
            names.append(name)
        elif not same_file(old.files[name], new.files[name]):
            names.append(name)
    return names


def step_problems(old, new):
    """Changes between two versions that an update cannot carry."""
    errors, warnings = [], []
    step = f"{old.version} -> {new.version}"
    old_dirs, new_dirs = old.dirs(), new.dirs()
    for name in sorted(set(old.files) & new_dirs):
        errors.append(f"{step}: the file {name} became a folder; extracting into it would fail "
                      "on every player's machine")
    for name in sorted(old_dirs & set(new.files)):
        errors.append(f"{step}: the folder {name} became a file; extracting it would fail "
                      "on every player's machine")
    new_names = {name_identity(n) for n in list(new.files) + list(new_dirs)}
    for name in sorted(set(old.files) - set(new.files) - new_dirs):
        if name_identity(name) in new_names:
            warnings.append(f"{step}: {name} is spelt otherwise in {new.version}; on Windows, where "
                            "letter case does not count, players keep the old spelling")
    return errors, warnings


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


def write_archive(path, tree, names, empty_dirs):
    """A deflated ZIP of the named files (and empty folders), in name order."""
    entries = sorted([(n, False) for n in names] + [(d, True) for d in empty_dirs])
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, is_dir in entries:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.create_system = UNIX_HOST
            if is_dir:
                info.external_attr = (DIR_MODE << 16) | MSDOS_DIRECTORY
                info.compress_type = zipfile.ZIP_STORED
                archive.writestr(info, b"")
                continue
            mode = EXEC_MODE if name in tree.executable else FILE_MODE
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            size = os.path.getsize(tree.files[name])
            info.file_size = size
            with open(tree.files[name], "rb") as src, \
                    archive.open(info, "w", force_zip64=size >= 1 << 31) as dst:
                shutil.copyfileobj(src, dst, BLOCK)


def file_list_body(tree, origins):
    """The list of a version's files, as the launcher reads it."""
    files = []
    for name in sorted(tree.files):
        md5, sha256 = digests_of(tree.files[name])
        files.append({"path": name, "size": os.path.getsize(tree.files[name]), "sha256": sha256,
                      "archive": origins[name]})
    return (json.dumps({"version": tree.version, "files": files}, indent=1, ensure_ascii=False)
            + "\n").encode("utf-8")


def digests_of(path):
    """MD5 and SHA-256 of the file, as the launcher writes them, in one read."""
    md5, sha256 = hashlib.md5(), hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(BLOCK):
            md5.update(block)
            sha256.update(block)
    return md5.hexdigest(), sha256.hexdigest()


# ---------------------------------------------------------------------------
# Release keys (through the openssl command)
# ---------------------------------------------------------------------------


def openssl(*args, data=None):
    try:
        return subprocess.run(["openssl", *args], input=data, capture_output=True, check=False)
    except FileNotFoundError:
        raise Failure("signing needs the openssl command") from None


def public_keys_in(text, what):
    """The PEM blocks of the ECDSA P-256 public keys in text; refuses any other."""
    blocks = PUBLIC_KEY_BLOCK.findall(text)
    if not blocks:
        raise Failure(f"{what} holds no PEM block \"PUBLIC KEY\"")
    for index, block in enumerate(blocks, 1):
        der = openssl("ec", "-pubin", "-conv_form", "uncompressed", "-outform", "DER",
                      data=block.encode())
        if der.returncode or len(der.stdout) != 91 or not der.stdout.startswith(P256_KEY_INFO):
            raise Failure(f"{what}: key {index} is not an ECDSA P-256 (prime256v1) key")
    return blocks


def read_public_keys(path):
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            text = f.read()
    except OSError as e:
        raise Failure(f"read {path}: {e.strerror}") from None
    if "PRIVATE KEY" in text:
        raise Failure(f"{path} holds a private key; give the public keys")
    return public_keys_in(text, path)


def signing_key_public_half(path):
    """The public key of the private signing key, after checking its kind."""
    public = openssl("pkey", "-in", path, "-pubout")
    if public.returncode:
        why = (public.stderr.decode(errors="replace").strip().splitlines() or [""])[0]
        raise Failure(f"--sign-key {path}: not a private key openssl can read: {why}")
    return public_keys_in(public.stdout.decode(), f"--sign-key {path}")


def sign_file(key, path):
    """What a signed launcher checks: DER ECDSA over SHA-256 of the exact bytes."""
    result = openssl("dgst", "-sha256", "-sign", key, "-out", path + SIG, path)
    if result.returncode:
        raise Failure(f"signing {path} failed: {result.stderr.decode(errors='replace').strip()}")


def signature_problem(body, signature, public_keys):
    """None when one of the keys verifies the signature of body, else why not."""
    with tempfile.TemporaryDirectory(prefix="release-sig-") as scratch:
        body_path, sig_path = os.path.join(scratch, "body"), os.path.join(scratch, "sig")
        for path, data in ((body_path, body), (sig_path, signature)):
            with open(path, "wb") as f:
                f.write(data)
        for index, key in enumerate(public_keys):
            key_path = os.path.join(scratch, f"key-{index}.pem")
            with open(key_path, "w") as f:
                f.write(key + "\n")
            if openssl("dgst", "-sha256", "-verify", key_path, "-signature", sig_path,
                       body_path).returncode == 0:
                return None
    return "the signature is not valid for any of the public keys"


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
    archive_names = [full_name] + step_names
    if len(set(archive_names + list(list_names.values()))) != len(archive_names) + len(list_names):
        raise Failure("two versions give the same archive name; use versions that differ in "
                      "letters, digits, '.', '-' or '_'")

    public_keys = signing_key_public_half(args.sign_key) if args.sign_key else None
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
                  "server": args.server}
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
            body = file_list_body(tree, origins)
            with open(os.path.join(staging, list_names[tree.version]), "wb") as f:
                f.write(body)
            lists[tree.version] = {"files": list_names[tree.version],
                                   "files_sha256": hashlib.sha256(body).hexdigest()}
            written_lists.append(list_names[tree.version])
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
                      "server": args.server, "enabled": True}
            remove = removed_paths(old, new)
            if remove:
                record["remove"] = remove
            if public_keys:
                record["sha256"] = sha256
            record.update(lists.get(new.version, {}))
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
            manifests = [UPDATES, UPDATES + SIG, LATEST, LATEST + SIG]
        else:
            stale = [n + SIG for n in (UPDATES, LATEST) if os.path.exists(os.path.join(args.out, n + SIG))]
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
    problems, summary, warned = check_source(args.out, public_keys)
    for line in warned:
        print(f"warning: {line}", file=sys.stderr)
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        return 1
    print(f"checked: {summary}")
    return 0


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
        if signed:
            # An update published before signing began gets its SHA-256 from
            # the archive it names.
            record["sha256"] = e.sha256 or published_sha256(out, e.file)
        if e.files:
            record["files"], record["files_sha256"] = e.files, e.files_sha256
        published.append({"update": record})
    return published


def published_sha256(out, file):
    path = os.path.join(out, *re.split(r"[/\\]", file))
    if escape_reason(file) or not os.path.isfile(path):
        raise Failure(f"{os.path.join(out, UPDATES)} lists {file!r} without a sha256, and "
                      f"{path} is not there to compute it from")
    return digests_of(path)[1]


# ---------------------------------------------------------------------------
# Reading the manifests as the launcher does
# ---------------------------------------------------------------------------


class ShapeError(Exception):
    pass


def reject_constant(name):
    raise ShapeError(f"{name} is not JSON")


def parse_json(body):
    """JSON with every object as its list of key/value pairs."""
    if not body.strip():
        raise ShapeError("the document is empty")
    if body.startswith(b"\xef\xbb\xbf"):
        raise ShapeError("it starts with a byte-order mark")
    # The launcher reads bytes that are not UTF-8 inside a text as U+FFFD.
    text = body.decode("utf-8", errors="replace")
    try:
        return json.loads(text, object_pairs_hook=Pairs, parse_constant=reject_constant)
    except json.JSONDecodeError as e:
        raise ShapeError(f"not valid JSON: {e}") from None


class Pairs(list):
    pass


def field(obj, key, kind, where, notes):
    """The value of one field: the exact key if present, otherwise a key that
    differs only in letter case; the later of two wins."""
    exact = [v for k, v in obj if k == key]
    loose = [v for k, v in obj if k != key and k.lower() == key.lower()]
    for value in exact + loose:
        if kind is list:
            # An array of strings; an object (Pairs) is no array.
            if value is not None and (type(value) is not list or not all(isinstance(v, str) for v in value)):
                raise ShapeError(f"{where}\"{key}\" is {json.dumps(value)}, not an array of strings")
        elif value is not None and not isinstance(value, kind):
            wanted = {bool: "true or false", str: "a string"}.get(kind, "an object")
            raise ShapeError(f"{where}\"{key}\" is {json.dumps(value)}, not {wanted}")
    spellings = sorted({k for k, _ in obj if k.lower() == key.lower()})
    if len(spellings) > 1:
        notes.append(f"{where}spells the key \"{key}\" {len(spellings)} ways "
                     f"({', '.join(spellings)}): which one counts is easy to get wrong")
    values = exact or loose
    value = values[-1] if values else None
    if value is None:
        return {bool: False, list: []}.get(kind, "")
    return value


class Record:
    pass


def decode_latest(body, problems, signed=False):
    """The record, or None after adding why the launcher cannot read it. A
    signed launcher reads "sha256" too; an unsigned one ignores it."""
    notes = []
    try:
        doc = parse_json(body)
        if doc is None:
            doc = Pairs()
        if not isinstance(doc, Pairs):
            raise ShapeError("the top level is not an object")
        latest = Record()
        for key in ("version", "file", "checksum", "server", "files", "files_sha256") + \
                (("sha256",) if signed else ()):
            setattr(latest, key, field(doc, key, str, "", notes))
    except ShapeError as e:
        problems.append(f"{LATEST}: {e}; the launcher stops at its first start on every "
                        "new install")
        return None
    problems += [f"{LATEST}: {n}" for n in notes]
    return latest


UPDATE_FIELDS = (("applies_to", str), ("version", str), ("file", str), ("patchnotes", str),
                 ("checksum", str), ("server", str), ("enabled", bool), ("files", str),
                 ("files_sha256", str), ("remove", list))


def decode_updates(body, problems, signed=False):
    """The entries, or None after adding why the launcher cannot read them."""
    notes = []
    try:
        doc = parse_json(body)
        if doc is None:
            doc = []
        if not isinstance(doc, list) or isinstance(doc, Pairs):
            raise ShapeError("the top level is not an array")
        entries = []
        for index, element in enumerate(doc, 1):
            where = f"entry {index} "
            if not isinstance(element, Pairs):
                raise ShapeError(f"{where}is not an object")
            record = field(element, "update", Pairs, where, notes) or Pairs()
            entry = Record()
            entry.index = index
            for key, kind in UPDATE_FIELDS + ((("sha256", str),) if signed else ()):
                setattr(entry, key, field(record, key, kind, where, notes))
            entries.append(entry)
    except ShapeError as e:
        problems.append(f"{UPDATES}: {e}; the launcher stops at every start")
        return None
    problems += [f"{UPDATES}: {n}" for n in notes]
    return entries


# ---------------------------------------------------------------------------
# check
# ---------------------------------------------------------------------------


class FolderSource:
    def __init__(self, root):
        self.root = root

    def describe(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        """The document's bytes; None and a problem when it cannot be read."""
        try:
            with open(os.path.join(self.root, name), "rb") as f:
                return f.read(), None
        except OSError as e:
            return None, f"cannot read {self.describe(name)}: {e.strerror}"

    def local(self, name):
        """A local path of the archive (given back through done()), or a problem."""
        path = os.path.join(self.root, *re.split(r"[/\\]", name))
        if not os.path.isfile(path):
            return None, f"{name} is missing"
        return path, None

    def done(self, path):
        pass


class UrlSource:
    def __init__(self, base):
        self.base = base if base.endswith("/") else base + "/"
        self.temp = tempfile.TemporaryDirectory(prefix="release-check-")

    def describe(self, name):
        return self.base + name

    def _open(self, name):
        # Plain concatenation, nothing escaped: the launcher builds the URL so.
        return urllib.request.urlopen(self.base + name, timeout=FETCH_TIMEOUT)

    def read(self, name):
        try:
            with self._open(name) as response:
                return response.read(), None
        except urllib.error.HTTPError as e:
            return None, f"{self.describe(name)} answers HTTP {e.code}"
        except (urllib.error.URLError, OSError, ValueError) as e:
            reason = getattr(e, "reason", e)
            return None, f"cannot fetch {self.describe(name)}: {reason}"

    def local(self, name):
        path = os.path.join(self.temp.name, hashlib.md5(name.encode()).hexdigest())
        try:
            with self._open(name) as response, open(path, "wb") as out:
                shutil.copyfileobj(response, out, BLOCK)
        except urllib.error.HTTPError as e:
            return None, f"{name} is missing: {self.describe(name)} answers HTTP {e.code}"
        except (urllib.error.URLError, OSError, ValueError) as e:
            reason = getattr(e, "reason", e)
            return None, f"cannot fetch {self.describe(name)}: {reason}"
        return path, None

    def done(self, path):
        os.remove(path)


# Authenticode: a signed Windows program carries, in the certificate table that
# its security data directory points at (with a file offset, not an address),
# an entry of type PKCS#7 SignedData whose content is Microsoft's indirect data
# (the program's digest).
SECURITY_DIRECTORY = 4
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
OID_SIGNED_DATA = bytes.fromhex("06092a864886f70d010702")  # 1.2.840.113549.1.7.2
OID_SPC_INDIRECT_DATA = bytes.fromhex("060a2b060104018237020104")  # 1.3.6.1.4.1.311.2.1.4


def has_authenticode_signature(data):
    """Whether the Windows program in `data` carries an Authenticode signature.
    Only its presence is seen here, not whether it verifies: that takes the
    certificates (osslsigncode verify, or signtool verify on Windows)."""
    def number(fmt, offset):
        if offset < 0 or offset + struct.calcsize(fmt) > len(data):
            raise ValueError("truncated")
        return struct.unpack_from(fmt, data, offset)[0]

    try:
        if data[:2] != b"MZ":
            return False
        pe = number("<I", 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            return False
        optional = pe + 24
        magic = number("<H", optional)
        count_at, directories = {0x10B: (92, 96), 0x20B: (108, 112)}.get(magic, (None, None))
        if count_at is None or number("<I", optional + count_at) <= SECURITY_DIRECTORY:
            return False
        offset = number("<I", optional + directories + 8 * SECURITY_DIRECTORY)
        size = number("<I", optional + directories + 8 * SECURITY_DIRECTORY + 4)
        end = offset + size
        if not offset or not size or end > len(data):
            return False
        while offset + 8 <= end:
            length, kind = number("<I", offset), number("<H", offset + 6)
            if length < 8 or offset + length > end:
                return False
            content = data[offset + 8:offset + length]
            if (kind == WIN_CERT_TYPE_PKCS_SIGNED_DATA and content[:1] == b"\x30"
                    and OID_SIGNED_DATA in content[:32] and OID_SPC_INDIRECT_DATA in content):
                return True
            offset += (length + 7) & ~7
    except ValueError:
        return False
    return False


def archive_problems(path):
    """What would make the launcher fail while extracting this archive, and
    what players would meet that is the publisher's choice (warnings)."""
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError, ValueError) as e:
        return [f"is not a valid ZIP archive ({e})"], [], {}, []
    problems, names, contents, warnings = [], [], {}, []
    with archive:
        for info in archive.infolist():
            name = info.filename
            names.append(name)
            reason = escape_reason(name)
            if reason:
                problems.append(f"holds the entry {name!r}, which {reason}")
                continue
            reason = windows_name_reason(name)
            if reason:
                problems.append(f"holds the entry {name!r}, which the Windows launcher refuses: {reason}")
                continue
            if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                problems.append(f"holds the entry {name!r} compressed with method "
                                f"{info.compress_type}; only stored and deflated can be read")
                continue
            if info.flag_bits & 0x1:
                problems.append(f"holds the entry {name!r} encrypted")
                continue
            if name.rstrip("/").lower() == STATE_FILE:
                problems.append(f"holds {STATE_FILE}, which overwrites the player's state file")
            launcher = re.split(r"[/\\]", name)[-1].lower() == WINDOWS_LAUNCHER
            try:
                digest = hashlib.sha256()
                with archive.open(info) as data:
                    if launcher:
                        program = b""
                    while block := data.read(BLOCK):
                        digest.update(block)
                        if launcher:
                            program += block
                if not name.endswith("/"):
                    # What extracting it leaves at its place: the last entry of the name.
                    contents[clean_name(name)] = (info.file_size, digest.hexdigest())
            except (zipfile.BadZipFile, OSError, EOFError, ValueError,
                    NotImplementedError) as e:
                problems.append(f"holds the entry {name!r}, which cannot be read ({e})")
                continue
            if launcher and not has_authenticode_signature(program):
                warnings.append(f"holds {name} without an Authenticode signature: Windows names "
                                "no publisher for it and SmartScreen may hold it back; sign it "
                                "before it goes into the release folder")
    return problems, names, contents, warnings


def clean_name(path):
    """The entry name or listed path as the launcher cleans it."""
    return "/".join(clean_elements(path))


def analysed(source, file, cache):
    """The archive's digests, problems, entry names, entry contents and
    warnings, read once."""
    if file not in cache:
        path, missing = source.local(file)
        if missing:
            cache[file] = (None, [missing], [], {}, [])
        else:
            digests = digests_of(path)
            found, names, contents, warned = archive_problems(path)
            cache[file] = (digests, [f"{file} {p}" for p in found], names, contents,
                           [f"{file} {w}" for w in warned])
            source.done(path)
    return cache[file]


def file_problems(source, file, checksum, sha256, cache):
    """Problems of one archive named by a manifest, each without its prefix.
    sha256 is None for an unsigned launcher, which does not check it."""
    problems = []
    reason = escape_reason(file)
    if reason:
        return [f"file {file!r} {reason}"]
    if not HEX32.fullmatch(checksum):
        problems.append(f"checksum {checksum!r} is not 32 lowercase hexadecimal digits, "
                        "so the archive never passes verification")
    if sha256 is not None and not HEX64.fullmatch(sha256):
        problems.append(f"sha256 {sha256!r} is not 64 lowercase hexadecimal digits, "
                        "so the archive never passes verification in a signed launcher")
    digests, found, names, _contents, _warned = analysed(source, file, cache)
    problems += found
    if digests is not None and HEX32.fullmatch(checksum) and digests[0] != checksum:
        problems.append(f"checksum {checksum} does not match {file}, whose MD5 is {digests[0]}")
    if digests is not None and sha256 and HEX64.fullmatch(sha256) and digests[1] != sha256:
        problems.append(f"sha256 {sha256} does not match {file}, whose SHA-256 is {digests[1]}")
    base = file.replace("\\", "/").lstrip("/")
    if any(n.lstrip("/") == base for n in names):
        problems.append(f"{file} holds an entry of its own name, which overwrites the archive "
                        "while it is being extracted")
    return problems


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
            if not path.endswith("/") and not removal_reason(path) and name_identity(path) in has:
                problems.append(f"remove {path!r} names a file of {entry.version} (in {file}); "
                                "players who update lose it")
    return problems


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
    body, missing = source.read(LATEST)
    if missing:
        problems.append(f"{LATEST}: {missing}")
    elif signature_refused(source, LATEST, body, public_keys, problems,
                           "a signed launcher installs nothing on a new install"):
        pass
    else:
        latest = decode_latest(body, problems, signed)
    body, missing = source.read(UPDATES)
    if missing:
        problems.append(f"{UPDATES}: {missing}")
    elif signature_refused(source, UPDATES, body, public_keys, problems,
                           "a signed launcher applies no update"):
        pass
    else:
        entries = decode_updates(body, problems, signed)

    cache = {}
    if latest is not None:
        if latest.version == "":
            problems.append(f"{LATEST}: version is empty, so the launcher installs the whole "
                            "client again at every start")
        problems += [f"{LATEST}: {p}" for p in file_problems(
            source, latest.file, latest.checksum, latest.sha256 if signed else None, cache)]
        if re.search(r"[/\\]", latest.file.strip("/\\")) and not escape_reason(latest.file):
            problems.append(f"{LATEST}: file {latest.file!r} lies in a folder; the launcher "
                            "creates no folder for a download, so a new install cannot save it")
    for e in entries or []:
        label = f"{UPDATES} entry {e.index} ({e.applies_to} -> {e.version})"
        problems += [f"{label}: {p}" for p in file_problems(
            source, e.file, e.checksum, e.sha256 if signed else None, cache)]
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
            if checked_lists:
                summary += f"; {len(checked_lists)} file list{'s' if len(checked_lists) != 1 else ''} checked"
    warnings = [w for *_, warned in cache.values() for w in warned]
    return problems, summary, warnings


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
                not HEX64.fullmatch(item["sha256"]):
            problems.append(f"{where} does not have a path, a size, a sha256 and an archive; "
                            "the launcher refuses the list")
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


def signature_refused(source, name, body, public_keys, problems, consequence):
    """Whether a signed launcher refuses the manifest, after adding why."""
    if public_keys is None:
        return False
    signature, missing = source.read(name + SIG)
    why = missing or signature_problem(body, signature, public_keys)
    if why:
        problems.append(f"{name}: signature: {why}; {consequence}")
    return why is not None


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


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="release.py", description=__doc__.rsplit("\n\n", 1)[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)

    b = commands.add_parser(
        "build", help="lay out an update server from the folders of client versions")
    b.add_argument("--out", required=True, help="the server folder to write")
    b.add_argument("--name", default="client", help="first part of the archive names "
                   "(default: client)")
    b.add_argument("--base", metavar="VERSION",
                   help="the version whose complete archive new installs get (default: the "
                   "newest); they then apply the updates from it. An old base spares uploading "
                   "the whole client with every release")
    b.add_argument("--server", default="", help="the \"server\" text of every manifest record")
    b.add_argument("--patchnotes", action="append", default=[], metavar="VERSION=TEXT",
                   help="patch notes of the update that leads to VERSION")
    b.add_argument("--extend", action="store_true",
                   help=f"keep the updates already listed in OUT/{UPDATES} and add the new ones")
    b.add_argument("--force", action="store_true",
                   help="overwrite archives of the same name whose content differs")
    b.add_argument("--sign-key", metavar="PRIVATE_PEM",
                   help="ECDSA P-256 private key: adds \"sha256\" to every record and writes "
                   f"{LATEST}{SIG} and {UPDATES}{SIG}, for a launcher built with its public key")
    b.add_argument("versions", nargs="+", metavar="VERSION=FOLDER",
                   help="client versions, oldest first")
    b.set_defaults(run=build)

    c = commands.add_parser("check", help="report what in a server's manifests would break players")
    c.add_argument("source", help="a server folder, or the https:// base URL of a server")
    c.add_argument("--public-key", metavar="PUBLIC_PEM",
                   help="check as a launcher built with these public keys (one or more in the "
                   "PEM file): signatures and \"sha256\" fields")
    c.set_defaults(run=check)

    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except Failure as e:
        print(f"release.py: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
