"""The launcher among the files of an update: the copy in the game folder,
started from there, replaces its own file, and the new one takes over at the
next start."""

import subprocess
from pathlib import Path

import pytest

from support import (ANY, NONEMPTY, ZIP_STORED, Entry, blob, copy_launcher, corrupt_entry_data,
                     expect_lines, launcher_name, launcher_path, native_path, run_launcher, state_file_bytes,
                     update_entry, write_state, zip_bytes)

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

    # One line for the running launcher; a second copy in the same run finds
    # the new file, which is not running, and writes it in place.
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
    aside = game / (name + ".old")
    assert aside.read_bytes() == original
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
