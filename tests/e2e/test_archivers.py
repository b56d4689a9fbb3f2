"""Archives as publishers make them: the same small tree packed by every
archiver at hand, and by hand where no archiver writes the shape on request,
each served as the complete client and installed into an empty folder."""

import io
import os
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from support import (Entry, RawEntry, assert_tree, blob, raw_zip_bytes, run_launcher,
                     state_file_bytes, text_blob, unicode_path_extra, zip_bytes)

# Latin accents and CJK characters, nested and empty folders, an empty file
# and one of a few hundred kB.
TREE_FILES = {
    "docs/readme.txt": text_blob(40, 20_000),
    "docs/empty.txt": b"",
    "data/big.bin": blob(41, 300_000),
    "café/naïve façade.txt": b"accents\n",
    "日本語/資料/データ.txt": "日本語のテキスト\n".encode(),
}
TREE_DIRS = {"docs", "data", "café", "日本語", "日本語/資料", "empty", "nested", "nested/deeper",
             "nested/deeper/deepest"}

# What the archivers run with: names in the archive are the UTF-8 names on disk.
TOOL_ENV = {**os.environ, "LC_ALL": "C.UTF-8"}


def make_tree(root: Path) -> Path:
    for name in TREE_DIRS:
        (root / name).mkdir(parents=True, exist_ok=True)
    for name, data in TREE_FILES.items():
        (root / name).write_bytes(data)
    return root


def tool(*names):
    """The first of the commands that is installed."""
    for name in names:
        if shutil.which(name):
            return name
    pytest.skip(f"none of {', '.join(names)} is installed (scripts/setup installs them)")


def run_tool(cmd, tree: Path, out: Path | None = None) -> bytes:
    """Runs an archiver in the tree; its archive is `out`, or its standard output."""
    done = subprocess.run(cmd, cwd=tree, env=TOOL_ENV, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
    assert done.returncode == 0, f"{cmd} failed: {done.stderr.decode(errors='replace')}"
    return out.read_bytes() if out else done.stdout


def info_zip(tree, out):
    return run_tool([tool("zip"), "-q", "-r", str(out), "."], tree, out)


def info_zip_streamed(tree, out):
    # To a pipe it cannot seek back in, so every file gets a data descriptor.
    data = run_tool([tool("zip"), "-q", "-r", "-", "."], tree)
    assert any(i.flag_bits & 0x08 for i in zipfile.ZipFile(io.BytesIO(data)).infolist())
    return data


def seven_zip(tree, out):
    return run_tool([tool("7zz", "7z"), "a", "-tzip", "-bd", "-bso0", str(out), "."], tree, out)


def libarchive(tree, out):
    return run_tool([tool("bsdtar"), "--format", "zip", "-cf", str(out), "."], tree, out)


def python_zipfile(tree, out):
    return run_tool(["/usr/bin/python3", "-m", "zipfile", "-c", str(out), *sorted(os.listdir(tree))],
                    tree, out)


def java_jar(tree, out):
    return run_tool([tool("jar"), "--create", "--no-manifest", "--file", str(out), "."], tree, out)


ARCHIVERS = {
    "info-zip": info_zip,
    "info-zip streamed": info_zip_streamed,
    "7-zip": seven_zip,
    "libarchive": libarchive,
    "python zipfile": python_zipfile,
    "java jar": java_jar,
}


def folder_dirs(folder: Path) -> set[str]:
    return {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_dir()}


def install(game, release, data: bytes):
    """Serves `data` as the complete client 1.0 and runs a first install."""
    archive = release.raw_archive("game.zip", data, [])
    release.latest("1.0", archive)
    release.updates([])
    run = run_launcher(game).expect(0)
    # A first run finds no state file, and the tree holds no client: nothing
    # else may fail.
    expected = ["Error fetching gameInfo:", "Failed to launch game:", "Error launching game:"]
    errors = [next((m for m in expected if line.has(m)), line.text) for line in run.errors()]
    assert errors == expected, run.dump()
    assert (game / "game.json").read_bytes() == state_file_bytes("1.0")
    return run


@pytest.mark.parametrize("archiver", ARCHIVERS)
def test_archive_of_each_archiver_installs_exactly_its_tree(game, release, nginx, tmp_path, archiver):
    tree = make_tree(tmp_path / "tree")
    data = ARCHIVERS[archiver](tree, tmp_path / "made.zip")

    install(game, release, data)

    assert_tree(game, TREE_FILES, skip=["game.json"])
    assert folder_dirs(game) == TREE_DIRS


CAFE = "café/naïve façade.txt"
CAFE_CP437 = "caf\x82/na\x8bve fa\x87ade.txt".encode("latin-1")
# What an archiver writes for a name that its code page cannot hold.
CJK = "日本語/資料/データ.txt"
CJK_PLACEHOLDER = b"???/??/???.txt"


def tree_archive() -> bytes:
    return zip_bytes([Entry(name, data) for name, data in TREE_FILES.items()])


# Names as older Windows archivers write them, without the UTF-8 flag: in code
# page 437, or as a stand-in with the real name in a Unicode Path field, which
# counts only while its CRC-32 matches the stand-in (a tool that renamed the
# entry left it stale).
OLD_WINDOWS_NAMES = raw_zip_bytes([
    RawEntry(b"caf\x82/"),
    RawEntry(CAFE_CP437, b"cp437"),
    RawEntry(CJK_PLACEHOLDER, b"unicode path", extra=unicode_path_extra(CJK_PLACEHOLDER, CJK)),
    RawEntry(b"\x9c\x9d.txt", b"stale field", extra=unicode_path_extra(b"renamed.txt", "renamed.txt")),
])


@pytest.mark.parametrize("data, files", [
    pytest.param(OLD_WINDOWS_NAMES, {CAFE: b"cp437", CJK: b"unicode path", "£¥.txt": b"stale field"},
                 id="names of older Windows archivers"),
    pytest.param(tree_archive() + b"\n", TREE_FILES, id="a newline after the archive"),
    pytest.param(b"MZ" + blob(42, 6_000) + tree_archive(), TREE_FILES,
                 id="a stub before the archive, offsets not adjusted"),
])
def test_hand_made_archive_installs_exactly_its_tree(game, release, nginx, data, files):
    install(game, release, data)

    assert_tree(game, files, skip=["game.json"])
