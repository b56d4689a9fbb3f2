"""Lists of a version's files: kept at installation, checked at every start,
and what is missing or damaged fetched back from its archive with Range
requests (or, where that would not pay or the server ignores Range, from the
whole archive)."""

import hashlib
import json
import os

import pytest

from support import (ANY, NONEMPTY, Entry, assert_tree, blob, client_entry, expect_lines,
                     full_install_lines, installed_tree, run_launcher, text_blob, update_entry,
                     wait_client_ran)
from test_startup import launch_lines

SKIP = ["game.json", "bin/client/client-ran.txt"]
KEPT = "launcher.files.json"


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def file_list(version: str, *archives) -> bytes:
    """The list of the files that extracting the archives in order leaves,
    each named with the last archive that holds it."""
    files = {}
    for archive in archives:
        for e in archive.entries:
            if not e.name.endswith("/"):
                files[e.name] = {"path": e.name, "size": len(e.data), "sha256": sha256(e.data),
                                 "archive": archive.name}
    return json.dumps({"version": version, "files": list(files.values())}, indent=1).encode()


def publish_list(release, name: str, body: bytes) -> dict:
    release.put(name, body)
    return {"files": name, "files_sha256": sha256(body)}


def make_release(release, list_digest=None):
    """Client 1.0 (several files, none of them half of the archive, whichever
    stand-in client it holds) and an
    update to 1.1; both versions come with their lists."""
    base = release.archive("game-1.0.zip", [
        client_entry(),
        Entry("data/a.pak", blob(1, 400_000)),
        Entry("data/b.pak", blob(2, 400_000)),
        Entry("data/c.pak", blob(3, 400_000)),
        Entry("data/readme.txt", text_blob(4, 20_000)),
    ])
    update = release.archive("update-1.1.zip", [
        Entry("data/b.pak", blob(5, 50_000)),
        Entry("maps/m1.bin", blob(6, 50_000)),
        Entry("data/d.pak", blob(7, 80_000)),
    ])
    keys10 = publish_list(release, "files-1.0.json", file_list("1.0", base))
    keys11 = publish_list(release, "files-1.1.json", file_list("1.1", base, update))
    if list_digest is not None:
        keys10["files_sha256"] = keys11["files_sha256"] = list_digest
    latest = {"version": "1.0", "file": base.name, "checksum": base.md5, "server": "", **keys10}
    release.put("latest.json", json.dumps(latest, indent=2))
    entry = update_entry("1.0", "1.1", update)
    entry["update"].update(keys11)
    release.updates([entry])
    return base, update, [entry]


def requests_of(nginx):
    return [(r.path, r.range, r.status) for r in nginx.requests()]


def test_a_deleted_and_a_truncated_file_come_back_through_ranged_requests(game, release, nginx):
    base, update, entries = make_release(release)
    first = run_launcher(game).expect(0)
    expect_lines(first, full_install_lines(base, "1.0", entries, [update]) + [
        ("INFO", "File list fetched:", {"version": "1.1", "files": "7"}),
        ("INFO", "Game files checked:", {"files": "7", "repair": "0"}),
        *launch_lines(game, failed=False)])
    assert (game / KEPT).read_bytes() == (release.root / "files-1.1.json").read_bytes()
    wait_client_ran(game)
    expected = installed_tree(base, update)

    (game / "data/a.pak").unlink()
    with open(game / "maps/m1.bin", "r+b") as f:
        f.truncate(1000)
    (game / "data/mine.cfg").write_bytes(b"the player's own file")
    (game / "saves").mkdir()
    (game / "saves/slot1.sav").write_bytes(b"a save")
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        ("INFO", "Game files checked:", {"files": "7", "repair": "2"}),
        ("INFO", "Repaired file:", {"path": "data/a.pak"}),
        ("INFO", "Repaired file:", {"path": "maps/m1.bin"}),
        *launch_lines(game, failed=False)])
    seen = nginx.requests()[before:]
    # updates.json and nothing but ranges of the archives: no list (the kept
    # copy still matches), no latest.json, no whole archive.
    assert seen[0].path == "/updates.json"
    for r in seen[1:]:
        assert r.path in ("/game-1.0.zip", "/update-1.1.zip") and r.range and r.status == 206, seen
    # Per archive: its last bytes (end record and central directory), then
    # the one entry: the two files' bytes and their headers, no more.
    assert [r.range.startswith("bytes=-") for r in seen[1:]] == [True, False, True, False], seen
    assert sum(r.sent for r in seen[1:] if not r.range.startswith("bytes=-")) < 400_000 + 50_000 + 500
    assert_tree(game, {**expected, "data/mine.cfg": b"the player's own file", "saves/slot1.sav": b"a save"},
                skip=SKIP)
    assert not list(game.rglob("*.repair"))


def test_a_list_with_the_wrong_digest_is_refused_and_nothing_is_checked(game, release, nginx):
    base, update, entries = make_release(release, list_digest="0" * 64)

    run = run_launcher(game).expect(0)

    lines = full_install_lines(base, "1.0", entries, [update])
    expect_lines(run, lines + [
        ("ERROR", "Error fetching file list:", {"files": NONEMPTY}),
        *launch_lines(game, failed=False)])
    assert "files-1.1.json" in run.one("Error fetching file list:").attrs("Error fetching file list:")["files"]
    assert not (game / KEPT).exists()
    (game / "data/a.pak").unlink()
    again = run_launcher(game).expect(0)
    assert again.find("Repaired file:") == [] and not (game / "data/a.pak").exists()


def test_verify_finds_a_change_that_keeps_the_size(game, release, nginx):
    base, update, entries = make_release(release)
    run_launcher(game).expect(0)
    data = bytearray((game / "data/c.pak").read_bytes())
    data[100] ^= 0xFF
    (game / "data/c.pak").write_bytes(bytes(data))

    plain = run_launcher(game).expect(0)
    assert plain.one("Game files checked:").attrs("Game files checked:") == {"files": "7", "repair": "0"}

    verified = run_launcher(game, args=["--verify"]).expect(0)

    assert verified.one("Game files verified:").attrs("Game files verified:") == {"files": "7", "repair": "1"}
    assert verified.one("Repaired file:").attrs("Repaired file:") == {"path": "data/c.pak"}
    assert_tree(game, installed_tree(base, update), skip=SKIP)


def test_a_server_that_ignores_range_gives_the_whole_archive(game, release, servers):
    base, update, entries = make_release(release)
    nginx = servers.nginx(release.root)
    run_launcher(game).expect(0)
    (game / "data/readme.txt").unlink()
    fault = servers.fault(release.root)  # answers every request with the whole file

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        ("INFO", "Game files checked:", {"files": "7", "repair": "1"}),
        ("INFO", "File downloaded:", {"written": str(len(base.data))}),
        ("INFO", "Repaired file:", {"path": "data/readme.txt"}),
        *launch_lines(game, failed=False)])
    assert [(r.path, r.range) for r in fault.requests()] == [
        ("/updates.json", None), ("/game-1.0.zip", "bytes=-65633"), ("/game-1.0.zip", None)]
    assert_tree(game, installed_tree(base, update), skip=SKIP)
    assert not (game / "game-1.0.zip").exists()
    del nginx


def test_most_of_an_archive_damaged_is_fetched_whole(game, release, nginx):
    base, update, entries = make_release(release)
    run_launcher(game).expect(0)
    for name in ("data/a.pak", "data/c.pak", "data/readme.txt"):
        (game / name).write_bytes(b"broken")
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert [line.attrs("Repaired file:")["path"] for line in run.find("Repaired file:")] == [
        "data/a.pak", "data/c.pak", "data/readme.txt"]
    seen = [(r.path, r.range) for r in nginx.requests()[before:]]
    assert seen == [("/updates.json", None), ("/game-1.0.zip", "bytes=-65633"), ("/game-1.0.zip", None)]
    assert_tree(game, installed_tree(base, update), skip=SKIP)
    assert not (game / "game-1.0.zip").exists()


def test_an_archive_changed_after_its_list_is_downloaded_once_until_it_changes_again(game, release, nginx):
    big = Entry("data/big.pak", blob(21, 1_000_000))
    listed = release.archive("game-1.0.zip", [client_entry(), big, Entry("data/small.txt", b"small")])
    keys = publish_list(release, "files-1.0.json", file_list("1.0", listed))
    release.put("latest.json", json.dumps({"version": "1.0", "file": listed.name, "checksum": listed.md5,
                                           "server": "", **keys}))
    release.updates([])
    run_launcher(game).expect(0)
    # The archive rebuilt after its list: its big.pak has the listed size and
    # other bytes. The player's copy is damaged, and the file is most of the
    # archive, so the repair takes the archive whole.
    rebuilt = release.archive("game-1.0.zip", [client_entry(), Entry("data/big.pak", blob(22, 1_000_000)),
                                               Entry("data/small.txt", b"small")])
    (game / "data/big.pak").write_bytes(b"damaged")
    before = len(nginx.requests())

    first = run_launcher(game).expect(0)

    assert first.one("Game files checked:").attrs("Game files checked:") == {"files": "3", "repair": "1"}
    assert first.one("File downloaded:").attrs("File downloaded:") == {"written": str(len(rebuilt.data))}
    error = first.one("Error repairing file:", "ERROR").attrs("Error repairing file:")
    assert error["path"] == "data/big.pak" and "SHA-256" in error["error"], error
    assert [(r.path, r.range) for r in nginx.requests()[before:]] == [
        ("/updates.json", None), ("/game-1.0.zip", "bytes=-65633"), ("/game-1.0.zip", None)]
    assert (game / "data/big.pak").read_bytes() == b"damaged"
    assert not (game / "game-1.0.zip").exists()
    wait_client_ran(game)

    def expect_stays():
        before = len(nginx.requests())
        run = run_launcher(game).expect(0)
        assert run.one("File stays damaged until its list or archive changes:", "INFO").attrs(
            "File stays damaged until its list or archive changes:") == {"path": "data/big.pak"}
        assert run.errors() == [] and run.find("File downloaded:") == []
        # One byte of the archive, to learn whether it is still the same.
        seen = nginx.requests()[before:]
        assert [(r.path, r.range, r.sent) for r in seen] == [
            ("/updates.json", None, len((release.root / "updates.json").read_bytes())),
            ("/game-1.0.zip", "bytes=0-0", 1)]
        run.one("Finished launching game. Goodbye! <3")

    for _ in range(2):
        expect_stays()

    # The archive changes on the server at the same size: new ETag and
    # Last-Modified. The next start tries again, once.
    archive = release.root / "game-1.0.zip"
    stamp = archive.stat().st_mtime + 100
    os.utime(archive, (stamp, stamp))
    before = len(nginx.requests())

    again = run_launcher(game).expect(0)

    again.one("Error repairing file:", "ERROR")
    assert again.find("File stays damaged") == []
    assert [(r.path, r.range) for r in nginx.requests()[before:]] == [
        ("/updates.json", None), ("/game-1.0.zip", "bytes=0-0"), ("/game-1.0.zip", "bytes=-65633"),
        ("/game-1.0.zip", None)]
    expect_stays()

    # --verify always tries again.
    verified = run_launcher(game, args=["--verify"]).expect(0)
    verified.one("Error repairing file:", "ERROR")
    assert verified.find("File stays damaged") == []
