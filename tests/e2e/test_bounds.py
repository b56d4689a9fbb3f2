"""What the repair and the list take from the server: no more than it asked
for, never more than the list allows, and never over the player's changes or
a folder an update left half-way."""

import json
import re
import resource
import threading

import pytest

from servers import Reply
from support import (Entry, assert_tree, blob, client_entry, installed_tree, run_launcher, under_wine,
                     update_entry, wait_client_ran)
from test_repair import SKIP, file_list, make_release, publish_list, sha256


class Ranges:
    """Serves `body` for "bytes=-N" and "bytes=A-B" as a file server does,
    except where told: `suffix` and `entry` replace the answer to the
    archive's last bytes and to an entry's bytes."""

    def __init__(self, body: bytes, suffix=None, entry=None):
        self.body, self.suffix, self.entry = body, suffix, entry

    def __call__(self, conn) -> None:
        wanted = conn.request.range
        if wanted is None:
            return Reply(self.body)(conn)
        m = re.fullmatch(r"bytes=(\d*)-(\d*)", wanted)
        total = len(self.body)
        if m.group(1) == "":
            first, last, special = max(0, total - int(m.group(2))), total - 1, self.suffix
        else:
            first, last, special = int(m.group(1)), min(int(m.group(2)), total - 1), self.entry
        if special is not None:
            return special(conn, self.body, first, last)
        conn.head(206, "Partial Content", [("Content-Range", f"bytes {first}-{last}/{total}"),
                                           ("Content-Length", str(last - first + 1))])
        conn.send(self.body[first:last + 1])
        conn.end()


def send_until_closed(conn, blocks, pause=0.0) -> None:
    try:
        for block in blocks:
            conn.send(block)
            if pause:
                conn.pause(pause)
            if conn.stop.is_set():
                break
    except OSError:
        pass  # the launcher closed the connection
    conn.end()


def oversized_claim(conn, body, first, last) -> None:
    """A 206 that claims a 1.5 GB archive, and sends up to 300 MB of it."""
    conn.head(206, "Partial Content", [("Content-Range", "bytes 0-1499999999/1500000000")])
    send_until_closed(conn, (bytes(1 << 20) for _ in range(300)))


def past_its_range(conn, body, first, last) -> None:
    """The range asked for, with no length, then 300 MB more."""
    conn.head(206, "Partial Content", [("Content-Range", f"bytes {first}-{last}/{len(body)}")])
    conn.send(body[first:last + 1])
    send_until_closed(conn, (bytes(1 << 20) for _ in range(300)))


def trickling(conn, body, first, last) -> None:
    """The entry's bytes with no length, then 1,000 bytes every half second,
    more often than the stall limit, for up to two minutes."""
    conn.head(206, "Partial Content", [("Content-Range", f"bytes {first}-{last}/{len(body)}")])
    conn.send(body[first:last + 1])
    send_until_closed(conn, (bytes(1000) for _ in range(240)), pause=0.5)


def peak_memory_of_runs() -> int:
    """The largest resident set of any child waited for so far, in KiB."""
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


@pytest.mark.parametrize("answer", [oversized_claim, past_its_range], ids=["claims-1.5GB", "past-its-range"])
def test_a_tail_answer_longer_than_asked_is_refused_without_holding_it(game, release, fault, answer):
    base, update, entries = make_release(release)
    run_launcher(game).expect(0)
    (game / "data/a.pak").unlink()
    fault.route("/game-1.0.zip", Ranges(base.data, suffix=answer))

    run = run_launcher(game, timeout=60).expect(0)

    line = run.one("Error repairing file:", "ERROR").attrs("Error repairing file:")
    assert line["path"] == "data/a.pak"
    assert "Content-Range" in line["error"] or "more than the 65633 bytes" in line["error"], line
    run.one("Finished launching game. Goodbye! <3")
    wait_client_ran(game)
    assert not (game / "data/a.pak").exists() and not list(game.rglob("*.repair"))
    if not under_wine():
        peak = peak_memory_of_runs()
        print(f"peak resident memory of the launcher runs: {peak} KiB")
        assert peak < 64 * 1024, peak


def test_an_entry_answer_that_trickles_past_its_range_ends_with_the_entry(game, release, fault):
    base, update, entries = make_release(release)
    run_launcher(game).expect(0)
    (game / "data/a.pak").unlink()
    fault.route("/game-1.0.zip", Ranges(base.data, entry=trickling))

    run = run_launcher(game, timeout=30).expect(0)

    assert run.one("Repaired file:", "INFO").attrs("Repaired file:") == {"path": "data/a.pak"}
    wait_client_ran(game)
    assert_tree(game, installed_tree(base, update), skip=SKIP)


def test_an_entry_that_inflates_past_its_listed_size_is_not_fetched(game, release, nginx):
    base, update, entries = make_release(release)
    run_launcher(game).expect(0)
    (game / "data/a.pak").unlink()
    # The archive swapped for one whose entry inflates to 30 MB of zeros.
    swapped = [e if e.name != "data/a.pak" else Entry("data/a.pak", bytes(30_000_000)) for e in base.entries]
    release.archive("game-1.0.zip", swapped)
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    error = run.one("Error repairing file:", "ERROR").attrs("Error repairing file:")
    assert error["path"] == "data/a.pak" and "holds 30000000 bytes, not 400000" in error["error"], error
    # Only the archive's last bytes were asked for; nothing was written.
    seen = nginx.requests()[before:]
    assert [r.range for r in seen if r.path == "/game-1.0.zip"] == ["bytes=-65633"]
    assert not (game / "data/a.pak").exists() and not list(game.rglob("*.repair"))
    wait_client_ran(game)


def test_an_update_that_cannot_be_recorded_is_not_repaired_away(game, release, nginx):
    base, update, entries = make_release(release)
    release.updates([])
    run_launcher(game).expect(0)  # 1.0 installed
    release.updates(entries)
    state = game / "game.json"
    state.chmod(0o444)
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    run.one("Update downloaded and extracted.", "INFO")
    run.one("Can't write gameInfo file:", "ERROR")
    run.one("Game files not checked: an update did not complete, the next start repeats it.", "INFO")
    assert run.find("Repaired file:") == []
    # 1.1's files stay as its update left them: nothing of 1.0 was fetched back.
    assert [r.path for r in nginx.requests()[before:]] == ["/updates.json", "/update-1.1.zip"]
    assert (game / "data/b.pak").read_bytes() == installed_tree(base, update)["data/b.pak"]
    state.chmod(0o644)
    wait_client_ran(game)


def test_a_mutable_file_is_kept_when_changed_and_restored_when_deleted(game, release, nginx):
    settings = Entry("config/settings.ini", b"width=1920\n")
    base = release.archive("game-1.0.zip", [client_entry(), settings, Entry("data/a.pak", blob(1, 100_000))])
    doc = json.loads(file_list("1.0", base))
    for item in doc["files"]:
        if item["path"] == "config/settings.ini":
            item["mutable"] = True
    keys = publish_list(release, "files-1.0.json", json.dumps(doc).encode())
    release.put("latest.json", json.dumps({"version": "1.0", "file": base.name, "checksum": base.md5,
                                           "server": "", **keys}))
    release.updates([])
    run_launcher(game).expect(0)

    (game / "config/settings.ini").write_bytes(b"width=2560\n")
    for args in ([], ["--verify"]):
        run = run_launcher(game, args=args).expect(0)
        assert run.find("Repaired file:") == []
        assert (game / "config/settings.ini").read_bytes() == b"width=2560\n"

    (game / "config/settings.ini").unlink()
    run = run_launcher(game).expect(0)
    assert run.one("Repaired file:").attrs("Repaired file:") == {"path": "config/settings.ini"}
    assert (game / "config/settings.ini").read_bytes() == b"width=1920\n"


def test_a_whole_download_left_half_way_is_removed_once_no_longer_needed(game, release, nginx):
    base, update, entries = make_release(release)
    run_launcher(game).expect(0)
    (game / "game-1.0.zip").write_bytes(base.data[:len(base.data) // 2])

    run = run_launcher(game).expect(0)

    assert run.one("Removed an archive download that is no longer needed:").attrs(
        "Removed an archive download that is no longer needed:") == {"file": "game-1.0.zip"}
    assert not (game / "game-1.0.zip").exists()
    wait_client_ran(game)
