"""Patch archives for the end-to-end tests, made by the release tool's own
module from trees held in memory."""

import lzma
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from release.archives import EXEC_MODE, FILE_MODE  # noqa: E402
from release.patches import HEADER_SIZE, MAGIC, STREAM, _filters, write_patch_archive  # noqa: E402


class _Tree:
    """The files of one version, written to a folder, as the tool reads them."""

    def __init__(self, root: Path, files: dict[str, bytes]):
        self.files = {}
        self.executable = set()
        for name, data in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            self.files[name] = str(path)


def patch_archive(old: dict[str, bytes], new: dict[str, bytes],
                  made_executable: tuple[str, ...] = ()) -> tuple[bytes, list[str]]:
    """The patch archive of the step from the old tree to the new one, and the
    names it patches; the files of made_executable become executable."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        older, newer = _Tree(root / "old", old), _Tree(root / "new", new)
        changed = sorted(n for n, data in new.items() if old.get(n) != data or n in made_executable)
        patched = write_patch_archive(str(root / "step.patches"), older, newer, changed,
                                      lambda n: EXEC_MODE if n in made_executable else FILE_MODE)
        return (root / "step.patches").read_bytes(), patched


def rewrite_streams(archive: bytes, change) -> bytes:
    """The patch archive with its three streams unpacked, passed through
    change(control, diff, extra) and packed again."""
    at = HEADER_SIZE
    unpacked, kinds = [], []
    for i in range(3):
        length, dictionary, kind = STREAM.unpack_from(archive, len(MAGIC) + i * STREAM.size)
        unpacked.append(lzma.decompress(archive[at:at + length], format=lzma.FORMAT_RAW,
                                        filters=_filters(dictionary, kind)))
        kinds.append((dictionary, kind))
        at += length
    header, body = MAGIC, b""
    for data, (dictionary, kind) in zip(change(*unpacked), kinds):
        packed = lzma.compress(data, format=lzma.FORMAT_RAW, filters=_filters(dictionary, kind))
        header += STREAM.pack(len(packed), dictionary, kind)
        body += packed
    return header + body
