"""Installing and updating a game folder: the base installation, the chain of
updates, extraction, and the start of the client."""

import contextlib
import json
import os
import random
import subprocess
import tempfile
import time

import pytest

from servers import Drop, paths
from support import full_install_lines, lines_without_latest
from support import (ANY, NONEMPTY, ZIP_LZMA, ZIP_STORED, Entry, assert_client_not_run,
                     assert_tree, blob, client_entry, corrupt_entry_data, expect_lines,
                     install_client, installed_tree, kill_group, native_path, render_latest,
                     render_updates, run_launcher, start_launcher, state_file_bytes, text_blob,
                     under_wine, update_entry, wait_client_ran, write_state, zip_bytes)

SKIP = ["game.json", "bin/client/client-ran.txt"]


def make_release(release):
    """A complete client 1.0 and two updates, 1.0 to 1.1 to 1.2."""
    base = release.archive("game-1.0.zip", [
        client_entry(),
        Entry("bin/client/assets/", b""),
        Entry("data/readme.txt", text_blob(10, 30_000)),
        Entry("data/world.bin", blob(11, 120_000)),
        Entry("data/stored.txt", b"kept as it is", method=ZIP_STORED),
    ])
    u1 = release.archive("update-1.1.zip", [
        Entry("data/readme.txt", b"shorter than before"),
        Entry("data/new.txt", text_blob(12, 5_000)),
    ])
    u2 = release.archive("update-1.2.zip", [
        Entry("data/world.bin", blob(13, 100_000)),
        Entry("maps/m1/level.bin", blob(14, 40_000)),
    ])
    latest = release.latest("1.0", base)
    entries = release.updates([update_entry("1.0", "1.1", u1, patchnotes="first"),
                               update_entry("1.1", "1.2", u2, patchnotes="second")])
    return base, u1, u2, latest, entries


def launched(game):
    return [("INFO", "Finished update loop, launching game."),
            ("INFO", "Launching game:", {"path": native_path(game / "bin/client/Qv_client.exe")}),
            ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"})]


def test_first_run_in_an_empty_folder(game, release, nginx):
    base, u1, u2, latest, entries = make_release(release)

    run = run_launcher(game).expect(0)

    expect_lines(run, full_install_lines(base, "1.0", entries, [u1, u2]) + launched(game))
    assert [(r.path, r.range, r.status) for r in nginx.requests()] == [
        ("/latest.json", None, 200), ("/game-1.0.zip", None, 200), ("/updates.json", None, 200),
        ("/update-1.1.zip", None, 200), ("/update-1.2.zip", None, 200)]
    # One finished download display and one finished extraction display per archive.
    assert len([d for d in run.drawings("downloading game") if " 100% " in d]) == 3
    assert len([d for d in run.drawings("Extracing") if " 100% " in d]) == 3
    assert_tree(game, installed_tree(base, u1, u2), skip=SKIP)
    assert (game / "bin/client/assets").is_dir()
    assert (game / "game.json").read_bytes() == state_file_bytes("1.2")
    assert (game / "game.json").stat().st_mode & 0o777 == 0o644
    wait_client_ran(game)


def test_chain_is_followed_whatever_the_order_of_the_list(game, release, nginx):
    ab = release.archive("ab.zip", [Entry("data/b.txt", b"version B")])
    bc = release.archive("bc.zip", [Entry("data/c.txt", b"version C")])
    ax = release.archive("ax.zip", [Entry("data/x.txt", b"never")])
    release.updates([
        update_entry("B", "C", bc, enabled=False),  # applied although not enabled
        update_entry("A", "B", ab),
        update_entry("A", "X", ax),  # the same start as an earlier entry: never applied
    ])
    write_state(game, {"path": "C:\\Games\\Qv", "version": "A", "keep_downloads": False,
                       "no_launch": False})
    install_client(game)

    run = run_launcher(game).expect(0)

    assert [line.attrs("Update downloaded and extracted.")["version"]
            for line in run.find("Update downloaded and extracted.")] == ["B", "C"]
    assert paths(nginx.requests()) == ["/updates.json", "/ab.zip", "/bc.zip"]
    assert (game / "game.json").read_bytes() == state_file_bytes("C", path="C:\\Games\\Qv")
    assert_tree(game, {"data/b.txt": b"version B", "data/c.txt": b"version C",
                       "bin/client/Qv_client.exe": client_entry().data}, skip=SKIP)
    wait_client_ran(game)


@pytest.mark.parametrize("applies_to", ["V1.0", "v1.0 ", " v1.0", "v1.00", "v1"])
def test_applies_to_must_equal_the_installed_version_byte_for_byte(game, release, nginx,
                                                                   applies_to):
    archive = release.archive("u.zip", [Entry("data/u.txt", b"u")])
    release.updates([update_entry(applies_to, "v2", archive)])
    write_state(game, {"version": "v1.0"})
    install_client(game)

    run = run_launcher(game).expect(0)

    i = run.index("Starting update loop.")
    assert run.lines[i + 1].has("Finished update loop.") and run.lines[i + 1].text == "Finished update loop."
    assert paths(nginx.requests()) == ["/updates.json"]
    assert (game / "game.json").read_bytes() == b'{"version": "v1.0"}'
    wait_client_ran(game)


@pytest.mark.parametrize("installed, chain", [
    ("cyc-a", [("cyc-a", "cyc-b"), ("cyc-b", "cyc-a")]),
    ("self-a", [("self-a", "self-a")]),
], ids=["cycle", "self-loop"])
def test_chain_that_comes_back_to_a_version_ends(game, release, nginx, installed, chain):
    entries = []
    for start, end in chain:
        archive = release.archive(f"{start}-{end}.zip", [Entry(f"data/{end}.txt", end.encode())])
        entries.append(update_entry(start, end, archive))
    release.updates(entries)
    write_state(game, {"version": installed})
    install_client(game)

    run = run_launcher(game, timeout=30).expect(0)

    start, end = run.index("Starting update loop."), run.index("Finished update loop.")
    inside = run.lines[start + 1:end]
    applied = [line for line in inside if line.has("Update downloaded and extracted.")]
    assert 1 <= len(applied) <= len(chain), run.dump()
    guard = [line for line in inside if line.level == "ERROR"]
    assert len(guard) == 1 and installed in guard[0].text, run.dump()
    assert json.loads((game / "game.json").read_bytes())["version"] in {installed, *(e for _, e in chain)}
    assert run.lines[-1].has("Finished launching game. Goodbye! <3")
    wait_client_ran(game)


@pytest.mark.parametrize("expected", ["0" * 32, "UPPER", "", "MD5\n", " MD5"],
                         ids=["other", "uppercase", "empty", "line-end", "leading-blank"])
def test_update_failing_verification_is_not_applied(game, release, nginx, expected):
    archive = release.archive("u.zip", [Entry("data/new.txt", b"new")])
    checksum = {"UPPER": archive.md5.upper(), "MD5\n": archive.md5 + "\n",
                " MD5": " " + archive.md5}.get(expected, expected)
    release.updates([update_entry("1.0", "1.1", archive, checksum=checksum)])
    state = write_state(game, {"version": "1.0"}).read_bytes()
    install_client(game)

    run = run_launcher(game).expect(0)

    line = run.one("Checksum mismatch:", "ERROR")
    assert line.attrs("Checksum mismatch:") == {"expected": checksum, "got": archive.md5}
    after = run.lines[run.index("Checksum mismatch:") + 1]
    assert after.has("Please delete ZIP-file to try download again.", "ERROR"), run.dump()
    if checksum == "":
        assert 'expected=""' in line.text
    if "\n" in checksum:
        assert "\\n" in line.text and "\n" not in line.raw
    assert not run.find("Update downloaded and extracted.")
    assert (game / "u.zip").read_bytes() == archive.data, "the archive stays for the next run"
    assert not (game / "data/new.txt").exists()
    assert (game / "game.json").read_bytes() == state
    assert run.lines[-1].has("Finished launching game. Goodbye! <3")
    wait_client_ran(game)


def test_keep_downloads_of_a_versionless_state_file_keeps_only_the_base_archive(
        game, release, nginx):
    base, u1, u2, _, _ = make_release(release)
    write_state(game, {"path": "elsewhere", "keep_downloads": True, "no_launch": True})

    run = run_launcher(game).expect(0)

    kept = run.one("keep_downloads is set to true, not removing downloaded file.", "INFO")
    assert kept.attrs("keep_downloads is set to true, not removing downloaded file.") == {
        "keep_downloads": "true"}
    assert run.index("Checksum verified successfully") < run.lines.index(kept) < run.index(
        "Starting update loop.")
    assert (game / base.name).read_bytes() == base.data
    assert not (game / u1.name).exists() and not (game / u2.name).exists()
    assert_tree(game, {**installed_tree(base, u1, u2), base.name: base.data}, skip=SKIP)
    assert (game / "game.json").read_bytes() == state_file_bytes("1.2")
    assert run.lines[-1].has("Finished launching game. Goodbye! <3")
    wait_client_ran(game)


def test_no_launch_and_keep_downloads_survive_an_update(game, release, nginx):
    archive = release.archive("u.zip", [Entry("data/new.txt", b"new")])
    release.updates([update_entry("1.0", "1.1", archive)])
    write_state(game, {"path": "p", "version": "1.0", "keep_downloads": True, "no_launch": True,
                       "unknown": 1})
    install_client(game)

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(archive.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Update downloaded and extracted.", {"version": "1.1"}),
        ("INFO", "keep_downloads is set to true, not removing downloaded file.",
         {"keep_downloads": "true"}),
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, but not launching game as no_launch is true. Goodbye! <3",
         {"game": "not launched"}),
    ])
    assert (game / "u.zip").read_bytes() == archive.data
    assert (game / "data/new.txt").read_bytes() == b"new"
    assert (game / "game.json").read_bytes() == state_file_bytes(
        "1.1", path="p", keep_downloads=True, no_launch=True)
    assert_client_not_run(game)


def test_missing_client_is_reported_and_the_run_still_ends_well(game, release, nginx):
    write_state(game, {"version": "1.0"})
    release.updates([])

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": "[]"}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, launching game."),
        ("INFO", "Launching game:", {"path": native_path(game / "bin/client/Qv_client.exe")}),
        ("ERROR", "Failed to launch game:", {"error": NONEMPTY}),
        ("ERROR", "Error launching game:", {"game": NONEMPTY}),
        ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"}),
    ])


def broken_update(kind):
    good = [Entry("data/one.txt", b"first entry"), Entry("data/three.txt", b"third entry")]
    if kind == "method":
        bad = Entry("data/two.bin", blob(20, 50_000), method=ZIP_LZMA)
    else:
        bad = Entry("data/two.bin", blob(20, 50_000), method=ZIP_STORED)
    return [good[0], bad, good[1]]


@pytest.mark.parametrize("kind, message", [("method", "Error opening file:"),
                                           ("crc", "Error copying file:")])
def test_extraction_failing_part_way_keeps_the_version_and_a_later_run_repairs(
        game, release, nginx, kind, message):
    entries = broken_update(kind)
    data = zip_bytes(entries)
    if kind == "crc":
        data = corrupt_entry_data(data, "data/two.bin")
    bad = release.raw_archive("u.zip", data, entries)
    release.updates([update_entry("1.0", "1.1", bad)])
    state = write_state(game, {"version": "1.0"}).read_bytes()
    install_client(game)

    run = run_launcher(game).expect(0)

    failure = run.one(message, "ERROR")
    assert failure.attrs(message) == {"file": NONEMPTY}
    # The extraction's display stays unfinished; the error line follows it.
    assert failure.after_display.startswith("Extracing"), repr(failure.after_display)
    assert run.lines.index(failure) + 1 == run.index("Finished update loop.")
    assert not run.find("Update downloaded and extracted.")
    assert (game / "data/one.txt").read_bytes() == b"first entry", "earlier entries stay"
    # Workers may have written the entry after the failing one already; if so,
    # it is whole.
    after = game / "data/three.txt"
    assert not after.exists() or after.read_bytes() == b"third entry"
    if kind == "crc":
        written = (game / "data/two.bin").read_bytes()
        assert len(written) < 50_000 or written != entries[1].data
    assert (game / "u.zip").read_bytes() == data
    assert (game / "game.json").read_bytes() == state
    wait_client_ran(game)

    # The publisher fixes the archive; the player deletes the bad one.
    fixed = release.archive("u.zip", [Entry(e.name, e.data) for e in entries])
    release.updates([update_entry("1.0", "1.1", fixed)])
    (game / "u.zip").unlink()
    (game / "bin/client/client-ran.txt").unlink()

    again = run_launcher(game).expect(0)

    again.one("Update downloaded and extracted.")
    assert_tree(game, {**installed_tree(fixed), "bin/client/Qv_client.exe": client_entry().data},
                skip=SKIP)
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")
    wait_client_ran(game)


def test_base_extraction_failure_writes_no_state_file(game, release, nginx):
    entries = [client_entry(), Entry("data/two.bin", b"z" * 1000, method=ZIP_LZMA)]
    base = release.raw_archive("game.zip", zip_bytes(entries), entries)
    release.latest("1.0", base)
    release.updates([])

    run = run_launcher(game).expect(0)

    run.one("Error opening file:", "ERROR")
    assert not (game / "game.json").exists()
    assert (game / "game.zip").read_bytes() == base.data
    assert (game / "bin/client/Qv_client.exe").exists(), "entries before the failure stay"
    assert len(run.find("Can't find gameInfo file.")) == 3


# The last name would be cut short at its NUL byte by the system ("data/evil").
@pytest.mark.parametrize("name", ["../evil", "a/../../evil", "./../evil", "data/evil\x00x"])
def test_archive_entry_leading_out_of_the_folder_is_refused(game, tmp_path, release, nginx, name):
    # Python's zipfile cuts names at a NUL byte itself: such a name is put in
    # afterwards, over a stand-in of the same length.
    stand_in = name.replace("\x00", "_")
    entries = [Entry("data/before.txt", b"before"), Entry(stand_in, b"evil"),
               Entry("data/after.txt", b"after")]
    data = zip_bytes(entries).replace(stand_in.encode(), name.encode())
    archive = release.raw_archive("u.zip", data, entries)
    release.updates([update_entry("1.0", "1.1", archive)])
    state = write_state(game, {"version": "1.0"}).read_bytes()
    install_client(game)

    run = run_launcher(game).expect(0)

    refusal = [line for line in run.errors() if "evil" in line.text]
    assert len(refusal) == 1, run.dump()
    assert refusal[0].attrs(first_key="file")["file"], run.dump()
    assert not (tmp_path / "evil").exists() and not (tmp_path.parent / "evil").exists()
    assert (game / "data/before.txt").read_bytes() == b"before"
    assert not (game / "data/after.txt").exists() and not (game / "data/evil").exists()
    assert not run.find("Update downloaded and extracted.")
    assert (game / "game.json").read_bytes() == state
    wait_client_ran(game)


# Names Windows cannot store: each of its refused characters, a control
# character, device names with and without an extension and as a folder, and
# a dot or blank at the end of a file's or a folder's name.
WINDOWS_UNSTORABLE = {
    "less-than": ("data/a<b.txt", "holds the character '<'"),
    "greater-than": ("data/a>b.txt", "holds the character '>'"),
    "colon": ("data/a:b.txt", "holds the character ':'"),
    "double-quote": ('data/"q".txt', "holds the character '\"'"),
    "bar": ("data/a|b.txt", "holds the character '|'"),
    "question-mark": ("data/what?.txt", "holds the character '?'"),
    "asterisk": ("data/all*.txt", "holds the character '*'"),
    "control": ("data/tab\there.txt", "holds a control character"),
    "device": ("data/CON", "device name CON"),
    "device-extension": ("data/nul.txt", "device name NUL"),
    "device-folder": ("com1/readme.txt", "device name COM1"),
    "device-lower": ("data/lpt9.log", "device name LPT9"),
    "trailing-dot": ("data/end.", "ends with a dot or a blank"),
    "trailing-blank": ("data/end ", "ends with a dot or a blank"),
    "folder-trailing-dot": ("data./x.txt", "ends with a dot or a blank"),
}


@pytest.mark.parametrize("kind", list(WINDOWS_UNSTORABLE))
def test_names_windows_cannot_store(game, release, nginx, kind):
    """The Windows build refuses the archive before it writes anything of it;
    the Linux build stores every such name as it is."""
    name, rule = WINDOWS_UNSTORABLE[kind]
    entries = [Entry("first/before.txt", b"before"), Entry(name, b"odd"), Entry("last/after.txt", b"after")]
    archive = release.archive("u.zip", entries)
    release.updates([update_entry("1.0", "1.1", archive)])
    state = write_state(game, {"version": "1.0"}).read_bytes()
    install_client(game)

    run = run_launcher(game).expect(0)

    if under_wine():
        refusal = run.one("Refusing to extract a name the file system cannot store:", "ERROR")
        why = refusal.attrs(first_key="file")["file"]
        assert rule in why and "zip entry" in why, run.dump()
        assert not (game / "first").exists() and not (game / "last").exists(), "nothing of the archive"
        assert not (game / "data").exists() and not (game / "com1").exists()
        assert not run.find("Update downloaded and extracted.")
        assert (game / "game.json").read_bytes() == state
    else:
        assert not run.errors(), run.dump()
        assert (game / name).read_bytes() == b"odd"
        assert (game / "last/after.txt").read_bytes() == b"after"
        run.one("Update downloaded and extracted.")
    wait_client_ran(game)


def test_extraction_places_entries_by_their_cleaned_names(game, release, nginx):
    (game / "existing.txt").write_bytes(b"a much longer old content " * 10)
    (game / "untouched.txt").write_bytes(b"not in the archive")
    unix_dir = Entry("unixdir", b"", external_attr=(0o040755 << 16))
    dos_dir = Entry("dosdir", b"", create_system=0, external_attr=0x10)
    host10 = Entry("host10", b"a file", create_system=10, external_attr=0x10)
    link = Entry("link", b"target/of/link", external_attr=(0o120777 << 16))
    slash_wins = Entry("slashdir/", b"", create_system=3, external_attr=(0o100644 << 16))
    archive = release.archive("u.zip", [
        Entry("/lead.txt", b"leading slash"),
        Entry("a/../b.txt", b"cleaned"),
        Entry("deep/er/file.txt", b"deep"),
        Entry("dup.txt", b"first"),
        Entry("dup.txt", b"second"),
        unix_dir, dos_dir, host10, link, slash_wins,
        Entry("existing.txt", b"new"),
        Entry("emptydir/", b""),
    ])
    release.updates([update_entry("1.0", "1.1", archive)])
    write_state(game, {"version": "1.0"})
    install_client(game)

    run = run_launcher(game).expect(0)

    run.one("Update downloaded and extracted.")
    assert_tree(game, {
        "lead.txt": b"leading slash", "b.txt": b"cleaned", "deep/er/file.txt": b"deep",
        "dup.txt": b"second", "host10": b"a file", "link": b"target/of/link",
        "existing.txt": b"new", "untouched.txt": b"not in the archive",
        "bin/client/Qv_client.exe": client_entry().data,
    }, skip=SKIP)
    for folder in ["unixdir", "dosdir", "slashdir", "emptydir"]:
        assert (game / folder).is_dir(), folder
    assert not (game / "link").is_symlink()
    assert not (game / "a").exists()
    wait_client_ran(game)


def test_empty_update_archive_draws_one_finished_extraction_line(game, release, nginx):
    archive = release.archive("empty.zip", [])
    release.updates([update_entry("1.0", "1.1", archive)])
    write_state(game, {"version": "1.0"})
    install_client(game)

    run = run_launcher(game).expect(0)

    assert run.drawings("Extracing") == ["Extracing   0% |" + " " * 44 + "| ( 0/ 0 B) [0s:0s]"]
    run.one("Update downloaded and extracted.")
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")


def started_work(proc: subprocess.Popen, err, limit: float = 60) -> bool:
    """Waits until the launcher has written its first line to `err` (the
    launcher writes one before anything else it does, so the program loader,
    Wine's start-up included, is done) and tells whether it did; False when
    it ended without a word or said nothing for `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.fstat(err.fileno()).st_size > 0:
            return True
        if proc.poll() is not None:
            return os.fstat(err.fileno()).st_size > 0
        time.sleep(0.005)
    return False


def working_time(folder) -> float:
    """Runs the launcher in `folder` to a successful end; returns the seconds
    from its first line to its exit. A run that ends before its first line
    never reached the launcher (Wine's loader now and then gives up at start)
    and is made once more."""
    for _ in range(2):
        with tempfile.TemporaryFile() as err:
            proc = start_launcher(folder, subprocess.DEVNULL, err)
            if not started_work(proc, err):
                kill_group(proc)
                continue
            began = time.monotonic()
            assert proc.wait(timeout=60) == 0
            return time.monotonic() - began
    pytest.fail("the launcher never started")


def wait_lock_released(folder, limit: float = 30) -> None:
    """Waits until a killed launcher's lock file is gone. The system deletes
    it when the launcher's handle is closed; under Wine the killed process's
    handles are closed by the wine server a moment after the process is
    gone, and until then a launcher started next finds the folder taken."""
    end = time.monotonic() + limit
    while (folder / "launcher.lock").exists():
        assert time.monotonic() < end, f"launcher.lock still held {limit} s after the launcher was killed"
        time.sleep(0.01)


def test_killed_at_random_moments_the_install_still_completes(game, tmp_path, release, servers):
    """A first run killed again and again, then run to its end: the folder
    ends as the release's newest version, and game.json is never torn. The
    server sends 1 MB/s, so that downloads take most of a run and are cut.
    The moments are drawn over the launcher's own time, from its first line
    on: the loader's start-up (Wine's above all, long and uneven on a busy
    machine) is waited out, not counted."""
    base = release.archive("game-1.0.zip", [client_entry()] + [
        Entry(f"data/pack{i}.bin", blob(100 + i, 700_000)) for i in range(4)] + [
        Entry(f"data/text{i}.txt", text_blob(200 + i, 300_000)) for i in range(3)])
    update = release.archive("update-1.1.zip", [
        Entry("data/pack1.bin", blob(300, 600_000)),
        Entry("data/extra.bin", blob(301, 500_000)),
        Entry("data/text2.txt", b"rewritten"),
    ])
    release.latest("1.0", base)
    release.updates([update_entry("1.0", "1.1", update)])
    expected = installed_tree(base, update)
    servers.nginx(release.root, limit_rate="1m")

    reference = tmp_path / "reference"
    reference.mkdir()
    duration = working_time(reference)
    assert_tree(reference, expected, skip=SKIP)

    rnd = random.Random(20261217)
    partial = 0
    for attempt in range(20):
        with tempfile.TemporaryFile() as err:
            proc = start_launcher(game, subprocess.DEVNULL, err)
            if started_work(proc, err):
                # A run that ends before its moment has nothing left to cut.
                with contextlib.suppress(subprocess.TimeoutExpired):
                    proc.wait(timeout=rnd.uniform(0, duration * 1.1))
            kill_group(proc)
        if under_wine():
            wait_lock_released(game)
        state = game / "game.json"
        version = None
        if state.exists():
            content = state.read_bytes()
            try:
                version = json.loads(content)["version"]
            except ValueError:
                pytest.fail(f"game.json torn after kill {attempt + 1}: {content!r}")
        archives = {base.name: len(base.data), update.name: len(update.data)}
        partial += any(p.stat().st_size < archives[p.name] for p in game.glob("*.zip"))
        assert version in (None, "1.0", "1.1")
    # The kills must have cut downloads, or this test proves nothing.
    assert partial > 0

    run = run_launcher(game).expect(0)

    assert_tree(game, expected, skip=SKIP)
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")
    assert run.lines[-1].has("Finished launching game. Goodbye! <3")


def test_update_from_the_empty_version_when_latest_json_is_unreachable(game, release, fault):
    """No latest.json and no state file: the chain starts from the empty
    version, applies an entry without applies_to, and then cannot record the
    version in a state file that does not exist."""
    fault.route("/latest.json", Drop())
    archive = release.archive("fresh.zip", [client_entry(), Entry("data/f.txt", b"f")])
    entry = update_entry("", "1.0", archive)
    del entry["update"]["applies_to"]
    release.updates([entry])

    run = run_launcher(game).expect(0)

    expect_lines(run, lines_without_latest() + [
        ("INFO", "Latest updates fetched:", {"version": render_updates([entry])}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(archive.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Update downloaded and extracted.", {"version": "1.0"}),
        ("ERROR", "Can't open gameInfo file:", {"file": NONEMPTY}),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Failed to get updated game info:", {"error": NONEMPTY}),
        ("INFO", "Finished update loop."),
        *launched(game),
    ])
    assert not (game / "game.json").exists()
    assert_tree(game, installed_tree(archive), skip=SKIP)
    assert paths(fault.requests()) == ["/latest.json", "/updates.json", "/fresh.zip"]
    wait_client_ran(game)


@pytest.mark.parametrize("before, version, after", [
    (b'{"Version": "A"}', "B", state_file_bytes("B")),
    (b'{"version": "A", "path": "p\\"q", "keep_downloads": true, "unknown": [1, {"x": 2}]}', "B",
     state_file_bytes("B", path='p"q', keep_downloads=True)),
    (b'{"version": "A", "no_launch": null}', "<b&c>\u2028\u00e9", state_file_bytes("<b&c>\u2028\u00e9")),
], ids=["capital-key", "fields-kept", "escapes"])
def test_recorded_version_rewrites_the_state_file_in_its_layout(game, release, nginx, before,
                                                                version, after):
    archive = release.archive("u.zip", [Entry("data/u.txt", b"u")])
    release.updates([update_entry("A", version, archive)])
    write_state(game, before)
    install_client(game)

    run = run_launcher(game).expect(0)

    run.one("Update downloaded and extracted.", "INFO")
    assert (game / "game.json").read_bytes() == after
    if version == "<b&c>\u2028\u00e9":
        assert b"\\u003cb\\u0026c\\u003e\\u2028\xc3\xa9" in after


def test_read_only_state_file_keeps_its_version_and_the_chain_ends(game, release, nginx):
    archive = release.archive("u.zip", [Entry("data/u.txt", b"u")])
    later = release.archive("v.zip", [Entry("data/v.txt", b"v")])
    release.updates([update_entry("ro-a", "ro-b", archive), update_entry("ro-b", "ro-c", later)])
    state = write_state(game, {"version": "ro-a"})
    state.chmod(0o444)
    install_client(game)

    run = run_launcher(game, timeout=30).expect(0)

    # The line names the state file and why it could not be written, and the
    # chain ends there: nothing is downloaded again in this run.
    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(archive.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Update downloaded and extracted.", {"version": "ro-b"}),
        ("ERROR", "Can't write gameInfo file:", {"file": lambda reason: "game.json" in reason}),
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, launching game."),
        ("INFO", "Launching game:", {"path": ANY}),
        ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"}),
    ])
    assert paths(nginx.requests()) == ["/updates.json", "/u.zip"]
    assert state.read_bytes() == b'{"version": "ro-a"}'
    assert state.stat().st_mode & 0o777 == 0o444
    assert (game / "data/u.txt").read_bytes() == b"u"
    wait_client_ran(game)


def test_keep_downloads_is_fixed_for_the_run_even_when_an_archive_rewrites_the_state_file(
        game, release, nginx):
    u1 = release.archive("u1.zip", [Entry("game.json", b'{"version": "1.0", "keep_downloads": false}')])
    u2 = release.archive("u2.zip", [Entry("data/two.txt", b"two")])
    release.updates([update_entry("1.0", "1.1", u1), update_entry("1.1", "1.2", u2)])
    write_state(game, {"version": "1.0", "keep_downloads": True})
    install_client(game)

    run = run_launcher(game).expect(0)

    assert len(run.find("keep_downloads is set to true, not removing downloaded file.")) == 2
    assert (game / "u1.zip").read_bytes() == u1.data
    assert (game / "u2.zip").read_bytes() == u2.data
    assert (game / "game.json").read_bytes() == state_file_bytes("1.2")


def test_update_to_the_empty_version_leads_to_a_base_installation_next_run(game, release, nginx):
    base, _, _, _, _ = make_release(release)
    to_empty = release.archive("to-empty.zip", [Entry("data/gone.txt", b"g")])
    release.updates([update_entry("0.9", "", to_empty)])
    write_state(game, {"version": "0.9"})
    install_client(game)

    first = run_launcher(game).expect(0)

    assert first.one("Update downloaded and extracted.").text == 'Update downloaded and extracted. version=""'
    assert (game / "game.json").read_bytes() == state_file_bytes("")
    assert paths(nginx.requests()) == ["/updates.json", "/to-empty.zip"]

    second = run_launcher(game).expect(0)

    assert second.lines[0].text == "gameInfo file does not contain key version."
    assert paths(nginx.requests())[2:4] == ["/latest.json", "/game-1.0.zip"]
    second.one("Checksum verified successfully")
    assert json.loads((game / "game.json").read_bytes())["version"] == "1.0"
