"""Faults on the way to an installed game: connections cut again and again
across a chain of updates, an archive answered with the wrong bytes, and a
disk that fills up during extraction."""

import contextlib
import os
import random
import re
import subprocess

import pytest

from servers import RandomCuts, Ranged, Reply
from support import (CLIENT_MARK, Entry, assert_tree, blob, client_entry, folder_files,
                     installed_tree, md5, run_launcher, state_file_bytes, text_blob, under_wine,
                     update_entry, wait_client_ran, write_state)

MARK = f"bin/client/{CLIENT_MARK}"

# The cuts of the soak come from this seed; LAUNCHER_SOAK_SEED replays another.
SEED = int(os.environ.get("LAUNCHER_SOAK_SEED", "20241217"))
MAX_RUNS = 50
CHAIN = ["1.0", "1.1", "1.2", "1.3"]

# What a run may complain about while archives arrive in pieces: a cut copy
# (and, for the base archive, the failed download it ends), the missing state
# file of a first install, and a client that is not unpacked yet.
SOAK_ERRORS = ("Error copying file:", "Error downloading file:", "Error fetching gameInfo:",
               "Failed to launch game:", "Error launching game:")


@contextlib.contextmanager
def seed_in_failures(seed):
    try:
        yield
    except AssertionError as failure:
        raise AssertionError(f"[LAUNCHER_SOAK_SEED={seed}] {failure}") from failure


def chained_release(release):
    """A client 1.0 and three updates to 1.3 that change, add and overwrite
    files: a few hundred kB each that do not compress, so that cuts land in
    the middle of the bodies."""
    archives = [
        release.archive("game-1.0.zip", [
            client_entry(),
            Entry("data/world.bin", blob(1, 260_000)),
            Entry("data/readme.txt", text_blob(2, 20_000)),
            Entry("data/sounds.bin", blob(3, 90_000)),
        ]),
        release.archive("update-1.1.zip", [
            Entry("data/world.bin", blob(4, 240_000)),
            Entry("data/patch.bin", blob(5, 60_000)),
        ]),
        release.archive("update-1.2.zip", [
            Entry("data/patch.bin", blob(6, 180_000)),
            Entry("maps/m1/level.bin", blob(7, 140_000)),
        ]),
        release.archive("update-1.3.zip", [
            Entry("data/world.bin", blob(8, 210_000)),
            Entry("data/readme.txt", b"rewritten for 1.3"),
            Entry("maps/m2/level.bin", blob(9, 110_000)),
        ]),
    ]
    release.latest(CHAIN[0], archives[0])
    release.updates([update_entry(CHAIN[i], CHAIN[i + 1], archives[i + 1])
                     for i in range(len(CHAIN) - 1)])
    return archives


def install_files(game, archive):
    """Puts an archive's files into the folder as an earlier run would have."""
    for name, data in installed_tree(archive).items():
        (game / name).parent.mkdir(parents=True, exist_ok=True)
        (game / name).write_bytes(data)


def state_version(game, label):
    """The index in CHAIN of the version game.json records, -1 without one;
    any other content fails."""
    state = game / "game.json"
    if not state.exists():
        return -1
    content = state.read_bytes()
    for index, version in enumerate(CHAIN):
        if content == state_file_bytes(version):
            return index
    raise AssertionError(f"{label}: game.json is no state of the chain: {content!r}")


def test_archives_cut_at_random_still_reach_the_last_version(game, release, fault):
    archives = chained_release(release)
    rnd = random.Random(SEED)
    # A cut after at most half an archive: the first answer of each is always
    # cut, and three or four answers complete one on average.
    cutters = {a.name: RandomCuts(a.data, rnd, most=len(a.data) // 2) for a in archives}
    for name, cutter in cutters.items():
        fault.route("/" + name, cutter)
    whole = {a.name: a.data for a in archives}

    with seed_in_failures(SEED):
        reached, copy_errors = -1, 0
        for count in range(1, MAX_RUNS + 1):
            label = f"run {count}"
            run = run_launcher(game).expect(0)
            unexpected = [line.raw for line in run.errors()
                          if not any(line.has(m) for m in SOAK_ERRORS)]
            assert not unexpected, f"{label}: unexpected errors {unexpected}\n{run.dump()}"
            copy_errors += len(run.find("Error copying file:"))
            for partial in game.glob("*.zip"):
                size = partial.stat().st_size
                prefix = partial.read_bytes() == whole[partial.name][:size]
                assert prefix, f"{label}: {partial.name} ({size} bytes) is not a prefix of the archive"
            now = state_version(game, label)
            assert now >= reached, (f"{label}: the version went back from {CHAIN[reached]} "
                                    f"to {CHAIN[now] if now >= 0 else 'none'}")
            reached = now
            if reached == len(CHAIN) - 1:
                break
        assert reached == len(CHAIN) - 1, f"not at {CHAIN[-1]} after {MAX_RUNS} runs"

        # A run stops at its first cut, and a run without a cut goes to the end.
        cuts = sum(c.cuts() for c in cutters.values())
        assert count == cuts + 1, f"{count} runs for {cuts} cuts"
        assert copy_errors == cuts, f"{cuts} cuts but {copy_errors} lines 'Error copying file:'"

        # Each answer starts where the one before it stopped, by a Range from
        # the second byte on, and only the last is complete.
        requests = fault.requests()
        for name, cutter in cutters.items():
            asked = [r.range for r in requests if r.path == "/" + name]
            ends = [end for _, _, end in cutter.answers]
            assert asked == [None] + [f"bytes={end}-" if end else None for end in ends[:-1]], (
                f"{name}: ranges {asked} after answers {cutter.answers}")
            complete = [end == len(whole[name]) for end in ends]
            assert complete == [False] * (len(ends) - 1) + [True], f"{name}: {cutter.answers}"
            assert any(status == 206 for status, _, _ in cutter.answers), (
                f"{name} was never resumed: {cutter.answers}")

        wait_client_ran(game)
        assert_tree(game, {**installed_tree(*archives), "game.json": state_file_bytes(CHAIN[-1])},
                    skip=[MARK])
    print(f"seed {SEED}: {count} runs, {cuts} cuts, "
          f"{sum(1 for r in requests if r.status == 206)} resumed answers")


@pytest.mark.parametrize("step", ["install", "update"])
def test_archive_of_random_bytes_fails_verification_and_nothing_is_extracted(
        game, release, fault, step):
    base = release.archive("game-1.0.zip", [client_entry(), Entry("data/world.bin", blob(30, 150_000))])
    update = release.archive("update-1.1.zip", [Entry("data/world.bin", blob(31, 120_000)),
                                                Entry("data/new.bin", blob(32, 40_000))])
    release.latest("1.0", base)
    release.updates([update_entry("1.0", "1.1", update)])
    target = base if step == "install" else update
    noise = blob(33, len(target.data))
    fault.route("/" + target.name, Reply(noise), Ranged(noise))
    if step == "update":
        install_files(game, base)
        write_state(game, state_file_bytes("1.0", no_launch=True))
    before = folder_files(game)

    first = run_launcher(game).expect(0)
    # The next run resumes from the complete file, is told so by a 416 and
    # fails the same way.
    second = run_launcher(game).expect(0)

    for run, answer in [(first, ("File downloaded:", {"written": str(len(noise))})),
                        (second, ("Server does not support resume:", {"status": "416"}))]:
        i = run.index(answer[0])
        assert run.lines[i].attrs(answer[0]) == answer[1], run.dump()
        assert run.lines[i + 1].attrs("Checksum mismatch:") == {
            "expected": target.md5, "got": md5(noise)}, run.dump()
        assert run.lines[i + 2].has("Please delete ZIP-file to try download again.", "ERROR")
        assert not run.drawings("Extracing"), "nothing may be extracted"
        assert not run.find("Checksum verified successfully")
        assert_tree(game, {**before, target.name: noise})
    assert [(r.range, r.status) for r in fault.requests() if r.path == "/" + target.name] == [
        (None, 200), (f"bytes={len(noise)}-", 416)]


# ---------------------------------------------------------------------------
# A full disk
# ---------------------------------------------------------------------------

SMALL_DISK, ROOMY_DISK = "2m", "32m"
# Eight megabytes of one pattern deflate to a few kilobytes: the archive fits
# on the small disk, its content does not.
FILLER = Entry("data/filler.bin", b"fill the disk. " * ((8 << 20) // 15))
# The system's words for a full disk: Linux's, and Windows' and Wine's.
NO_SPACE = ("There is not enough space on the disk", "Disk full") if under_wine() else (
    "No space left on device",)


def _mount(*args):
    return subprocess.run(["mount", *args], capture_output=True, text=True)


@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs of SMALL_DISK for the game folder, unmounted however the test
    ends; calling it gives the disk ROOMY_DISK."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    done = _mount("-t", "tmpfs", "-o", f"size={SMALL_DISK}", "tmpfs", str(disk))
    if done.returncode != 0:
        if re.search(r"permission denied|not permitted", done.stderr, re.IGNORECASE):
            pytest.skip(f"mounting a tmpfs is not permitted here: {done.stderr.strip()}")
        raise AssertionError(f"mount failed: {done.stderr.strip()}")

    def make_room():
        again = _mount("-o", f"remount,size={ROOMY_DISK}", str(disk))
        assert again.returncode == 0, f"remount failed: {again.stderr.strip()}"

    try:
        (disk / "game").mkdir()
        yield disk / "game", make_room
    finally:
        if subprocess.run(["umount", str(disk)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(disk)], capture_output=True)


@pytest.mark.parametrize("step", ["install", "update"])
def test_disk_full_during_extraction_keeps_the_version_and_room_lets_it_finish(
        small_disk, release, nginx, step):
    game, make_room = small_disk
    # The filler comes first: extraction runs on several workers, so an entry
    # before it could find the disk already filled by it and be the first
    # failure in the archive's order. Entries after it may be written while
    # it fails, the client among them.
    if step == "install":
        base = release.archive("game-1.0.zip", [FILLER,
                                                Entry("data/world.bin", blob(40, 100_000)),
                                                Entry("data/readme.txt", text_blob(41, 30_000)),
                                                client_entry()])
        archives, target = [base], base
        release.updates([])
        state = None
    else:
        base = release.archive("game-1.0.zip", [client_entry(),
                                                Entry("data/world.bin", blob(42, 100_000)),
                                                Entry("data/readme.txt", text_blob(43, 30_000))])
        update = release.archive("update-1.1.zip", [FILLER, Entry("data/readme.txt", b"rewritten"),
                                                    Entry("data/new.txt", b"new in 1.1")])
        release.updates([update_entry("1.0", "1.1", update)])
        archives, target = [base, update], update
        install_files(game, base)
        # no_launch: no client may hold the folder when the disk is unmounted.
        state = write_state(game, state_file_bytes("1.0", no_launch=True)).read_bytes()
    release.latest("1.0", base)

    full = run_launcher(game).expect(0)

    failure = full.one("Error copying file:", "ERROR")
    assert failure.after_display.startswith("Extracing"), repr(failure.after_display)
    text = failure.attrs("Error copying file:")["file"]
    assert "filler.bin" in text, full.dump()
    assert any(words in text for words in NO_SPACE), full.dump()
    assert not full.find("Update downloaded and extracted.")
    assert (game / target.name).read_bytes() == target.data, "the archive stays for the next run"
    if state is None:
        assert not (game / "game.json").exists()
    else:
        assert (game / "game.json").read_bytes() == state

    make_room()
    roomy = run_launcher(game).expect(0)

    resume = roomy.one("Server does not support resume:", "ERROR")
    assert resume.attrs("Server does not support resume:") == {"status": "416"}
    # Besides the 416, only a first install's missing state file is an error.
    others = [line for line in roomy.errors() if line is not resume]
    assert [line.has("Error fetching gameInfo:") for line in others] == (
        [True] if step == "install" else []), roomy.dump()
    roomy.one("Checksum verified successfully", "INFO")
    assert [(r.range, r.status) for r in nginx.requests() if r.path == "/" + target.name] == [
        (None, 200), (f"bytes={len(target.data)}-", 416)]
    expected = installed_tree(*archives)
    if step == "install":
        expected["game.json"] = state_file_bytes("1.0")
        wait_client_ran(game)
    else:
        roomy.one("Update downloaded and extracted.", "INFO")
        expected["game.json"] = state_file_bytes("1.1", no_launch=True)
    assert_tree(game, expected, skip=[MARK])
