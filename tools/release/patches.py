"""Binary patches of an update step: made by `build`, applied by `check`.

A patch from an older file to a newer one is three streams (the launcher's
installed/patch.hpp describes them): control (a header, then records of add,
copy and seek), diff and extra. Debian's bsdiff computes them; its BSDIFF40
output (a 32-byte header and three bzip2 blocks) is re-encoded here. bsdiff
takes about 17 times the older file's size in memory, so a file larger than
WINDOW is diffed window by window, each window of the newer file against the
same region of the older one widened by MARGIN on both sides: memory stays
bounded whatever the file's size, at the cost of matches that lie further
away.

A step's patch archive holds, deflated, `patch/<path>`, `diff/<path>` and
`extra/<path>` for each file it patches, and `whole/<path>` for each file that
it adds or whose patch does not pack smaller than the file itself.
"""

import bz2
import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

from .common import BLOCK, HEX32, HEX64, Failure, digests_of
from .names import escape_reason

MAGIC = b"LNPATCH\x01"
HEADER = struct.Struct("<QQ")
RECORD = struct.Struct("<QQq")
WINDOW = 32 << 20
MARGIN = 8 << 20
ENTRY_PREFIXES = ("patch/", "diff/", "extra/")
WHOLE = "whole/"


def _bsdiff_number(b):
    """bsdiff's numbers: 63 bits of magnitude and a sign bit, little-endian."""
    value = int.from_bytes(b[:7], "little") | ((b[7] & 0x7F) << 56)
    return -value if b[7] & 0x80 else value


def _read_range(path, start, length):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(length)


def _bsdiff(old, new, scratch):
    """The records, diff bytes and extra bytes of bsdiff's patch from old to
    new (both bytes)."""
    if not old or not new:  # bsdiff maps both files, and an empty file maps to nothing
        return ([(0, len(new), 0)] if new else []), b"", new
    paths = [os.path.join(scratch, n) for n in ("old", "new", "patch")]
    for path, data in zip(paths, (old, new)):
        with open(path, "wb") as f:
            f.write(data)
    try:
        subprocess.run(["bsdiff", *paths], check=True, capture_output=True)
    except FileNotFoundError:
        raise Failure("bsdiff is not installed (Debian: apt-get install bsdiff); "
                      "or build with --no-patches") from None
    except subprocess.CalledProcessError as e:
        raise Failure(f"bsdiff failed: {e.stderr.decode(errors='replace').strip()}") from None
    with open(paths[2], "rb") as f:
        data = f.read()
    if data[:8] != b"BSDIFF40":
        raise Failure("bsdiff wrote a patch of an unknown format")
    control_length, diff_length = _bsdiff_number(data[8:16]), _bsdiff_number(data[16:24])
    control = bz2.decompress(data[32:32 + control_length])
    diff = bz2.decompress(data[32 + control_length:32 + control_length + diff_length])
    extra = bz2.decompress(data[32 + control_length + diff_length:])
    records = [tuple(_bsdiff_number(control[i + k:i + k + 8]) for k in (0, 8, 16))
               for i in range(0, len(control), 24)]
    return records, diff, extra


def make_patch(old_path, new_path, out_paths, scratch):
    """Writes the patch from the file at old_path to the one at new_path into
    the three files out_paths (control, diff, extra)."""
    old_size, new_size = os.path.getsize(old_path), os.path.getsize(new_path)
    with open(out_paths[0], "wb") as control, open(out_paths[1], "wb") as diff, \
            open(out_paths[2], "wb") as extra:
        control.write(MAGIC + HEADER.pack(new_size, old_size))
        at = 0  # the older file's offset where the records left it
        for start in range(0, max(new_size, 1), WINDOW):
            region = max(0, start - MARGIN)
            region_end = min(old_size, start + WINDOW + MARGIN)
            old = _read_range(old_path, region, max(0, region_end - region))
            new = _read_range(new_path, start, WINDOW)
            records, diff_bytes, extra_bytes = _bsdiff(old, new, scratch)
            if region != at:
                control.write(RECORD.pack(0, 0, region - at))
            at = region
            for add, copy, seek in records:
                control.write(RECORD.pack(add, copy, seek))
                at += add + seek
            diff.write(diff_bytes)
            extra.write(extra_bytes)


def deflated_size(path):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    size = 0
    with open(path, "rb") as f:
        while block := f.read(BLOCK):
            size += len(packer.compress(block))
    return size + len(packer.flush())


def entry_cost(name):
    """What an entry adds to an archive besides its data: its local header and
    its central directory record, each with the name."""
    return 30 + 46 + 2 * len(name.encode())


def _add_file(archive, name, path, mode):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    size = os.path.getsize(path)
    info.file_size = size
    with open(path, "rb") as src, archive.open(info, "w", force_zip64=size >= 1 << 31) as dst:
        shutil.copyfileobj(src, dst, BLOCK)


def write_patch_archive(path, old, new, names, file_mode, empty_dirs=()):
    """The patch archive of the step from the tree old to the tree new, for
    the changed names and the empty folders the step adds (which no list
    names). Returns the names it patches."""
    patched = []
    with tempfile.TemporaryDirectory(prefix="release-patch-") as scratch, \
            zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        streams = [os.path.join(scratch, n) for n in ("control", "diff", "extra")]
        for name in sorted(names):
            source = new.files[name]
            if name in old.files:
                make_patch(old.files[name], source, streams, scratch)
                as_patch = sum(map(deflated_size, streams)) + sum(entry_cost(p + name) for p in ENTRY_PREFIXES)
                if as_patch < deflated_size(source) + entry_cost(WHOLE + name):
                    for prefix, stream in zip(ENTRY_PREFIXES, streams):
                        _add_file(archive, prefix + name, stream, 0o100644)
                    patched.append(name)
                    continue
            _add_file(archive, WHOLE + name, source, file_mode(name))
        for folder in sorted(empty_dirs):
            info = zipfile.ZipInfo(WHOLE + folder, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = (0o40755 << 16) | 0x10
            archive.writestr(info, b"")
    return patched


# ---------------------------------------------------------------------------
# Applying, as `check` does: streaming, every number checked.

class PatchError(Exception):
    pass


def _read_exactly(stream, n, what):
    data = stream.read(n)
    if len(data) != n:
        raise PatchError(f"the {what} stream ends early")
    return data


def apply_patch(control, diff, extra, old, old_size, new_size, out):
    """Writes the newer file to out from the older file old (both binary file
    objects) and the patch's streams; raises PatchError for a patch that
    breaks a rule."""
    header = _read_exactly(control, len(MAGIC) + HEADER.size, "control")
    if header[:len(MAGIC)] != MAGIC:
        raise PatchError("not a patch of a known format")
    claimed_new, claimed_old = HEADER.unpack(header[len(MAGIC):])
    if (claimed_new, claimed_old) != (new_size, old_size):
        raise PatchError(f"the patch is for sizes {claimed_old} -> {claimed_new}, not {old_size} -> {new_size}")
    written = at = 0
    while record := control.read(RECORD.size):
        if len(record) != RECORD.size:
            raise PatchError("the control stream ends inside a record")
        add, copy, seek = RECORD.unpack(record)
        if add + copy > new_size - written:
            raise PatchError("a record would write past the new size")
        if add and add > old_size - at:
            raise PatchError("a record would read outside the old file")
        for done in range(0, add, BLOCK):
            n = min(BLOCK, add - done)
            old.seek(at + done)
            base = _read_exactly(old, n, "old file's")
            delta = _read_exactly(diff, n, "diff")
            out.write(bytes((a + b) & 0xFF for a, b in zip(base, delta)) if n < 64 else
                      _add_bytes(base, delta))
        for done in range(0, copy, BLOCK):
            out.write(_read_exactly(extra, min(BLOCK, copy - done), "extra"))
        written += add + copy
        at += add + seek
        if not 0 <= at <= old_size:
            raise PatchError("a record would move outside the old file")
    if written != new_size:
        raise PatchError(f"the records write {written} bytes, not {new_size}")
    if diff.read(1) or extra.read(1):
        raise PatchError("a stream holds bytes its records do not use")


def _add_bytes(base, delta):
    """Byte-wise sums modulo 256, a machine word at a time where the carries
    are kept apart."""
    n = len(base)
    a = int.from_bytes(base, "little")
    b = int.from_bytes(delta, "little")
    high = int.from_bytes(b"\x80" * n, "little")
    low = high ^ int.from_bytes(b"\xff" * n, "little")
    total = ((a & low) + (b & low)) ^ ((a ^ b) & high)
    return total.to_bytes(n, "little")


def sha256_and_size(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(BLOCK):
            digest.update(block)
    return digest.hexdigest(), os.path.getsize(path)


# ---------------------------------------------------------------------------
# `check`: every patch applied to the older file, its result held against the
# newer list.

def _listed(source, name):
    """The files of the list on the server, by path; None when unreadable."""
    body, missing = source.read(name)
    if missing:
        return None
    try:
        doc = json.loads(body)
        return {f["path"]: (f["size"], f["sha256"], f["archive"]) for f in doc["files"]}
    except (ValueError, KeyError, TypeError):
        return None


def patch_problems(source, entry, older_list_name, signed):
    """Problems of the patch archive an update record names, each without its
    prefix."""
    name = entry.patch_file
    reason = escape_reason(name)
    if reason:
        return [f"patch_file {name!r} {reason}"]
    if not older_list_name or not entry.files:
        return [f"names the patch archive {name}, but a version of the step has no file list: "
                "the launcher never uses it"]
    older, newer = _listed(source, older_list_name), _listed(source, entry.files)
    if older is None or newer is None:
        return [f"the file lists of the step cannot be read, so {name} is not checked"]
    path, missing = source.local(name)
    if missing:
        return [f"the patch archive {missing}"]
    problems = []
    locals_ = {}
    try:
        md5, sha256 = digests_of(path)
        size = os.path.getsize(path)
        if entry.patch_size != str(size):
            problems.append(f"patch_size {entry.patch_size!r} is not the size of {name}, {size} bytes")
        if not HEX32.fullmatch(entry.patch_checksum) or entry.patch_checksum != md5:
            problems.append(f"patch_checksum {entry.patch_checksum!r} does not match {name}, whose MD5 is {md5}")
        if signed and (not HEX64.fullmatch(entry.patch_sha256) or entry.patch_sha256 != sha256):
            problems.append(f"patch_sha256 {entry.patch_sha256!r} does not match {name}, "
                            f"whose SHA-256 is {sha256}")
        if problems:
            return problems  # nothing of an archive that fails its digests is read
        with zipfile.ZipFile(path) as archive, tempfile.TemporaryDirectory(prefix="release-check-") as scratch:
            names = set(archive.namelist())
            for file, (new_size, new_sha, _archive) in sorted(newer.items()):
                if older.get(file, (None, None))[:2] == (new_size, new_sha):
                    continue
                if WHOLE + file in names:
                    problems += _whole_problems(archive, file, new_size, new_sha, scratch)
                elif all(p + file in names for p in ENTRY_PREFIXES) and file in older:
                    problems += _patched_problems(source, archive, file, older[file], (new_size, new_sha),
                                                  locals_, scratch)
                else:
                    problems.append(f"{name} holds neither a patch of {file} nor the file whole; "
                                    "the launcher fetches it whole with ranged requests")
    except (zipfile.BadZipFile, OSError) as e:
        problems.append(f"{name} cannot be read as a ZIP archive: {e}")
    finally:
        source.done(path)
        for local in locals_.values():
            if local:
                source.done(local)
    return problems


def _whole_problems(archive, file, size, sha, scratch):
    out = os.path.join(scratch, "new")
    with archive.open(WHOLE + file) as src, open(out, "wb") as dst:
        shutil.copyfileobj(src, dst, BLOCK)
    if sha256_and_size(out) != (sha, size):
        return [f"{WHOLE + file} is not {file} as the newer list has it"]
    return []


def _patched_problems(source, archive, file, old_listed, new_listed, locals_, scratch):
    old_size, old_sha, old_archive = old_listed
    if old_archive not in locals_:
        locals_[old_archive], _ = source.local(old_archive)
    if not locals_[old_archive]:
        return [f"the older {file} cannot be read from {old_archive}, so its patch is not checked"]
    old_path, new_path = os.path.join(scratch, "old"), os.path.join(scratch, "new")
    try:
        with zipfile.ZipFile(locals_[old_archive]) as older, older.open(file) as src, open(old_path, "wb") as dst:
            shutil.copyfileobj(src, dst, BLOCK)
    except (KeyError, zipfile.BadZipFile, OSError):
        return [f"the older {file} cannot be read from {old_archive}, so its patch is not checked"]
    if sha256_and_size(old_path) != (old_sha, old_size):
        return [f"{old_archive} does not hold {file} as the older list has it"]
    try:
        with archive.open("patch/" + file) as control, archive.open("diff/" + file) as diff, \
                archive.open("extra/" + file) as extra, open(old_path, "rb") as old, \
                open(new_path, "wb") as out:
            apply_patch(control, diff, extra, old, old_size, new_listed[0], out)
    except PatchError as e:
        return [f"the patch of {file} is refused: {e}"]
    if sha256_and_size(new_path) != (new_listed[1], new_listed[0]):
        return [f"the patch of {file} does not make the file the newer list has"]
    return []
