"""The publisher's release tool: `build` lays out a server folder from client
versions, `check` reports what in a server folder would break players."""

from __future__ import annotations

import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from patching import rewrite_streams
import release.patches as patches_module  # the path patching gives
from release.patches import PATCH, archive_items
from release.versions import Tree
from servers import paths
from support import (BASE_URL, CLIENT_MARK, PORT, assert_tree, blob, client_bytes, run_launcher, under_wine,
                     wait_client_ran)
from test_signed import sign_keys, signed_launcher  # noqa: F401 (a fixture)

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "release.py"


# The tool's own tests need no launcher: once, on the native run, is enough.
tool_only = pytest.mark.skipif(under_wine(), reason="independent of the launcher build")


def tool(*args: str | Path, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def write_tree(root: Path, files: dict[str, bytes | str], executable: tuple[str, ...] = ()) -> Path:
    for name, content in files.items():
        path = root / name
        if name.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        path.chmod(0o755 if name in executable else 0o644)
    return root


CLIENT = "bin/client/Qv_client.exe"
CLIENT_SCRIPT = "#!/bin/sh\npwd > client-ran.txt\n"

# Three versions: 1.1 changes one file and adds two, 1.2 changes the client
# and adds an empty folder.
V10 = {CLIENT: CLIENT_SCRIPT, "data/a.txt": "a 1.0\n", "data/b.txt": "b\n", "readme.txt": "hello\n"}
V11 = {**V10, "data/a.txt": "a 1.1\n", "data/c.bin": bytes(range(256)) * 40,
       "maps/new/level.map": "level\n"}
V12 = {**V11, CLIENT: CLIENT_SCRIPT + "# 1.2\n", "saves/": ""}


def make_versions(tmp: Path) -> list[tuple[str, Path]]:
    return [(v, write_tree(tmp / f"src-{v}", files, executable=(CLIENT,)))
            for v, files in (("1.0", V10), ("1.1", V11), ("1.2", V12))]


def build(tmp: Path, out: Path | None = None, versions=None, *extra: str) -> Path:
    out = out or tmp / "server"
    versions = versions or make_versions(tmp)
    result = tool("build", "--out", out, *extra, *(f"{v}={d}" for v, d in versions))
    assert result.returncode == 0, result.stderr
    return out


def entries(archive: Path) -> list[str]:
    with zipfile.ZipFile(archive) as z:
        return [i.filename for i in z.infolist()]


# ---------------------------------------------------------------------------
# build
# ---------------------------------------------------------------------------


@tool_only
def test_build_lays_out_archives_and_manifests(tmp_path):
    out = build(tmp_path)
    latest = json.loads((out / "latest.json").read_text())
    updates = json.loads((out / "updates.json").read_text())

    assert latest == {"version": "1.2", "file": "client-1.2.zip",
                      "checksum": hashlib.md5((out / "client-1.2.zip").read_bytes()).hexdigest(),
                      "server": "", "size": (out / "client-1.2.zip").stat().st_size,
                      "files": "client-1.2.files.json",
                      "files_sha256": hashlib.sha256((out / "client-1.2.files.json").read_bytes()).hexdigest()}
    assert [(u["update"]["applies_to"], u["update"]["version"], u["update"]["file"])
            for u in updates] == [("1.0", "1.1", "client-1.0-to-1.1.zip"),
                                  ("1.1", "1.2", "client-1.1-to-1.2.zip")]
    for u in updates:
        record = u["update"]
        # Only 1.2 is whole in an archive, so only its version has a list.
        assert list(record) == ["applies_to", "version", "file", "patchnotes", "checksum",
                                "server", "enabled", "size"] + (["files", "files_sha256"] if record["version"] == "1.2" else [])
        assert record["enabled"] is True
        assert record["size"] == (out / record["file"]).stat().st_size
        assert record["checksum"] == hashlib.md5((out / record["file"]).read_bytes()).hexdigest()

    # The full archive holds everything, sorted; each update only what its step added or changed.
    assert entries(out / "client-1.2.zip") == sorted(
        [CLIENT, "data/a.txt", "data/b.txt", "data/c.bin", "maps/new/level.map",
         "readme.txt", "saves/"])
    assert entries(out / "client-1.0-to-1.1.zip") == ["data/a.txt", "data/c.bin",
                                                      "maps/new/level.map"]
    assert entries(out / "client-1.1-to-1.2.zip") == [CLIENT, "saves/"]
    assert sorted(p.name for p in out.iterdir()) == [
        "client-1.0-to-1.1.zip", "client-1.1-to-1.2.zip", "client-1.2.files.json", "client-1.2.zip",
        "latest.json", "updates.json"]


@tool_only
def test_build_marks_the_files_that_match_a_mutable_pattern(tmp_path):
    files = {**V10, "config/settings.ini": "width=1920\n", "config/sub/keys.ini": "k\n"}
    versions = [("1.0", write_tree(tmp_path / "src", files, executable=(CLIENT,)))]
    out = build(tmp_path, None, versions, "--mutable", "config/*.ini", "--mutable", "readme.txt")
    listed = json.loads((out / "client-1.0.files.json").read_text())["files"]
    assert sorted(f["path"] for f in listed if f.get("mutable")) == ["config/settings.ini", "readme.txt"]
    assert all("mutable" not in f for f in listed if f["path"] not in ("config/settings.ini", "readme.txt"))


@tool_only
def test_build_archives_are_deflated_and_keep_the_executable_mode(tmp_path):
    out = build(tmp_path)
    with zipfile.ZipFile(out / "client-1.2.zip") as z:
        infos = {i.filename: i for i in z.infolist()}
        assert z.read("data/a.txt") == b"a 1.1\n"
    for name, info in infos.items():
        assert info.create_system == 3
        mode = info.external_attr >> 16
        if name.endswith("/"):
            assert stat.S_ISDIR(mode)
            continue
        assert info.compress_type == zipfile.ZIP_DEFLATED
        assert stat.S_ISREG(mode)
        assert mode & 0o111 == (0o111 if name == CLIENT else 0), name


@tool_only
def test_build_twice_gives_the_same_bytes(tmp_path):
    """Players resume partial downloads by size: an archive rebuilt from the
    same files must not change under its published name."""
    versions = make_versions(tmp_path)
    first = build(tmp_path, tmp_path / "one", versions)
    for _, folder in versions:  # new modification times, same content
        for path in folder.rglob("*"):
            os.utime(path, (1_000_000_000, 1_000_000_000))
    second = build(tmp_path, tmp_path / "two", versions)
    for path in first.iterdir():
        assert path.read_bytes() == (second / path.name).read_bytes(), path.name


@tool_only
def test_build_lists_what_a_version_drops(tmp_path):
    old = write_tree(tmp_path / "old", {"keep.txt": "k", "gone.txt": "g", "dir/gone2.txt": "g",
                                        "deep/er/x.txt": "x", "deep/kept.txt": "k", "empty/": "",
                                        "Respelt.txt": "r", "Data/moved.txt": "m"})
    new = write_tree(tmp_path / "new", {"keep.txt": "k2", "deep/kept.txt": "k", "respelt.txt": "r",
                                        "data/moved.txt": "m"})
    result = tool("build", "--out", tmp_path / "server", f"1={old}", f"2={new}")
    assert result.returncode == 0, result.stderr
    [update] = json.loads((tmp_path / "server" / "updates.json").read_text())
    # Files first, then folders, the deepest first. A name that Windows takes
    # for one the new version has stays off the list: removing it there would
    # remove the new file.
    assert update["update"]["remove"] == ["deep/er/x.txt", "dir/gone2.txt", "gone.txt",
                                          "deep/er/", "dir/", "empty/"]
    keys = list(update["update"])
    assert keys.index("remove") > keys.index("enabled"), keys
    warned = [line for line in result.stderr.splitlines() if line.startswith("warning:")]
    assert len(warned) == 2, warned
    assert "Data/moved.txt is spelt otherwise in 2" in warned[0]
    assert "Respelt.txt is spelt otherwise in 2" in warned[1]


@tool_only
def test_build_extend_keeps_the_published_removal_lists(tmp_path):
    v1 = write_tree(tmp_path / "v1", {"a.txt": "a", "old/b.txt": "b"})
    v2 = write_tree(tmp_path / "v2", {"a.txt": "a2"})
    v3 = write_tree(tmp_path / "v3", {"a.txt": "a3", "c.txt": "c"})
    out = tmp_path / "server"
    assert tool("build", "--out", out, f"1={v1}", f"2={v2}").returncode == 0
    result = tool("build", "--extend", "--out", out, f"2={v2}", f"3={v3}")
    assert result.returncode == 0, result.stderr
    updates = json.loads((out / "updates.json").read_text())
    assert [u["update"].get("remove") for u in updates] == [["old/b.txt", "old/"], None]


@tool_only
@pytest.mark.parametrize("old, new, expected", [
    ({"x": "file"}, {"x/inner": "now a folder"}, "the file x became a folder"),
    ({"x/inner": "a folder"}, {"x": "now a file"}, "the folder x became a file"),
    ({"a": "a"}, {"a": "a", "game.json": "{}"}, "game.json is the launcher's state file"),
], ids=["file-to-folder", "folder-to-file", "state-file"])
def test_build_refuses_steps_the_launcher_cannot_apply(tmp_path, old, new, expected):
    result = tool("build", "--out", tmp_path / "server",
                  f"1={write_tree(tmp_path / 'old', old)}", f"2={write_tree(tmp_path / 'new', new)}")
    assert result.returncode == 2
    assert expected in result.stderr
    assert not (tmp_path / "server" / "latest.json").exists()


@tool_only
@pytest.mark.parametrize("name, rule", [
    ("data/a:b.txt", "holds ':'"),
    ("what?.txt", "holds '?'"),
    ("data/nul.txt", "is a Windows device name"),
    ("com1/readme.txt", "is a Windows device name"),
    ("data/trailing.", "ends with a dot or a blank"),
    ("data/blank ", "ends with a dot or a blank"),
], ids=["colon", "question-mark", "device", "device-folder", "trailing-dot", "trailing-blank"])
def test_build_refuses_names_windows_cannot_store(tmp_path, name, rule):
    result = tool("build", "--out", tmp_path / "server",
                  f"1={write_tree(tmp_path / 'v1', {**V10, name: 'x'})}")
    assert result.returncode == 2, result.stderr
    assert rule in result.stderr and "refuses the archive on Windows" in result.stderr, result.stderr
    assert not (tmp_path / "server" / "latest.json").exists()


@tool_only
def test_build_refuses_to_change_a_published_archive(tmp_path):
    versions = make_versions(tmp_path)
    out = build(tmp_path, None, versions)
    published = (out / "client-1.2.zip").read_bytes()
    (versions[-1][1] / "readme.txt").write_text("changed\n")

    result = tool("build", "--out", out, *(f"{v}={d}" for v, d in versions))
    assert result.returncode == 2 and "exists with other content" in result.stderr
    assert (out / "client-1.2.zip").read_bytes() == published

    result = tool("build", "--force", "--out", out, *(f"{v}={d}" for v, d in versions))
    assert result.returncode == 0, result.stderr
    assert (out / "client-1.2.zip").read_bytes() != published


@tool_only
def test_build_with_an_older_base(tmp_path):
    """New installs get the base's complete archive and update from it."""
    out = build(tmp_path, None, None, "--base", "1.0")
    latest = json.loads((out / "latest.json").read_text())
    assert (latest["version"], latest["file"]) == ("1.0", "client-1.0.zip")
    assert entries(out / "client-1.0.zip") == sorted(V10)
    assert not (out / "client-1.2.zip").exists()
    result = tool("check", out)
    assert result.returncode == 0, result.stdout
    assert result.stdout.endswith(": new installs get 1.0 and update to 1.2; 2 updates listed; 3 file lists checked\n")


@tool_only
def test_build_extend_keeps_published_updates(tmp_path):
    versions = make_versions(tmp_path)
    out = build(tmp_path, None, versions[:2])
    build(tmp_path, out, versions[1:], "--extend")
    updates = json.loads((out / "updates.json").read_text())
    assert [(u["update"]["applies_to"], u["update"]["version"]) for u in updates] == [
        ("1.0", "1.1"), ("1.1", "1.2")]
    assert tool("check", out).returncode == 0


# ---------------------------------------------------------------------------
# check
# ---------------------------------------------------------------------------


def load(out: Path, name: str):
    return json.loads((out / name).read_text())


def save(out: Path, name: str, doc) -> None:
    (out / name).write_text(json.dumps(doc, indent=2))


def md5(path: Path) -> str:
    return hashlib.md5(path.read_bytes()).hexdigest()


def set_latest(out: Path, **fields) -> None:
    save(out, "latest.json", {**load(out, "latest.json"), **fields})


def set_update(out: Path, index: int, **fields) -> None:
    updates = load(out, "updates.json")
    updates[index]["update"].update(fields)
    save(out, "updates.json", updates)


def add_update(out: Path, applies_to: str, version: str, file: str = "client-1.2.zip") -> None:
    updates = load(out, "updates.json")
    updates.append({"update": {"applies_to": applies_to, "version": version, "file": file,
                               "patchnotes": "", "checksum": md5(out / file), "server": "",
                               "enabled": True}})
    save(out, "updates.json", updates)


def length(path: Path) -> int:
    return path.stat().st_size


def replace_archive(out: Path, name: str, data: bytes) -> None:
    """New bytes under an update's name, with a checksum and a size that match them."""
    (out / name).write_bytes(data)
    updates = load(out, "updates.json")
    for u in updates:
        if u["update"]["file"] == name:
            u["update"]["checksum"] = md5(out / name)
            if "size" in u["update"]:
                u["update"]["size"] = len(data)
    save(out, "updates.json", updates)


def zip_with(names: list[str]) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name in names:
            z.writestr(zipfile.ZipInfo(name), b"x")
    return buf.getvalue()


def corrupt_zip(out: Path) -> bytes:
    """A stored entry with one flipped data byte: valid layout, CRC-32 fails."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("data/a.txt", b"0123456789")
    raw = bytearray(buf.getvalue())
    raw[raw.index(b"0123456789") + 3] ^= 0xFF
    return bytes(raw)


def lzma_zip(out: Path) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_LZMA) as z:
        z.writestr("data/a.txt", b"x")
    return buf.getvalue()


UPDATE1 = "client-1.0-to-1.1.zip"
ENTRY1 = "updates.json entry 1 (1.0 -> 1.1)"
ENTRY2 = "updates.json entry 2 (1.1 -> 1.2)"

# Each case breaks a clean release in one way; check must report exactly one
# line, starting and containing the texts given.
BROKEN = [
    # checksums
    ("checksum-mismatch", lambda o: set_latest(o, checksum=md5(o / UPDATE1)),
     "latest.json:", "does not match client-1.2.zip"),
    ("checksum-uppercase", lambda o: set_update(o, 0, checksum=md5(o / UPDATE1).upper()),
     ENTRY1, "is not 32 lowercase hexadecimal digits"),
    ("checksum-short", lambda o: set_update(o, 1, checksum=md5(o / "client-1.1-to-1.2.zip")[:31]),
     ENTRY2, "is not 32 lowercase hexadecimal digits"),
    ("checksum-trailing-blank", lambda o: set_latest(o, checksum=md5(o / "client-1.2.zip") + " "),
     "latest.json:", "is not 32 lowercase hexadecimal digits"),
    ("checksum-empty", lambda o: set_update(o, 0, checksum=""),
     ENTRY1, "is not 32 lowercase hexadecimal digits"),
    # sizes: a length that is not the archive's, or that the launcher cannot read
    ("size-larger", lambda o: set_latest(o, size=length(o / "client-1.2.zip") + 1),
     "latest.json:", "bytes long; the launcher's progress bar and its check of the free space go by the size"),
    ("size-smaller", lambda o: set_update(o, 0, size=length(o / UPDATE1) - 1),
     ENTRY1, "bytes long; the launcher takes no more of it than the size, so every download of it fails"),
    ("size-smaller-fails-every-download", lambda o: set_update(o, 1, size=1000),
     ENTRY2, "size 1000 does not match client-1.1-to-1.2.zip, which is"),
    ("size-text", lambda o: set_update(o, 1, size="12"),
     "updates.json:", "entry 2 \"size\" is \"12\", not a whole number of bytes or null"),
    ("size-negative", lambda o: set_latest(o, size=-1),
     "latest.json:", "\"size\" is -1, not a whole number of bytes or null"),
    ("size-fraction", lambda o: set_update(o, 0, size=1.5),
     "updates.json:", "entry 1 \"size\" is 1.5, not a whole number of bytes or null"),
    # archives
    ("archive-missing", lambda o: (o / UPDATE1).unlink(), ENTRY1, f"{UPDATE1} is missing"),
    ("latest-archive-missing", lambda o: (o / "client-1.2.zip").unlink(),
     "latest.json:", "client-1.2.zip is missing"),
    ("archive-not-zip", lambda o: replace_archive(o, UPDATE1, b"<html>404</html>"),
     ENTRY1, "is not a valid ZIP archive"),
    ("archive-truncated", lambda o: replace_archive(o, UPDATE1, (o / UPDATE1).read_bytes()[:-30]),
     ENTRY1, "is not a valid ZIP archive"),
    ("archive-bad-crc", lambda o: replace_archive(o, UPDATE1, corrupt_zip(o)),
     ENTRY1, "cannot be read"),
    ("archive-method", lambda o: replace_archive(o, UPDATE1, lzma_zip(o)),
     ENTRY1, "compressed with method 14"),
    # file values that leave the game folder
    ("file-absolute", lambda o: set_latest(o, file="/client-1.2.zip"), "latest.json:", "is absolute"),
    ("file-absolute-backslash", lambda o: set_update(o, 0, file="\\" + UPDATE1), ENTRY1, "is absolute"),
    ("file-drive", lambda o: set_update(o, 0, file="C:" + UPDATE1), ENTRY1, "names a drive"),
    ("file-dotdot", lambda o: set_latest(o, file="../client-1.2.zip"), "latest.json:",
     "leads out of the game folder"),
    ("file-dotdot-backslash", lambda o: set_update(o, 1, file="x\\..\\..\\client-1.1-to-1.2.zip"),
     ENTRY2, "leads out of the game folder"),
    ("file-empty", lambda o: set_latest(o, file=""), "latest.json:", "is empty"),
    # archive entries that leave the game folder
    ("entry-dotdot", lambda o: replace_archive(o, UPDATE1, zip_with(["ok.txt", "../evil.txt"])),
     ENTRY1, "'../evil.txt', which leads out of the game folder"),
    ("entry-dotdot-backslash", lambda o: replace_archive(o, UPDATE1, zip_with(["a\\..\\..\\evil"])),
     ENTRY1, "which leads out of the game folder"),
    ("entry-absolute", lambda o: replace_archive(o, UPDATE1, zip_with(["/etc/evil"])),
     ENTRY1, "'/etc/evil', which is absolute"),
    ("entry-drive", lambda o: replace_archive(o, UPDATE1, zip_with(["C:/evil"])),
     ENTRY1, "'C:/evil', which names a drive"),
    ("entry-state-file", lambda o: replace_archive(o, UPDATE1, zip_with(["game.json"])),
     ENTRY1, "holds game.json"),
    # archive entries that Windows cannot store
    ("entry-colon", lambda o: replace_archive(o, UPDATE1, zip_with(["ok.txt", "data/a:b"])),
     ENTRY1, "'data/a:b', which the Windows launcher refuses: the name 'a:b' holds ':'"),
    ("entry-device", lambda o: replace_archive(o, UPDATE1, zip_with(["Aux.txt/x"])),
     ENTRY1, "the name 'Aux.txt' is a Windows device name"),
    ("entry-trailing-dot", lambda o: replace_archive(o, UPDATE1, zip_with(["data/end."])),
     ENTRY1, "the name 'end.' ends with a dot or a blank"),
    ("entry-control", lambda o: replace_archive(o, UPDATE1, zip_with(["tab\there"])),
     ENTRY1, "holds a control character"),
    # removal lists
    ("remove-outside", lambda o: set_update(o, 0, remove=["data/b.txt", "data/../../b.txt"]),
     ENTRY1, "remove 'data/../../b.txt' leads out of the game folder; the launcher refuses the update"),
    ("remove-drive", lambda o: set_update(o, 0, remove=["C:\\b.txt"]), ENTRY1, "names a drive"),
    ("remove-the-folder", lambda o: set_update(o, 1, remove=["data/.."]),
     ENTRY2, "names the game folder itself"),
    ("remove-state-file", lambda o: set_update(o, 0, remove=["./Game.json"]),
     ENTRY1, "is the launcher's state file"),
    ("remove-own-file", lambda o: set_update(o, 0, remove=["launcher.lock"]),
     ENTRY1, "is one of the launcher's own files"),
    ("remove-a-file-of-its-archive", lambda o: set_update(o, 0, remove=["data/b.txt", "data/c.bin"]),
     ENTRY1, "remove 'data/c.bin' names a file that the update's own archive client-1.0-to-1.1.zip "
     "writes; the launcher refuses the update, and players stay at 1.0"),
    ("remove-a-file-of-its-archive-in-other-case", lambda o: set_update(o, 0, remove=["Data/C.BIN"]),
     ENTRY1, "remove 'Data/C.BIN' names a file that the update's own archive"),
    ("remove-device-name", lambda o: set_update(o, 0, remove=["data/nul"]),
     ENTRY1, "remove 'data/nul' the name 'nul' is a Windows device name"),
    ("remove-long-name", lambda o: set_update(o, 0, remove=["data/" + "\U0001F600" * 128]),
     ENTRY1, "is 256 UTF-16 units long, more than the 255"),
    ("entry-long-name", lambda o: replace_archive(o, UPDATE1, zip_with(["ok.txt", "d/" + "x" * 256])),
     ENTRY1, "is 256 UTF-16 units long"),
    ("remove-a-file-of-the-newest", lambda o: set_update(o, 1, remove=["Data/A.txt", "maps/", "data/"]),
     ENTRY2, "remove 'Data/A.txt' names a file of 1.2 (in client-1.2.zip); players who update lose it"),
    ("remove-not-an-array", lambda o: set_update(o, 1, remove="data/b.txt"),
     "updates.json:", "entry 2 \"remove\" is \"data/b.txt\", not an array of strings"),
    ("remove-null-element", lambda o: set_update(o, 0, remove=[None]),
     "updates.json:", "entry 1 \"remove\" is [null], not an array of strings"),
    ("remove-object", lambda o: set_update(o, 0, remove={"data/b.txt": True}),
     "updates.json:", "not an array of strings"),
    # the chain
    ("chain-gap", lambda o: save(o, "updates.json", load(o, "updates.json")[:1]),
     "updates.json:", "from 1.0 the chain ends at 1.1, not at the newest version 1.2"),
    ("chain-gap-old-base", lambda o: (set_latest(o, version="1.1", file=UPDATE1,
                                                 checksum=md5(o / UPDATE1), size=length(o / UPDATE1)),
                                      add_update(o, "0.8", "0.9")),
     "updates.json:", "from 0.8 the chain ends at 0.9, not at 1.2, where new installs end "
     "(latest.json names 1.1)"),
    ("chain-cycle", lambda o: add_update(o, "1.2", "1.0"),
     "updates.json:", "cycle: 1.0 -> 1.1 -> 1.2 -> 1.0"),
    ("same-applies-to", lambda o: add_update(o, "1.0", "1.2"),
     "updates.json entry 3 (1.0 -> 1.2)", "same applies_to as entry 1 and is never applied"),
    ("version-equals-applies-to", lambda o: add_update(o, "0.9", "0.9"),
     "updates.json entry 3 (0.9 -> 0.9)", "leads from a version to itself"),
    ("version-trailing-blank", lambda o: set_latest(o, version="1.2 "),
     "updates.json:", "from 1.0, 1.1 the chain ends at 1.2, not at the newest version 1.2 "),
    ("latest-version-empty", lambda o: set_latest(o, version=""),
     "latest.json:", "version is empty"),
    ("latest-file-in-folder", lambda o: (o.joinpath("files").mkdir(),
                                         (o / "client-1.2.zip").rename(o / "files/client-1.2.zip"),
                                         set_latest(o, file="files/client-1.2.zip")),
     "latest.json:", "lies in a folder"),
    # manifests the launcher cannot read
    ("latest-not-json", lambda o: (o / "latest.json").write_text('{"version": "1.2",'),
     "latest.json:", "not valid JSON"),
    ("latest-empty", lambda o: (o / "latest.json").write_text(" \n"),
     "latest.json:", "the document is empty"),
    ("latest-array", lambda o: save(o, "latest.json", [load(o, "latest.json")]),
     "latest.json:", "the top level is not an object"),
    ("latest-version-number", lambda o: set_latest(o, version=1.2),
     "latest.json:", "\"version\" is 1.2, not a string"),
    ("updates-html", lambda o: (o / "updates.json").write_text("<html>Not Found</html>"),
     "updates.json:", "not valid JSON"),
    ("updates-object", lambda o: save(o, "updates.json", {"updates": load(o, "updates.json")}),
     "updates.json:", "the top level is not an array"),
    ("updates-enabled-string", lambda o: set_update(o, 1, enabled="yes"),
     "updates.json:", "entry 2 \"enabled\" is \"yes\", not true or false"),
    ("updates-element-string", lambda o: save(o, "updates.json", load(o, "updates.json") + ["x"]),
     "updates.json:", "entry 3 is not an object"),
    ("updates-byte-order-mark", lambda o: (o / "updates.json").write_bytes(
        b"\xef\xbb\xbf" + (o / "updates.json").read_bytes()),
     "updates.json:", "starts with a byte-order mark"),
    ("updates-missing", lambda o: (o / "updates.json").unlink(), "updates.json:", "cannot read"),
    ("key-two-spellings", lambda o: save(o, "latest.json", {**load(o, "latest.json"),
                                                           "Version": "1.2"}),
     "latest.json:", "spells the key \"version\" 2 ways"),
]


@pytest.fixture(scope="module")
def clean_release(tmp_path_factory):
    """A release without file lists: each break below is then the one thing
    wrong (the lists have tests of their own)."""
    out = build(tmp_path_factory.mktemp("release"))
    latest = load(out, "latest.json")
    (out / latest.pop("files")).unlink()
    del latest["files_sha256"]
    save(out, "latest.json", latest)
    updates = load(out, "updates.json")
    for u in updates:
        u["update"].pop("files", None)
        u["update"].pop("files_sha256", None)
    save(out, "updates.json", updates)
    return out


@tool_only
@pytest.mark.parametrize("name, breaks, prefix, text", BROKEN, ids=[c[0] for c in BROKEN])
def test_check_reports_a_broken_server(tmp_path, clean_release, name, breaks, prefix, text):
    out = Path(shutil.copytree(clean_release, tmp_path / "server"))
    breaks(out)
    assert_one_problem(tool("check", out), prefix, text)


def assert_one_problem(result, prefix, text):
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith(prefix), lines[0]
    assert text in lines[0], lines[0]


@tool_only
def test_check_passes_a_clean_release(clean_release):
    out = clean_release
    result = tool("check", out)
    assert result.returncode == 0, result.stdout
    assert result.stdout == f"ok: {out}: new installs get 1.2; 2 updates listed\n"


@tool_only
def test_check_passes_lenient_documents_the_launcher_reads(tmp_path, clean_release):
    """Key case, null fields, unknown keys, a later duplicate key and bytes
    that are not UTF-8 inside a text are all read by the launcher: no problem
    to report."""
    out = Path(shutil.copytree(clean_release, tmp_path / "server"))
    latest = load(out, "latest.json")
    (out / "latest.json").write_text(
        '{"VERSION": "0", "VERSION": %s, "File": %s, "checksum": %s, "server": null, "x": {}}'
        % (json.dumps(latest["version"]), json.dumps(latest["file"]), json.dumps(latest["checksum"])))
    updates = load(out, "updates.json")
    for u in updates:
        u["update"]["enabled"] = None
        u["update"].pop("patchnotes")
        u["update"]["server"] = "\udcff"  # becomes the byte 0xff below
        u["extra"] = [1, 2]
    (out / "updates.json").write_bytes(
        json.dumps(updates, ensure_ascii=False).encode("utf-8", "surrogateescape"))
    result = tool("check", out)
    assert result.returncode == 0, result.stdout


@tool_only
def test_check_refuses_plain_http():
    result = tool("check", f"http://localhost:{PORT}/")
    assert result.returncode == 2
    assert "HTTPS only" in result.stderr


# ---------------------------------------------------------------------------
# Signed releases: build --sign-key, check --public-key
# ---------------------------------------------------------------------------


def make_key(folder: Path, name: str) -> tuple[Path, Path]:
    """A P-256 key pair: the private key's path and the public key's."""
    private, public = folder / f"{name}.pem", folder / f"{name}.pub.pem"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                    str(private)], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-out", str(public)],
                   check=True, capture_output=True)
    return private, public


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keys")
    return {"release": make_key(folder, "release"), "other": make_key(folder, "other")}


@pytest.fixture(scope="module")
def signed_release(tmp_path_factory, keys):
    return build(tmp_path_factory.mktemp("signed"), None, None, "--sign-key", keys["release"][0])


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def resign(out: Path, name: str, key: Path) -> None:
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key), "-out", str(out / (name + ".sig")),
                    str(out / name)], check=True, capture_output=True)


def resnapshot(out: Path, key: Path) -> None:
    """The snapshot made again by the key's holder for the manifests as they
    are now, under the same sequence number."""
    document = load(out, "snapshot.json")
    for name in ("latest.json", "updates.json"):
        body = (out / name).read_bytes()
        document["manifests"][name] = {"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}
    save(out, "snapshot.json", document)
    resign(out, "snapshot.json", key)


def signed_change(change, name):
    """A change to a manifest that its publisher signed again, with the
    snapshot."""
    def apply(out, keys):
        change(out)
        resign(out, name, keys["release"][0])
        resnapshot(out, keys["release"][0])
    return apply


def tamper_latest(out, keys):
    """latest.json changed after it was signed; the snapshot names it as it
    is now, so that the signature alone is wrong."""
    (out / "latest.json").write_bytes((out / "latest.json").read_bytes().replace(b'"1.2"', b'"1.3"', 1))
    resnapshot(out, keys["release"][0])


SIGNED_BROKEN = [
    ("tampered", tamper_latest, "latest.json: signature:", "not valid for any of the public keys"),
    ("another-key", lambda o, k: resign(o, "updates.json", k["other"][0]),
     "updates.json: signature:", "not valid for any of the public keys"),
    ("sig-missing", lambda o, k: (o / "updates.json.sig").unlink(),
     "updates.json: signature:", "cannot read"),
    ("sig-empty", lambda o, k: (o / "latest.json.sig").write_bytes(b""),
     "latest.json: signature:", "not valid"),
    ("sha256-wrong", signed_change(lambda o: set_latest(o, sha256=sha256(o / UPDATE1)), "latest.json"),
     "latest.json:", "does not match client-1.2.zip, whose SHA-256 is"),
    ("sha256-missing", signed_change(lambda o: set_update(o, 0, sha256=None), "updates.json"),
     ENTRY1, "sha256 '' is not 64 lowercase hexadecimal digits"),
    ("sha256-uppercase", signed_change(lambda o: set_update(o, 1, sha256=sha256(
        o / "client-1.1-to-1.2.zip").upper()), "updates.json"),
     ENTRY2, "is not 64 lowercase hexadecimal digits"),
    ("sha256-number", signed_change(lambda o: set_latest(o, sha256=5), "latest.json"),
     "latest.json:", "\"sha256\" is 5, not a string"),
]


@tool_only
@pytest.mark.parametrize("name, breaks, prefix, text", SIGNED_BROKEN, ids=[c[0] for c in SIGNED_BROKEN])
def test_check_reports_a_broken_signed_server(tmp_path, keys, signed_release, name, breaks, prefix,
                                              text):
    out = Path(shutil.copytree(signed_release, tmp_path / "server"))
    breaks(out, keys)
    assert_one_problem(tool("check", "--public-key", keys["release"][1], out), prefix, text)


@tool_only
def test_build_signs_and_check_verifies_with_any_of_the_keys(tmp_path, keys, signed_release):
    out = signed_release
    latest = load(out, "latest.json")
    assert latest["sha256"] == sha256(out / latest["file"])
    for entry in load(out, "updates.json"):
        assert entry["update"]["sha256"] == sha256(out / entry["update"]["file"])
    # A publisher rotating keys ships both; either verifies.
    both = tmp_path / "both.pem"
    both.write_text(keys["other"][1].read_text() + keys["release"][1].read_text())
    result = tool("check", "--public-key", both, out)
    assert result.returncode == 0, result.stdout
    assert "signatures and SHA-256 digests verified" in result.stdout
    # An unsigned launcher reads the same server without a problem.
    assert tool("check", out).returncode == 0
    assert tool("check", "--public-key", keys["other"][1], out).returncode == 1


@tool_only
def test_build_extend_signs_updates_published_unsigned(tmp_path, keys):
    versions = make_versions(tmp_path)
    out = build(tmp_path, None, versions[:2])
    build(tmp_path, out, versions[1:], "--extend", "--sign-key", keys["release"][0])
    updates = load(out, "updates.json")
    assert [e["update"]["sha256"] for e in updates] == [sha256(out / e["update"]["file"])
                                                        for e in updates]
    assert tool("check", "--public-key", keys["release"][1], out).returncode == 0


@tool_only
def test_key_files_of_the_wrong_kind_are_refused(tmp_path, keys):
    out = build(tmp_path, None, None)
    result = tool("check", "--public-key", keys["release"][0], out)
    assert result.returncode == 2 and "holds a private key" in result.stderr, result.stderr
    result = tool("build", "--out", tmp_path / "x", "--sign-key", keys["release"][1],
                  f"1.0={make_versions(tmp_path)[0][1]}")
    assert result.returncode == 2 and "not a private key" in result.stderr, result.stderr
    assert not (tmp_path / "x" / "latest.json").exists()


# ---------------------------------------------------------------------------
# Round trip: the tool's release, served by nginx, installed by the launcher
# ---------------------------------------------------------------------------

# The client is the harness's stand-in (a Windows program under Wine); the
# versions differ in their other files.
RT10 = {"data/a.txt": "a 1.0\n", "data/b.txt": "b\n", "data/kept.txt": "kept\n", "readme.txt": "hello\n"}
# 1.1 drops a file, 1.2 drops the folders that 1.1 added.
RT11 = {**{k: v for k, v in RT10.items() if k != "data/b.txt"}, "data/a.txt": "a 1.1\n",
        "data/c.bin": bytes(range(256)) * 400, "maps/new/level.map": "level\n"}
RT12 = {**{k: v for k, v in RT11.items() if not k.startswith("maps/")}, "readme.txt": "hello again\n",
        "saves/": ""}


def client_versions(tmp: Path) -> list[tuple[str, Path]]:
    out = []
    for version, files in (("1.0", RT10), ("1.1", RT11), ("1.2", RT12)):
        folder = write_tree(tmp / f"src-{version}", {**files, CLIENT: client_bytes()},
                            executable=(CLIENT,))
        out.append((version, folder))
    return out


def unexpected_errors(run) -> list:
    """ERROR lines besides the missing state file of a first run."""
    return [line for line in run.errors() if not line.has("Error fetching gameInfo:")]


def installed(game: Path) -> str:
    state = json.loads((game / "game.json").read_text())
    return state["version"]


def applied(run) -> list[str]:
    return [line.attrs("Update downloaded and extracted.")["version"]
            for line in run.find("Update downloaded and extracted.")]


def assert_is_version(game: Path, folder: Path) -> None:
    """The game folder holds exactly the version's files, plus the state file
    and what the client wrote."""
    expected = {p.relative_to(folder).as_posix(): p.read_bytes()
                for p in folder.rglob("*") if p.is_file()}
    assert_tree(game, expected, skip=("game.json", f"bin/client/{CLIENT_MARK}"))
    for d in folder.rglob("*"):
        if d.is_dir():
            assert (game / d.relative_to(folder)).is_dir(), d
    for d in game.rglob("*"):
        if d.is_dir():
            assert (folder / d.relative_to(game)).is_dir(), f"{d} is left from an older version"


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_round_trip_new_install_from_an_old_base(tmp_path, servers, game, request, signed):
    versions = client_versions(tmp_path)
    extra = ()
    if signed:
        request.getfixturevalue("signed_launcher")  # skips the case without one
        extra = ("--sign-key", sign_keys()[-1])
    out = build(tmp_path, None, versions, "--base", "1.0", *extra)
    nginx = servers.nginx(out)
    with_sig = (lambda name: [name, name + ".sig"]) if signed else (lambda name: [name])

    run = run_launcher(game).expect(0)
    assert unexpected_errors(run) == [], run.dump()
    assert applied(run) == ["1.1", "1.2"]
    assert installed(game) == "1.2"
    assert_is_version(game, versions[-1][1])
    wait_client_ran(game)
    assert paths(nginx.requests()) == [*(["/snapshot.json", "/snapshot.json.sig"] if signed else []),
                                       *with_sig("/latest.json"), "/client-1.0.zip",
                                       *with_sig("/updates.json"), "/client-1.0-to-1.1.zip",
                                       "/client-1.1-to-1.2.zip", "/client-1.2.files.json"]

    again = run_launcher(game).expect(0)
    assert applied(again) == [] and again.errors() == [], again.dump()
    assert installed(game) == "1.2"
    assert_is_version(game, versions[-1][1])


def test_round_trip_player_on_an_old_version_updates_to_the_newest(tmp_path, servers, game):
    versions = client_versions(tmp_path)
    out = build(tmp_path, None, versions[:1])  # the first release: 1.0 only
    servers.nginx(out)
    run = run_launcher(game).expect(0)
    assert unexpected_errors(run) == [], run.dump()
    assert installed(game) == "1.0"
    assert_is_version(game, versions[0][1])

    build(tmp_path, out, versions)  # 1.1 and 1.2 come out
    nginx = servers.nginx(out)
    run = run_launcher(game).expect(0)
    assert run.errors() == [], run.dump()
    assert applied(run) == ["1.1", "1.2"]
    assert installed(game) == "1.2"
    assert_is_version(game, versions[-1][1])
    assert paths(nginx.requests()) == ["/updates.json", "/client-1.0-to-1.1.zip",
                                       "/client-1.1-to-1.2.zip", "/client-1.2.files.json"]

    newcomer = tmp_path / "newcomer"
    newcomer.mkdir()
    run = run_launcher(newcomer).expect(0)
    assert applied(run) == [] and unexpected_errors(run) == [], run.dump()
    assert installed(newcomer) == "1.2"
    assert_is_version(newcomer, versions[-1][1])
    wait_client_ran(newcomer)


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_round_trip_damaged_files_come_back_from_their_archives(tmp_path, servers, game, request, signed):
    versions = client_versions(tmp_path)
    extra = ()
    if signed:
        request.getfixturevalue("signed_launcher")  # skips the case without one
        extra = ("--sign-key", sign_keys()[-1])
    out = build(tmp_path, None, versions, "--base", "1.0", *extra)
    listed = json.loads((out / "client-1.2.files.json").read_text())
    assert listed["version"] == "1.2"
    # Each file from the archive that holds it at 1.2: the last step that changed it.
    origin = {f["path"]: f["archive"] for f in listed["files"]}
    assert origin["data/a.txt"] == "client-1.0-to-1.1.zip" and origin["readme.txt"] == "client-1.1-to-1.2.zip"
    assert origin["data/kept.txt"] == origin[CLIENT] == "client-1.0.zip"
    assert "data/b.txt" not in origin  # 1.1 dropped it
    nginx = servers.nginx(out)
    run_launcher(game).expect(0)
    assert (game / "launcher.files.json").read_bytes() == (out / "client-1.2.files.json").read_bytes()
    wait_client_ran(game)
    (game / "data/kept.txt").unlink()
    (game / "data/a.txt").write_bytes(b"x")
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    assert sorted(line.attrs("Repaired file:")["path"] for line in run.find("Repaired file:")) == [
        "data/a.txt", "data/kept.txt"]
    assert_is_version(game, versions[-1][1])
    archives = [r for r in nginx.requests()[before:] if r.path.endswith(".zip")]
    assert archives and all(r.range and r.status == 206 for r in archives), archives


@tool_only
def test_check_reports_file_lists_that_do_not_match(tmp_path):
    out = build(tmp_path, None, None, "--base", "1.1")
    assert tool("check", out).returncode == 0
    listed = json.loads((out / "client-1.2.files.json").read_text())
    listed["files"][0]["size"] += 1
    body = json.dumps(listed).encode()
    (out / "client-1.2.files.json").write_bytes(body)
    result = tool("check", out)
    assert result.returncode == 1
    assert any("files_sha256" in line and "does not match client-1.2.files.json" in line
               for line in result.stdout.splitlines()), result.stdout
    assert any(f"holds {listed['files'][0]['path']} with" in line for line in result.stdout.splitlines()), \
        result.stdout
    updates = load(out, "updates.json")
    updates[1]["update"]["files_sha256"] = hashlib.sha256(body).hexdigest()
    save(out, "updates.json", updates)
    result = tool("check", out)
    assert [line for line in result.stdout.splitlines() if "files_sha256" in line] == [], result.stdout
    # The list's own line, and the patch archive of 1.1 -> 1.2, whose file is
    # not the one the list now names.
    lines = result.stdout.splitlines()
    assert len(lines) == 2 and "client-1.2.files.json entry 0" in lines[0], result.stdout
    assert lines[1].endswith(f": the patch of {listed['files'][0]['path']} is not from the older file to the "
                             "newer one"), result.stdout


@tool_only
def test_check_reads_a_live_server(tmp_path, servers):
    """Over HTTPS, trusting the system store as the launcher does."""
    out = build(tmp_path, None, client_versions(tmp_path))
    servers.nginx(out)
    assert tool("check", BASE_URL).returncode == 0
    (out / "client-1.1-to-1.2.zip").unlink()
    result = tool("check", BASE_URL)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "updates.json entry 2 (1.1 -> 1.2): client-1.1-to-1.2.zip is missing: "
        f"{BASE_URL}client-1.1-to-1.2.zip answers HTTP 404"]


# ---------------------------------------------------------------------------
# patches
# ---------------------------------------------------------------------------

def patched_versions(tmp: Path) -> list[tuple[str, Path]]:
    """The round trip's versions with a large file that each step rebuilds:
    a few bytes changed, a run inserted."""
    big = [blob(31, 300_000)]
    for seed in (32, 33):
        before = bytearray(big[-1])
        for at in range(seed, len(before), 7001):
            before[at] ^= 0x33
        big.append(bytes(before[:100_000]) + blob(seed, 2_000) + bytes(before[100_000:]))
    out = []
    for (version, files), content in zip((("1.0", RT10), ("1.1", RT11), ("1.2", RT12)), big):
        folder = write_tree(tmp / f"src-{version}", {**files, "data/big.bin": content, CLIENT: client_bytes()},
                            executable=(CLIENT,))
        out.append((version, folder))
    return out


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_round_trip_a_player_with_a_list_updates_through_patches(tmp_path, servers, game, request, signed):
    versions = patched_versions(tmp_path)
    extra = ()
    if signed:
        request.getfixturevalue("signed_launcher")  # skips the case without one
        extra = ("--sign-key", sign_keys()[-1])
    out = build(tmp_path, None, versions[:1], *extra)  # the first release keeps its list
    servers.nginx(out)
    run_launcher(game).expect(0)
    assert (game / "launcher.files.json").read_bytes() == (out / "client-1.0.files.json").read_bytes()

    build(tmp_path, out, versions, "--base", "1.0", *extra)
    records = [e["update"] for e in load(out, "updates.json")]
    assert [r["patch_file"] for r in records] == ["client-1.0-to-1.1.patches", "client-1.1-to-1.2.patches"]
    assert [type(r["patch_size"]) for r in records] == [int, int]
    assert [("patch_sha256" in r) for r in records] == [signed, signed]
    assert [item for item in archive_items(out / "client-1.0-to-1.1.patches") if item[1] == "data/big.bin"] == [
        (PATCH, "data/big.bin")]
    nginx = servers.nginx(out)

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    assert [line.attrs("Update patched:")["version"] for line in run.find("Update patched:")] == ["1.1", "1.2"]
    assert applied(run) == []
    fetched = [p for p in paths(nginx.requests()) if p.endswith((".zip", ".patches"))]
    assert fetched == ["/client-1.0-to-1.1.patches", "/client-1.1-to-1.2.patches"]
    assert installed(game) == "1.2"
    assert_is_version(game, versions[-1][1])
    assert (game / "launcher.files.json").read_bytes() == (out / "client-1.2.files.json").read_bytes()


@tool_only
def test_a_file_larger_than_the_window_is_patched_window_by_window(tmp_path, monkeypatch):
    """Windows of 64 KiB stand for the tool's 32 MiB: a file that changed here
    and there, took a run from elsewhere, lost one and grew past the older
    file's end by several windows."""
    monkeypatch.setattr(patches_module, "WINDOW", 64 << 10)
    monkeypatch.setattr(patches_module, "MARGIN", 16 << 10)
    old = blob(41, 600_000)
    grown = bytearray(old)
    for at in range(0, len(grown), 9001):
        grown[at] ^= 0x77
    grown = bytes(grown[:200_000]) + old[400_000:450_000] + bytes(grown[230_000:]) + blob(42, 300_000)
    older = write_tree(tmp_path / "old", {"data/big.bin": old})
    newer = write_tree(tmp_path / "new", {"data/big.bin": grown})
    archive = tmp_path / "step.patches"

    patched = patches_module.write_patch_archive(
        str(archive), Tree("1.0", str(older)), Tree("1.1", str(newer)), ["data/big.bin"], lambda name: 0o100644)

    assert patched == ["data/big.bin"]
    with open(archive, "rb") as f, open(older / "data/big.bin", "rb") as before:
        control, diff, extra = patches_module.open_streams(f)
        item = patches_module.read_items(control)
        out = io.BytesIO()
        patches_module.apply_patch(control, diff, extra, before, *item[3], out)
        assert patches_module.read_items(control) is None
    assert out.getvalue() == grown


@tool_only
def test_build_without_patches_and_check_of_a_wrong_patch(tmp_path):
    versions = patched_versions(tmp_path)
    plain = build(tmp_path, tmp_path / "plain", versions, "--base", "1.0", "--no-patches")
    assert not list(plain.glob("*.patches"))
    assert not any("patch_file" in e["update"] for e in load(plain, "updates.json"))

    out = build(tmp_path, None, versions, "--base", "1.0")
    name = "client-1.0-to-1.1.patches"
    # One byte of the diff changed: the archive reads, its patch makes another file.
    data = rewrite_streams((out / name).read_bytes(), lambda control, diff, extra: (
        control, bytes([diff[0] ^ 1]) + diff[1:], extra))
    (out / name).write_bytes(data)
    updates = load(out, "updates.json")
    updates[0]["update"].update({"patch_size": len(data), "patch_checksum": hashlib.md5(data).hexdigest()})
    save(out, "updates.json", updates)

    result = tool("check", out)

    assert result.returncode == 1
    assert "updates.json entry 1 (1.0 -> 1.1): the patch of data/big.bin does not make the file the newer " \
           "list has" in result.stdout.splitlines(), result.stdout
