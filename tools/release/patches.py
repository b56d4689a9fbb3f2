"""Patch archives of an update step: made by `build`, applied by `check`.

A step's patch archive carries, for each file the step changes, a binary patch
from the older file or the file whole, and the empty folders the step adds.
The launcher's installed/patch.hpp describes the format; in short:

  header   "LNPATCH" and the format version 2 (8 bytes), then for each of the
           three streams (control, diff, extra) its packed length (8 bytes),
           its LZMA2 dictionary size (4 bytes; at most 8 MiB, and 13 MiB for
           the three) and its filter (1 byte: 0 for LZMA2 alone, 1 for the x86
           branch filter before it), little-endian
  streams  the three, one after the other, each one raw LZMA2 stream over the
           whole step: files follow each other in every stream, so what they
           share (one library built for several platforms) is packed once

The control stream holds one item per file or folder, in the order they are
applied: a kind byte (1 patch, 2 whole, 3 folder), the list's name (a varint
length and UTF-8), a flags byte for files (1: executable), then for a patch
the older and newer sizes and its records (add, copy, seek as varints, seek
zigzag-coded) until they have written the newer size, and for a whole file
its size. A record writes `add` bytes of old-plus-diff from the older file's
current offset, then `copy` bytes of extra, then moves the older file's
offset by seek. A whole file's bytes are the next ones of the extra stream.

Debian's bsdiff computes the records, the diff and the extra bytes; its
BSDIFF40 output (a 32-byte header and three bzip2 blocks) is re-encoded here.
bsdiff takes about 17 times the older file's size in memory, so a file larger
than WINDOW is diffed window by window, each window of the newer file against
the same region of the older one widened by MARGIN on both sides: memory stays
bounded whatever the file's size, at the cost of matches that lie further
away.
"""

import bz2
import hashlib
import json
import lzma
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile

from .common import BLOCK, HEX32, HEX64, Failure, digests_of
from .names import escape_reason

MAGIC = b"LNPATCH\x02"
STREAM = struct.Struct("<QIB")
HEADER_SIZE = len(MAGIC) + 3 * STREAM.size
WINDOW = 32 << 20
MARGIN = 8 << 20
# The launcher holds each stream's dictionary in memory: it takes up to
# MAX_DICTIONARY for one stream and MAX_DICTIONARIES for the three, which
# keeps its step under 32 MiB. The control stream is small and its records
# local, the diff stream's matches lie close by; the extra stream gets the
# most, for what files share.
MAX_DICTIONARY = 8 << 20
MAX_DICTIONARIES = 13 << 20
STREAM_DICTIONARY = (1 << 20, 4 << 20, 8 << 20)
PATCH, WHOLE, FOLDER = 1, 2, 3
EXECUTABLE = 1
FILTER_NONE, FILTER_X86 = 0, 1
# Files larger than this are weighed (patch or whole) with a fast preset.
EXACT_WEIGHING = 32 << 20


# ---------------------------------------------------------------------------
# Numbers

def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def zigzag(value):
    return (value << 1) if value >= 0 else ((-value << 1) - 1)


def unzigzag(value):
    return (value >> 1) if not value & 1 else -((value + 1) >> 1)


def _bsdiff_number(b):
    """bsdiff's numbers: 63 bits of magnitude and a sign bit, little-endian."""
    value = int.from_bytes(b[:7], "little") | ((b[7] & 0x7F) << 56)
    return -value if b[7] & 0x80 else value


# ---------------------------------------------------------------------------
# Making patches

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


def _record(add, copy, seek):
    return varint(add) + varint(copy) + varint(zigzag(seek))


def make_patch(old_path, new_path, control, diff, extra, scratch):
    """Writes the records of the patch from the file at old_path to the one
    at new_path to control, and its bytes to diff and extra (open files)."""
    old_size, new_size = os.path.getsize(old_path), os.path.getsize(new_path)
    at = 0  # the older file's offset where the records left it
    pending_seek = 0  # a seek that only the next record's start needs
    for start in range(0, new_size, WINDOW):
        # A window past the older file's end (a file that grew) has no
        # region: the offset stays at the older file's end.
        region = min(max(0, start - MARGIN), old_size)
        region_end = min(old_size, start + WINDOW + MARGIN)
        old = _read_range(old_path, region, max(0, region_end - region))
        new = _read_range(new_path, start, WINDOW)
        records, diff_bytes, extra_bytes = _bsdiff(old, new, scratch)
        pending_seek += region - at
        at = region
        for add, copy, seek in records:
            if pending_seek:
                control.write(_record(0, 0, pending_seek))
                pending_seek = 0
            control.write(_record(add, copy, seek))
            at += add + seek
        diff.write(diff_bytes)
        extra.write(extra_bytes)


def _filters(dictionary, kind, preset=9 | lzma.PRESET_EXTREME):
    lzma2 = {"id": lzma.FILTER_LZMA2, "preset": preset, "dict_size": dictionary}
    return ([{"id": lzma.FILTER_X86}] if kind == FILTER_X86 else []) + [lzma2]


def _dictionary(size, bound=MAX_DICTIONARY):
    """The smallest dictionary that holds the whole stream, up to the bound."""
    dictionary = 4096
    while dictionary < min(size, bound):
        dictionary <<= 1
    return dictionary


def _pack(src, dst, dictionary, kind, preset=9 | lzma.PRESET_EXTREME):
    """Packs the file at src into the open file dst; returns the bytes written."""
    packer = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=_filters(dictionary, kind, preset))
    written = 0
    with open(src, "rb") as f:
        while block := f.read(BLOCK):
            written += dst.write(packer.compress(block))
    return written + dst.write(packer.flush())


class _Counter:
    def __init__(self):
        self.size = 0

    def write(self, data):
        self.size += len(data)
        return len(data)


def _packed_size(paths, kinds):
    """What the files would take packed, each on its own: how a patch is
    weighed against its file whole."""
    total = 0
    for path, kind in zip(paths, kinds):
        size = os.path.getsize(path)
        if size:
            preset = 9 | lzma.PRESET_EXTREME if size <= EXACT_WEIGHING else 1
            counter = _Counter()
            _pack(path, counter, _dictionary(size), kind, preset)
            total += counter.size
    return total


def _looks_x86(path):
    """Windows and Linux executables of x86 code, whose branch targets the x86
    filter makes alike."""
    with open(path, "rb") as f:
        head = f.read(20)
    return head[:2] == b"MZ" or (head[:4] == b"\x7fELF" and head[18:20] in (b"\x03\x00", b"\x3e\x00"))


def _item(kind, name, flags=None, *sizes):
    out = bytes([kind]) + varint(len(name.encode())) + name.encode()
    if flags is not None:
        out += bytes([flags])
    return out + b"".join(varint(s) for s in sizes)


def _append(path, dst):
    with open(path, "rb") as src:
        shutil.copyfileobj(src, dst, BLOCK)


def write_patch_archive(path, old, new, names, file_mode, empty_dirs=()):
    """The patch archive of the step from the tree old to the tree new, for
    the changed names and the empty folders the step adds (which no list
    names). Returns the names it patches."""
    patched = []
    with tempfile.TemporaryDirectory(prefix="release-patch-") as scratch:
        step = [os.path.join(scratch, n) for n in ("control", "diff", "extra")]
        parts = [os.path.join(scratch, n) for n in ("file-control", "file-diff", "file-extra")]
        x86 = False
        with open(step[0], "wb") as control, open(step[1], "wb") as diff, open(step[2], "wb") as extra:
            for name in sorted(names):
                source = new.files[name]
                flags = EXECUTABLE if file_mode(name) & 0o111 else 0
                x86 = x86 or _looks_x86(source)
                if name in old.files:
                    with open(parts[0], "wb") as c, open(parts[1], "wb") as d, open(parts[2], "wb") as e:
                        make_patch(old.files[name], source, c, d, e, scratch)
                    kind = FILTER_X86 if _looks_x86(source) else FILTER_NONE
                    as_patch = _packed_size(parts, (FILTER_NONE, FILTER_NONE, kind))
                    if as_patch < _packed_size([source], [kind]):
                        control.write(_item(PATCH, name, flags, os.path.getsize(old.files[name]),
                                            os.path.getsize(source)))
                        for part, stream in zip(parts, (control, diff, extra)):
                            _append(part, stream)
                        patched.append(name)
                        continue
                control.write(_item(WHOLE, name, flags, os.path.getsize(source)))
                _append(source, extra)
            for folder in sorted(empty_dirs):
                control.write(_item(FOLDER, folder.rstrip("/")))
        kinds = (FILTER_NONE, FILTER_NONE, FILTER_X86 if x86 else FILTER_NONE)
        with open(path, "wb") as out:
            out.write(b"\0" * HEADER_SIZE)
            header = MAGIC
            for stream, kind, bound in zip(step, kinds, STREAM_DICTIONARY):
                dictionary = _dictionary(os.path.getsize(stream), bound)
                header += STREAM.pack(_pack(stream, out, dictionary, kind), dictionary, kind)
            out.seek(0)
            out.write(header)
    return patched


# ---------------------------------------------------------------------------
# Reading, as `check` does: streaming, every number checked.

class PatchError(Exception):
    pass


class _Unpacked:
    """One stream of the archive, unpacked as it is read."""

    def __init__(self, f, start, length, dictionary, kind):
        if dictionary > MAX_DICTIONARY or kind not in (FILTER_NONE, FILTER_X86):
            raise PatchError("a stream's dictionary or filter is not one the launcher takes")
        self.f, self.at, self.left = f, start, length
        self.unpacker = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=_filters(dictionary, kind))
        self.buffer = b""

    def read(self, n):
        while len(self.buffer) < n and not self.unpacker.eof:
            if self.unpacker.needs_input:
                if not self.left:
                    raise PatchError("a stream ends before its end mark")
                self.f.seek(self.at)
                chunk = self.f.read(min(BLOCK, self.left))
                self.at += len(chunk)
                self.left -= len(chunk)
            else:
                chunk = b""
            try:
                self.buffer += self.unpacker.decompress(chunk, max_length=max(n - len(self.buffer), BLOCK))
            except lzma.LZMAError as e:
                raise PatchError(f"a stream does not unpack: {e}") from None
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def exact(self, n, what):
        data = self.read(n)
        if len(data) != n:
            raise PatchError(f"the {what} stream ends early")
        return data

    def number(self, what="control"):
        value = shift = 0
        while True:
            byte = self.exact(1, what)[0]
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value
            if shift > 63:
                raise PatchError("a number is too long")


def open_streams(f):
    """The control, diff and extra streams of the patch archive open as f."""
    header = f.read(HEADER_SIZE)
    if len(header) != HEADER_SIZE or header[:len(MAGIC)] != MAGIC:
        raise PatchError("not a patch archive of a known format")
    f.seek(0, os.SEEK_END)
    size = f.tell()
    at = HEADER_SIZE
    streams = []
    if sum(STREAM.unpack_from(header, len(MAGIC) + i * STREAM.size)[1] for i in range(3)) > MAX_DICTIONARIES:
        raise PatchError("the streams' dictionaries take more memory than the launcher gives them")
    for i in range(3):
        length, dictionary, kind = STREAM.unpack_from(header, len(MAGIC) + i * STREAM.size)
        if length > size - at:
            raise PatchError("a stream reaches past the archive's end")
        streams.append(_Unpacked(f, at, length, dictionary, kind))
        at += length
    if at != size:
        raise PatchError("the archive holds bytes its streams do not")
    return streams


def read_items(control):
    """(kind, name, flags, sizes) of each item, up to its records or bytes;
    None at the control stream's end."""
    first = control.read(1)
    if not first:
        return None
    kind = first[0]
    if kind not in (PATCH, WHOLE, FOLDER):
        raise PatchError(f"an item of unknown kind {kind}")
    length = control.number()
    if length > 4096:
        raise PatchError("an item's name is too long")
    name = control.exact(length, "control").decode("utf-8", errors="replace")
    if kind == FOLDER:
        return kind, name, 0, ()
    flags = control.exact(1, "control")[0]
    sizes = (control.number(), control.number()) if kind == PATCH else (control.number(),)
    return kind, name, flags, sizes


def _copy(stream, n, out):
    for done in range(0, n, BLOCK):
        out.write(stream.exact(min(BLOCK, n - done), "extra"))


def apply_patch(control, diff, extra, old, old_size, new_size, out):
    """Writes the newer file to out from the older file old (a binary file
    object) and the patch's records; raises PatchError for a patch that
    breaks a rule."""
    written = at = 0
    while written < new_size:
        add, copy, seek = control.number(), control.number(), unzigzag(control.number())
        if add + copy > new_size - written:
            raise PatchError("a record would write past the new size")
        if add and add > old_size - at:
            raise PatchError("a record would read outside the old file")
        for done in range(0, add, BLOCK):
            n = min(BLOCK, add - done)
            old.seek(at + done)
            base = old.read(n)
            if len(base) != n:
                raise PatchError("the old file ends early")
            out.write(_add_bytes(base, diff.exact(n, "diff")))
        _copy(extra, copy, out)
        written += add + copy
        at += add + seek
        if not 0 <= at <= old_size:
            raise PatchError("a record would move outside the old file")


def skip_item(item, control, diff, extra):
    kind, _name, _flags, sizes = item
    sink = _Counter()
    if kind == WHOLE:
        _copy(extra, sizes[0], sink)
    elif kind == PATCH:
        written = 0
        while written < sizes[1]:
            add, copy, _seek = control.number(), control.number(), control.number()
            if add + copy > sizes[1] - written:
                raise PatchError("a record would write past the new size")
            for done in range(0, add, BLOCK):
                diff.exact(min(BLOCK, add - done), "diff")
            _copy(extra, copy, sink)
            written += add + copy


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


def archive_items(path):
    """(kind, name) of every item of the patch archive at path."""
    items = []
    with open(path, "rb") as f:
        control, diff, extra = open_streams(f)
        while item := read_items(control):
            items.append((item[0], item[1]))
            skip_item(item, control, diff, extra)
    return items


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
        if entry.patch_size != size:
            problems.append(f"patch_size {entry.patch_size!r} is not the size of {name}, {size} bytes")
        if not HEX32.fullmatch(entry.patch_checksum) or entry.patch_checksum != md5:
            problems.append(f"patch_checksum {entry.patch_checksum!r} does not match {name}, whose MD5 is {md5}")
        if signed and (not HEX64.fullmatch(entry.patch_sha256) or entry.patch_sha256 != sha256):
            problems.append(f"patch_sha256 {entry.patch_sha256!r} does not match {name}, "
                            f"whose SHA-256 is {sha256}")
        if problems:
            return problems  # nothing of an archive that fails its digests is read
        changed = {file for file, listed in newer.items() if older.get(file, (None, None))[:2] != listed[:2]}
        carried = set()
        with open(path, "rb") as f, tempfile.TemporaryDirectory(prefix="release-check-") as scratch:
            control, diff, extra = open_streams(f)
            while item := read_items(control):
                kind, file, _flags, sizes = item
                if kind == FOLDER:
                    continue
                if file not in changed or file in carried:
                    problems.append(f"{name} carries {file}, which the step does not change or it carries twice")
                    skip_item(item, control, diff, extra)
                    continue
                carried.add(file)
                new_size, new_sha, _archive = newer[file]
                if kind == WHOLE:
                    problems += _whole_problems(extra, file, sizes[0], (new_size, new_sha), scratch)
                elif file not in older or sizes != (older[file][0], new_size):
                    problems.append(f"the patch of {file} is not from the older file to the newer one")
                    skip_item(item, control, diff, extra)
                else:
                    problems += _patched_problems(source, (control, diff, extra), file, older[file],
                                                  (new_size, new_sha), locals_, scratch)
            if diff.read(1) or extra.read(1):
                problems.append(f"{name} holds bytes its items do not use")
        for file in sorted(changed - carried):
            problems.append(f"{name} holds neither a patch of {file} nor the file whole; "
                            "the launcher fetches it whole with ranged requests")
    except PatchError as e:
        problems.append(f"{name} cannot be read as a patch archive: {e}")
    except OSError as e:
        problems.append(f"{name} cannot be read: {e}")
    finally:
        source.done(path)
        for local in locals_.values():
            if local:
                source.done(local)
    return problems


def _whole_problems(extra, file, size, new_listed, scratch):
    out = os.path.join(scratch, "new")
    with open(out, "wb") as dst:
        _copy(extra, size, dst)
    if sha256_and_size(out) != (new_listed[1], new_listed[0]):
        return [f"the whole {file} of the patch archive is not the file the newer list has"]
    return []


def _patched_problems(source, streams, file, old_listed, new_listed, locals_, scratch):
    old_size, old_sha, old_archive = old_listed
    item = (PATCH, file, 0, (old_size, new_listed[0]))
    if old_archive not in locals_:
        locals_[old_archive], _ = source.local(old_archive)
    old_path, new_path = os.path.join(scratch, "old"), os.path.join(scratch, "new")
    try:
        if not locals_[old_archive]:
            raise KeyError(file)
        with zipfile.ZipFile(locals_[old_archive]) as older, older.open(file) as src, open(old_path, "wb") as dst:
            shutil.copyfileobj(src, dst, BLOCK)
    except (KeyError, zipfile.BadZipFile, OSError):
        skip_item(item, *streams)
        return [f"the older {file} cannot be read from {old_archive}, so its patch is not checked"]
    if sha256_and_size(old_path) != (old_sha, old_size):
        skip_item(item, *streams)
        return [f"{old_archive} does not hold {file} as the older list has it"]
    try:
        with open(old_path, "rb") as old, open(new_path, "wb") as out:
            apply_patch(*streams, old, old_size, new_listed[0], out)
    except PatchError as e:
        raise PatchError(f"the patch of {file} is refused: {e}") from None
    if sha256_and_size(new_path) != (new_listed[1], new_listed[0]):
        return [f"the patch of {file} does not make the file the newer list has"]
    return []
