"""Patch archives for the end-to-end tests, made as a publisher's tool makes
them: Debian's bsdiff computes each patch (BSDIFF40: a 32-byte header and
three bzip2 blocks), re-encoded into the launcher's format of three streams,
each a deflated entry of the patch archive."""

import bz2
import io
import struct
import subprocess
import tempfile
import zipfile
import zlib
from pathlib import Path

MAGIC = b"LNPATCH\x01"


def _offset(b: bytes) -> int:
    """bsdiff's numbers: 63 bits of magnitude and a sign bit, little-endian."""
    value = int.from_bytes(b[:7], "little") | ((b[7] & 0x7F) << 56)
    return -value if b[7] & 0x80 else value


def patch_streams(old: bytes, new: bytes) -> tuple[bytes, bytes, bytes]:
    """The control, diff and extra streams of the patch from old to new."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = [Path(tmp) / n for n in ("old", "new", "patch")]
        paths[0].write_bytes(old)
        paths[1].write_bytes(new)
        subprocess.run(["bsdiff", *map(str, paths)], check=True)
        data = paths[2].read_bytes()
    assert data[:8] == b"BSDIFF40"
    control_length, diff_length = _offset(data[8:16]), _offset(data[16:24])
    blocks = data[32:32 + control_length], data[32 + control_length:32 + control_length + diff_length], \
        data[32 + control_length + diff_length:]
    control, diff, extra = (bz2.decompress(b) for b in blocks)
    records = b"".join(struct.pack("<QQq", _offset(control[i:i + 8]), _offset(control[i + 8:i + 16]),
                                   _offset(control[i + 16:i + 24])) for i in range(0, len(control), 24))
    return MAGIC + struct.pack("<QQ", len(new), len(old)) + records, diff, extra


def deflated_size(data: bytes) -> int:
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return len(packer.compress(data) + packer.flush())


def patch_archive(old: dict[str, bytes], new: dict[str, bytes]) -> tuple[bytes, list[str]]:
    """The patch archive of the step from the old tree to the new one, and the
    names it patches: each changed file that the old tree has as a patch,
    unless the file whole packs smaller; every other new or changed file
    whole."""
    out = io.BytesIO()
    patched = []
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data in sorted(new.items()):
            if old.get(name) == data:
                continue
            if name in old:
                streams = patch_streams(old[name], data)
                if sum(map(deflated_size, streams)) < deflated_size(data):
                    for prefix, stream in zip(("patch/", "diff/", "extra/"), streams):
                        z.writestr(prefix + name, stream)
                    patched.append(name)
                    continue
            z.writestr("whole/" + name, data)
    return out.getvalue(), patched
