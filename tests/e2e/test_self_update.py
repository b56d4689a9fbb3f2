"""The launcher among the files of an update: the copy in the game folder,
started from there, replaces its own file, and the new one takes over at the
next start."""

import contextlib
import datetime
import os
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from support import (ANY, NONEMPTY, ZIP_STORED, Entry, Run, blob, copy_launcher, corrupt_entry_data,
                     expect_lines, kill_group, launcher_command, launcher_name, launcher_path, native_path,
                     run_launcher, start_launcher, state_file_bytes, under_wine, update_entry, write_state,
                     zip_bytes)

NO_LAUNCH = ("INFO", "Finished update loop, but not launching game as no_launch is true. Goodbye! <3",
             {"game": "not launched"})
REPLACED = "Replaced the running launcher; the new one starts next time:"


def installed_game(game):
    """A game at 1.0 that is not started, and the launcher copied beside it."""
    write_state(game, {"version": "1.0", "no_launch": True})
    return copy_launcher(game)


def quiet_run(game, program):
    """A start of the launcher at `program` with nothing to update."""
    run = run_launcher(game, program=program).expect(0)
    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        NO_LAUNCH,
    ])
    return run


@pytest.mark.parametrize("second_carries_launcher", [False, True],
                         ids=["then-data", "then-the-launcher-again"])
def test_update_replaces_the_running_launcher_and_the_next_start_runs_the_new_one(
        game, release, nginx, second_carries_launcher):
    old = installed_game(game)
    name = launcher_name()
    original = old.read_bytes()
    new_bytes = original + blob(1, 4096)
    newer_bytes = original + blob(2, 8192)
    u1 = release.archive("update-1.1.zip", [Entry(name, new_bytes, executable=True),
                                            Entry("data/a.txt", b"one")])
    u2 = release.archive("update-1.2.zip", [Entry("data/b.txt", b"two")] + (
        [Entry(name, newer_bytes, executable=True)] if second_carries_launcher else []))
    release.updates([update_entry("1.0", "1.1", u1), update_entry("1.1", "1.2", u2)])

    run = run_launcher(game, program=old).expect(0)

    # A second copy in the same run goes through the file beside it as well,
    # and replaces the first new launcher.
    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(u1.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", REPLACED, {"path": native_path(game / name)}),
        ("INFO", "Update downloaded and extracted.", {"version": "1.1"}),
        ("INFO", "File downloaded:", {"written": str(len(u2.data))}),
        ("INFO", "Checksum verified successfully"),
    ] + ([("INFO", REPLACED, {"path": native_path(game / name)})] if second_carries_launcher else []) + [
        ("INFO", "Update downloaded and extracted.", {"version": "1.2"}),
        ("INFO", "Finished update loop."),
        NO_LAUNCH,
    ])
    final = newer_bytes if second_carries_launcher else new_bytes
    assert old.read_bytes() == final
    assert (game / "data/a.txt").read_bytes() == b"one"
    assert (game / "data/b.txt").read_bytes() == b"two"
    assert (game / "game.json").read_bytes() == state_file_bytes("1.2", no_launch=True)
    # The launcher that ran waits beside the new one until the next start.
    # On POSIX the new launcher was renamed over it in one step.
    aside = game / (name + ".old")
    assert aside.read_bytes() == original if under_wine() else not aside.exists()
    assert not (game / (name + ".new")).exists()

    again = quiet_run(game, old)

    assert not again.find(REPLACED)
    assert not aside.exists(), "the next start removes the launcher that was replaced"
    assert old.read_bytes() == final
    assert (game / "game.json").read_bytes() == state_file_bytes("1.2", no_launch=True)


@pytest.fixture
def full_disk(tmp_path):
    """A game folder on a file system of its own, whose size the test sets."""
    folder = tmp_path / "small-disk"
    folder.mkdir()
    mounted = []

    def mount(size):
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            pytest.skip("cannot mount a small file system here (needs root): "
                        + done.stderr.decode(errors="replace").strip())
        mounted.append(folder)
        return folder

    yield mount
    for path in mounted:
        subprocess.run(["umount", "-l", str(path)], check=False)


def grow(folder, size):
    """More room on the file system of `full_disk`: the player freed space."""
    subprocess.run(["mount", "-o", f"remount,size={size}", str(folder)], check=True)


@pytest.mark.parametrize("cause", ["corrupt-entry", "full-disk"])
def test_failed_write_of_the_new_launcher_leaves_the_running_one_in_place(
        game, release, nginx, full_disk, cause):
    name = launcher_name()
    current = Path(launcher_path()).read_bytes()
    new_bytes = current + blob(3, 65536)
    entries = [Entry(name, new_bytes, executable=True, method=ZIP_STORED)]
    data = zip_bytes(entries)
    if cause == "corrupt-entry":
        # The archive passes its checksum; the entry's data fails its CRC-32
        # only once the whole file has been written.
        data = corrupt_entry_data(data, name)
    else:
        # Room for the launcher, the archive and half of the new launcher.
        game = full_disk(len(current) + len(data) + len(new_bytes) // 2 + 16384)
    archive = release.raw_archive("update-1.1.zip", data, entries)
    release.updates([update_entry("1.0", "1.1", archive)])
    launcher = installed_game(game)
    state = (game / "game.json").read_bytes()

    run = run_launcher(game, program=launcher).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(data))}),
        ("INFO", "Checksum verified successfully"),
        ("ERROR", "Error copying file:", {"file": NONEMPTY}),
        ("INFO", "Finished update loop."),
        NO_LAUNCH,
    ])
    assert launcher.read_bytes() == current, "the launcher that ran is still in its place"
    assert not (game / (name + ".old")).exists()
    assert not (game / (name + ".new")).exists(), "the unfinished new launcher is removed"
    assert (game / "game.json").read_bytes() == state, "the version stays"
    assert (game / archive.name).read_bytes() == data, "the archive stays for the next run"

    # The launcher still runs.
    release.updates([])
    quiet_run(game, launcher)
    assert launcher.read_bytes() == current


@pytest.mark.parametrize("cause", ["corrupt-entry", "full-disk"])
def test_a_second_copy_that_fails_leaves_the_first_new_launcher_whole_and_the_next_run_finishes(
        game, release, nginx, full_disk, cause):
    name = launcher_name()
    current = Path(launcher_path()).read_bytes()
    first = current + blob(4, 4096)
    # Twice as large as the launcher: its archive still fits on the disk
    # beside the two launchers, the newer launcher beside them does not, nor
    # would it in the launcher's own place.
    second = current + blob(5, len(current))
    u1 = release.archive("update-1.1.zip", [Entry(name, first, executable=True, method=ZIP_STORED)])
    entries = [Entry(name, second, executable=True, method=ZIP_STORED)]
    data = zip_bytes(entries)
    if cause == "corrupt-entry":
        data = corrupt_entry_data(data, name)
    else:
        # The first step needs the launcher, its archive and the new one; the
        # second the two launchers, its archive and the newer one.
        game = full_disk(len(current) * 9 // 2)
    u2 = release.raw_archive("update-1.2.zip", data, entries)
    release.updates([update_entry("1.0", "1.1", u1), update_entry("1.1", "1.2", u2)])
    launcher = installed_game(game)

    run = run_launcher(game, program=launcher).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(u1.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", REPLACED, {"path": native_path(game / name)}),
        ("INFO", "Update downloaded and extracted.", {"version": "1.1"}),
        ("INFO", "File downloaded:", {"written": str(len(data))}),
        ("INFO", "Checksum verified successfully"),
        ("ERROR", "Error copying file:", {"file": NONEMPTY}),
        ("INFO", "Finished update loop."),
        NO_LAUNCH,
    ])
    assert launcher.read_bytes() == first, "the launcher under its name is the first new one, whole"
    assert (game / (name + ".old")).read_bytes() == current if under_wine() else not (game / (name + ".old")).exists()
    assert not (game / (name + ".new")).exists(), "the unfinished newer launcher is removed"
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1", no_launch=True)

    # The player frees space, or the publisher mends the update.
    if cause == "full-disk":
        grow(game, len(current) * 8)
    else:
        u2 = release.archive("update-1.2-fixed.zip", entries)
        release.updates([update_entry("1.0", "1.1", u1), update_entry("1.1", "1.2", u2)])

    again = run_launcher(game, program=launcher).expect(0)

    again.one(REPLACED, "INFO")
    assert again.one("Update downloaded and extracted.").attrs("Update downloaded and extracted.") == {
        "version": "1.2"}
    # The archive left on the full disk is complete: the server's 416 says so.
    assert [line.text for line in again.errors()] == (
        ["Server does not support resume: status=416"] if cause == "full-disk" else []), again.dump()
    assert launcher.read_bytes() == second
    assert (game / "game.json").read_bytes() == state_file_bytes("1.2", no_launch=True)
    release.updates([])
    quiet_run(game, launcher)


@pytest.mark.skipif(under_wine(), reason="Windows files have no permission bits")
@pytest.mark.parametrize("create_system, external_attr", [
    (3, 0o100644 << 16),
    (0, 0x20),
    (3, 0o100777 << 16),
], ids=["unix-not-executable", "made-on-windows", "unix-open-to-all"])
def test_new_launcher_keeps_the_running_ones_permission_bits(game, release, nginx, create_system,
                                                             external_attr):
    name = launcher_name()
    launcher = installed_game(game)
    launcher.chmod(0o750)
    new_bytes = launcher.read_bytes() + blob(6, 1024)
    update = release.archive("update-1.1.zip", [
        Entry(name, new_bytes, create_system=create_system, external_attr=external_attr)])
    release.updates([update_entry("1.0", "1.1", update)])

    run = run_launcher(game, program=launcher).expect(0)

    run.one(REPLACED, "INFO")
    assert launcher.read_bytes() == new_bytes
    assert launcher.stat().st_mode & 0o7777 == 0o750
    release.updates([])
    quiet_run(game, launcher)


# --- a new launcher that another program holds (Windows) ---

WAITING = "Another program holds the new launcher, waiting for it:"


def holder_exe() -> Path:
    client = os.environ.get("TEST_CLIENT")
    holder = Path(client).parent / "holder.exe" if client else None
    if holder is None or not holder.is_file():
        pytest.skip("no holder.exe beside TEST_CLIENT")
    return holder


@contextlib.contextmanager
def scanner_holding(path, trigger, milliseconds):
    """A program that holds `path` as a virus scanner does, sharing reading
    and writing but not renaming, from now until `milliseconds` after
    `trigger` appears. Yields the file its standard output goes to."""
    _, env = launcher_command()
    with tempfile.TemporaryFile() as said:
        holder = subprocess.Popen(
            ["wine", str(holder_exe()), native_path(path), native_path(trigger), str(milliseconds), "read-write"],
            stdin=subprocess.DEVNULL, stdout=said, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            while True:
                said.seek(0)
                if said.read() == b"held\n":
                    break
                assert holder.poll() is None and time.monotonic() < deadline, "the holder did not take the file"
                time.sleep(0.05)
            yield holder, said
        finally:
            if holder.poll() is None:
                kill_group(holder)


# The swap renames the running launcher aside and the new one into its place
# one right after the other: between the two system calls there is no file of
# that name, for a few microseconds. Waiting for a program that holds the new
# launcher between them would leave none for seconds.
LONGEST_ABSENCE = 0.5


def run_watching(game, launcher, name):
    """Runs the launcher to its end, looking all the while whether a file of
    the launcher's name is there, and checks that it never was missing for
    longer than the two renames take."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = datetime.datetime.now()
        proc = start_launcher(game, out, err, program=launcher)
        looks, missing, longest = 0, 0, 0.0
        deadline = time.monotonic() + 60
        seen = time.monotonic()
        try:
            while proc.poll() is None:
                now = time.monotonic()
                assert now < deadline, "the launcher did not end"
                looks += 1
                if (game / name).exists():
                    seen = now
                else:
                    missing += 1
                    longest = max(longest, now - seen)
        finally:
            if proc.poll() is None:
                kill_group(proc)
        ended = datetime.datetime.now()
        out.seek(0)
        err.seek(0)
        run = Run(game, proc.returncode, out.read(), err.read().decode("utf-8", "backslashreplace"), started, ended)
    assert looks > 100, "too few looks to tell"
    assert longest < LONGEST_ABSENCE, f"no {name} for {longest:.3f} s ({missing} of {looks} looks)"
    return run


@pytest.mark.skipif(not under_wine(), reason="only Windows lets a program hold a file against renaming")
@pytest.mark.parametrize("hold_ms, swapped", [(2500, True), (60000, False)],
                         ids=["held-for-a-while", "held-past-the-wait"])
def test_a_held_new_launcher_is_waited_for_and_the_launcher_is_never_missing(game, release, nginx, hold_ms,
                                                                             swapped):
    name = launcher_name()
    launcher = installed_game(game)
    original = launcher.read_bytes()
    new_bytes = original + blob(7, 4096)
    (game / "data").mkdir()
    update = release.archive("update-1.1.zip", [Entry("data/first.bin", b"extraction has begun"),
                                                Entry(name, new_bytes, executable=True)])
    release.updates([update_entry("1.0", "1.1", update)])
    staged = game / (name + ".new")
    state = (game / "game.json").read_bytes()

    with scanner_holding(staged, game / "data" / "first.bin", hold_ms) as (holder, said):
        run = run_watching(game, launcher, name).expect(0)
        if swapped:
            assert holder.wait(timeout=30) == 0
            said.seek(0)
            assert said.read() == b"held\nreleased\n"

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(update.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", WAITING, {"path": native_path(staged)}),
    ] + ([
        ("INFO", REPLACED, {"path": native_path(game / name)}),
        ("INFO", "Update downloaded and extracted.", {"version": "1.1"}),
    ] if swapped else [
        # As a failed extraction: the version stays, the archive waits for the next run.
        ("ERROR", "Error creating file:", {"file": NONEMPTY}),
    ]) + [
        ("INFO", "Finished update loop."),
        NO_LAUNCH,
    ])
    if swapped:
        assert launcher.read_bytes() == new_bytes
        assert (game / (name + ".old")).read_bytes() == original if under_wine() else not (game / (name + ".old")).exists()
        assert not staged.exists()
        assert (game / "game.json").read_bytes() == state_file_bytes("1.1", no_launch=True)
        return

    assert launcher.read_bytes() == original, "the running launcher stays under its name"
    assert not (game / (name + ".old")).exists()
    assert (game / "game.json").read_bytes() == state, "the version stays"
    assert (game / update.name).read_bytes() == update.data, "the archive stays for the next run"

    # Once the scanner has let go, the next run swaps it in.
    again = run_launcher(game, program=launcher).expect(0)
    again.one(REPLACED, "INFO")
    # The archive on disk is complete: the server's 416 says so.
    assert [line.text for line in again.errors()] == ["Server does not support resume: status=416"], again.dump()
    assert launcher.read_bytes() == new_bytes
    assert not staged.exists()
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1", no_launch=True)
