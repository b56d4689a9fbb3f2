"""Files and folders that an update drops: its record's "remove" list,
checked before the step and removed after the archive is extracted."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from servers import paths
from support import (ANY, NONEMPTY, Entry, assert_client_not_run, copy_launcher, expect_lines,
                     install_client, kill_group, launcher_command, launcher_name, native_path,
                     render_updates, run_launcher, state_file_bytes, under_wine, update_entry,
                     wait_client_ran, write_state)

REMOVED = "Removed files dropped by the update:"
REFUSED = "Refusing the update's list of files to remove:"
NOT_REMOVED = "Error removing a file the update drops:"
NO_LAUNCH = ("INFO", "Finished update loop, but not launching game as no_launch is true. Goodbye! <3",
             {"game": "not launched"})


def put(game: Path, files: dict[str, bytes]) -> None:
    for name, data in files.items():
        path = game / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def with_remove(entry: dict, remove) -> dict:
    entry["update"]["remove"] = remove
    return entry


def errors_but_the_resume(run):
    """The run's ERROR lines, but for the one of a step repeated with its
    archive whole on disk: the server answers its resume with 416."""
    return [e for e in run.errors() if not e.has("Server does not support resume:")]


def test_an_update_removes_the_files_it_drops_and_the_folders_they_leave_empty(game, release, nginx):
    write_state(game, {"version": "1.0"})
    install_client(game)
    put(game, {
        "data/old.pak": b"dropped",
        "data/kept.pak": b"kept",
        "maps/retired/a.map": b"a",
        "maps/retired/deeper/b.map": b"b",
        "maps/current.map": b"current",
        "mods/players-own.jar": b"the player's",
    })
    (game / "empty").mkdir()
    u1 = release.archive("update-1.1.zip", [Entry("data/new.pak", b"new")])
    u2 = release.archive("update-1.2.zip", [Entry("data/newer.pak", b"newer")])
    entries = release.updates([
        with_remove(update_entry("1.0", "1.1", u1), [
            "data/old.pak", "maps/retired/a.map", "maps/retired/deeper/b.map", "maps/retired/deeper/",
            "maps/retired/", "maps/", "mods/", "empty/", "never-there.txt", "never/there/"]),
        # A step with no list logs no count.
        update_entry("1.1", "1.2", u2),
    ])

    run = run_launcher(game).expect(0)

    # The list is never part of the logged record.
    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": render_updates(entries)}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(u1.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", REMOVED, {"version": "1.1", "files": "3", "folders": "3"}),
        ("INFO", "Update downloaded and extracted.", {"version": "1.1"}),
        ("INFO", "File downloaded:", {"written": str(len(u2.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Update downloaded and extracted.", {"version": "1.2"}),
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, launching game."),
        ("INFO", "Launching game:", {"path": native_path(game / "bin/client/Qv_client.exe")}),
        ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"}),
    ])
    assert "data/old.pak" not in (run.stderr)
    assert not (game / "data/old.pak").exists()
    assert (game / "data/kept.pak").read_bytes() == b"kept"
    assert (game / "data/new.pak").read_bytes() == b"new"
    assert not (game / "maps/retired").exists()
    assert (game / "maps/current.map").read_bytes() == b"current", "a folder that still holds a file stays"
    assert (game / "mods/players-own.jar").read_bytes() == b"the player's"
    assert not (game / "empty").exists()
    assert not (game / "update-1.1.zip").exists()
    assert (game / "game.json").read_bytes() == state_file_bytes("1.2")
    wait_client_ran(game)


def refused_cases():
    yield pytest.param("../outside.txt", "outside the game folder", id="outside")
    yield pytest.param("data/../../outside.txt", "outside the game folder", id="outside-by-steps")
    yield pytest.param("game.json", "the state file", id="state-file")
    for name in ("launcher.log", "launcher.lock", "launcher.files.json", "launcher.sequence"):
        yield pytest.param(name, "the launcher's own files", id=name)
    yield pytest.param(None, "the running launcher", id="running-launcher")
    if under_wine():
        yield pytest.param("GAME.JSON.", "the state file", id="state-file-as-windows-names-it")
        yield pytest.param("Launcher.Log", "the launcher's own files", id="own-file-as-windows-names-it")
        # A device, not a file: its removal would fail at every start.
        yield pytest.param("data/nul", "Windows device name NUL", id="device-name")
        yield pytest.param("data/COM1.log", "Windows device name COM1", id="device-name-with-extension")


@pytest.mark.parametrize("path, reason", refused_cases())
def test_a_record_that_removes_what_it_must_not_fails_its_step_before_anything_is_fetched(
        game, release, nginx, path, reason):
    write_state(game, {"version": "1.0", "no_launch": True})
    program = copy_launcher(game)
    if path is None:
        path = "./" + launcher_name()
    # Every protected file is there, and one beside the folder.
    put(game, {"launcher.log": b"log", "launcher.lock": b"", "launcher.files.json": b"{}",
               "launcher.sequence": b"3\n", "data/old.pak": b"listed before the refused path"})
    outside = game.parent / "outside.txt"
    outside.write_bytes(b"not the game's")
    before = {p: p.read_bytes() for p in [outside, program, game / "game.json", game / "launcher.log",
                                          game / "launcher.lock", game / "launcher.files.json",
                                          game / "launcher.sequence"]}
    archive = release.archive("update-1.1.zip", [Entry("data/new.pak", b"new")])
    entries = release.updates([with_remove(update_entry("1.0", "1.1", archive), ["data/old.pak", path])])

    run = run_launcher(game, program=program).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": render_updates(entries)}),
        ("INFO", "Starting update loop."),
        ("ERROR", REFUSED, {"version": "1.1", "file": lambda v: reason in v and path in v}),
        ("INFO", "Finished update loop."),
        NO_LAUNCH,
    ])
    assert paths(nginx.requests()) == ["/updates.json"]
    for p, data in before.items():
        if p.name == "launcher.log":
            assert p.read_bytes().startswith(data), p  # the run appends its own lines
        elif p.name == "launcher.lock" and under_wine():
            pass  # Windows deletes the lock file when the launcher closes it
        else:
            assert p.read_bytes() == data, p
    assert (game / "data/old.pak").exists(), "nothing is removed when one path is refused"
    assert not (game / "data/new.pak").exists()
    assert (game / "game.json").read_bytes() == b'{"version": "1.0", "no_launch": true}'


def test_a_removal_of_a_file_its_own_archive_writes_is_refused_before_extraction_where_names_match(
        game, release, nginx):
    """A case-only rename: the archive holds data/Map.bin, the record removes
    data/map.bin. Windows takes both for one file: the step is refused before
    anything is written, and runs again (refused again) at the next start.
    POSIX tells them apart: the old file goes and the new one stays."""
    write_state(game, {"version": "1.0", "no_launch": True})
    put(game, {"data/map.bin": b"old map", "data/other.bin": b"other"})
    archive = release.archive("update-1.1.zip", [Entry("data/Map.bin", b"new map"),
                                                  Entry("data/extra.bin", b"extra")])
    release.updates([with_remove(update_entry("1.0", "1.1", archive), ["data/map.bin"])])

    run = run_launcher(game).expect(0)

    if under_wine():
        expect_lines(run, [
            ("INFO", "Game is installed."),
            ("INFO", "Latest updates fetched:", {"version": NONEMPTY}),
            ("INFO", "Starting update loop."),
            ("INFO", "File downloaded:", {"written": str(len(archive.data))}),
            ("INFO", "Checksum verified successfully"),
            ("ERROR", REFUSED, {"version": "1.1",
                                "file": lambda v: "data\\Map.bin" in v or "data/Map.bin" in v}),
            ("INFO", "Finished update loop."),
            NO_LAUNCH,
        ])
        assert sorted(p.name for p in (game / "data").iterdir()) == ["map.bin", "other.bin"]
        assert (game / "data/map.bin").read_bytes() == b"old map"
        assert (game / "game.json").read_bytes() == b'{"version": "1.0", "no_launch": true}'
        again = run_launcher(game).expect(0)
        again.one(REFUSED, "ERROR")
        assert (game / "data/map.bin").read_bytes() == b"old map"
    else:
        run.one(REMOVED, "INFO")
        assert sorted(p.name for p in (game / "data").iterdir()) == ["Map.bin", "extra.bin", "other.bin"]
        assert (game / "data/Map.bin").read_bytes() == b"new map"
        assert (game / "game.json").read_bytes() == state_file_bytes("1.1", no_launch=True)


def test_a_step_that_failed_before_its_removal_is_repeated_whole_by_the_next_run(game, release, nginx):
    write_state(game, {"version": "1.0", "no_launch": True})
    put(game, {"data/old.pak": b"dropped", "data/older.pak": b"dropped too"})
    archive = release.archive("update-1.1.zip", [Entry("data/new.pak", b"new")])
    entry = with_remove(update_entry("1.0", "1.1", archive, checksum="0" * 32),
                        ["data/old.pak", "data/older.pak"])
    release.updates([entry])

    first = run_launcher(game).expect(0)

    first.one("Checksum mismatch:", "ERROR")
    assert first.find(REMOVED) == [] and first.find("Update downloaded and extracted.") == []
    assert (game / "data/old.pak").exists() and (game / "data/older.pak").exists()
    assert (game / "update-1.1.zip").exists()
    # A player removes one of them by hand in between.
    (game / "data/older.pak").unlink()

    entry["update"]["checksum"] = archive.md5
    release.updates([entry])
    second = run_launcher(game).expect(0)

    assert errors_but_the_resume(second) == [], second.dump()
    assert second.one(REMOVED, "INFO").attrs(REMOVED) == {"version": "1.1", "files": "1", "folders": "0"}
    assert not (game / "data/old.pak").exists()
    assert (game / "data/new.pak").read_bytes() == b"new"
    assert not (game / "update-1.1.zip").exists()
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1", no_launch=True)


class Hold:
    """Keeps a file from being removed until released: on Linux its immutable
    attribute (root and a file system that has one), under Wine a program
    that holds it open without sharing it."""

    def __init__(self, path: Path):
        self.path = path
        self.holder = None
        self.said = None

    def __enter__(self):
        if under_wine():
            client = os.environ.get("TEST_CLIENT")
            holder = Path(client).parent / "holder.exe" if client else None
            if holder is None or not holder.is_file():
                pytest.skip("no holder.exe beside TEST_CLIENT")
            self.trigger = self.path.parent.parent / "release-the-hold"
            _, env = launcher_command()
            self.said = tempfile.TemporaryFile()
            self.holder = subprocess.Popen(
                ["wine", str(holder), native_path(self.path), native_path(self.trigger), "0"],
                stdin=subprocess.DEVNULL, stdout=self.said, stderr=subprocess.DEVNULL, env=env,
                start_new_session=True)
            deadline = time.monotonic() + 30
            while True:
                self.said.seek(0)
                if self.said.read() == b"held\n":
                    break
                assert self.holder.poll() is None and time.monotonic() < deadline, "the holder did not take the file"
                time.sleep(0.05)
        else:
            if os.geteuid() != 0 or shutil.which("chattr") is None:
                pytest.skip("needs root and chattr to keep a file from being removed")
            if subprocess.run(["chattr", "+i", str(self.path)], capture_output=True).returncode != 0:
                pytest.skip("this file system has no immutable flag")
        return self

    def release(self):
        if self.holder is not None:
            self.trigger.write_bytes(b"")
            assert self.holder.wait(timeout=30) == 0
            self.holder = None
        else:
            subprocess.run(["chattr", "-i", str(self.path)], check=True)

    def __exit__(self, *exc):
        if self.holder is not None:
            kill_group(self.holder)
        elif not under_wine() and self.path.exists():
            subprocess.run(["chattr", "-i", str(self.path)], capture_output=True)
        if self.said is not None:
            self.said.close()


def test_a_file_that_cannot_be_removed_fails_the_step_and_the_next_run_repeats_it(game, release, nginx):
    write_state(game, {"version": "1.0", "no_launch": True})
    put(game, {"data/a-old.pak": b"dropped first", "data/b-held.pak": b"held", "data/c-old.pak": b"after it"})
    archive = release.archive("update-1.1.zip", [Entry("data/new.pak", b"new")])
    entries = release.updates([with_remove(update_entry("1.0", "1.1", archive),
                                           ["data/a-old.pak", "data/b-held.pak", "data/c-old.pak", "data/"])])

    with Hold(game / "data/b-held.pak") as hold:
        first = run_launcher(game).expect(0)
        hold.release()

    expect_lines(first, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": render_updates(entries)}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(archive.data))}),
        ("INFO", "Checksum verified successfully"),
        ("ERROR", NOT_REMOVED, {"file": lambda v: "b-held.pak" in v}),
        ("INFO", "Finished update loop."),
        NO_LAUNCH,
    ])
    assert not (game / "data/a-old.pak").exists()
    assert (game / "data/b-held.pak").exists() and (game / "data/c-old.pak").exists()
    assert (game / "data/new.pak").read_bytes() == b"new"
    assert (game / "update-1.1.zip").read_bytes() == archive.data, "the archive stays for the next run"
    assert (game / "game.json").read_bytes() == b'{"version": "1.0", "no_launch": true}'

    second = run_launcher(game).expect(0)

    assert errors_but_the_resume(second) == [], second.dump()
    assert second.one(REMOVED, "INFO").attrs(REMOVED) == {"version": "1.1", "files": "2", "folders": "0"}
    second.one("Update downloaded and extracted.", "INFO")
    assert sorted(p.name for p in (game / "data").iterdir()) == ["new.pak"]
    assert not (game / "update-1.1.zip").exists()
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1", no_launch=True)


@pytest.mark.parametrize("value", ['"data/old.pak"', '["data/old.pak", 7]', '[null]', '{"data/old.pak": true}'])
def test_a_remove_value_that_is_no_list_of_texts_ends_the_run_as_any_wrong_type(game, release, nginx, value):
    write_state(game, {"version": "1.0"})
    install_client(game)
    put(game, {"data/old.pak": b"dropped"})
    archive = release.archive("update-1.1.zip", [Entry("data/new.pak", b"new")])
    release.put("updates.json", '[{"update": {"applies_to": "1.0", "version": "1.1", "file": "update-1.1.zip", '
                f'"checksum": "{archive.md5}", "remove": {value}}}}}]')

    run = run_launcher(game).expect(1)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        (None, lambda v: "type error at /0/update/remove" in v),
    ])
    assert (game / "data/old.pak").exists()
    assert_client_not_run(game)
