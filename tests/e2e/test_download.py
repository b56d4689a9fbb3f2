"""Downloading an archive: fresh, resumed, already complete, and what odd
servers and cut connections leave on disk."""

from pathlib import Path

import pytest

from servers import Chunked, Cut, Redirect, Reply, not_found_html, paths
from support import (ANY, BASE_URL, EMPTY_MD5, NONEMPTY, SPINNER_FRAMES, Entry, amounts, blob,
                     client_entry, expect_lines, folder_names, md5, render_latest, run_launcher,
                     state_file_bytes, text_blob, write_state)

ARCHIVE = "game.zip"


@pytest.fixture
def base(release):
    """A release whose complete client is game.zip (about 200 kB), no updates."""
    archive = release.archive(ARCHIVE, [
        client_entry(),
        Entry("data/readme.txt", text_blob(1, 20_000)),
        Entry("data/assets.bin", blob(2, 180_000)),
    ])
    release.latest("1.0", archive)
    release.updates([])
    return archive


def keep_archive(game):
    """A state file without a version that keeps the downloaded archive, so
    that the downloaded bytes can be compared after the installation."""
    write_state(game, {"keep_downloads": True})


def installed(game, base):
    assert (game / "game.json").read_bytes() == state_file_bytes("1.0")
    assert (game / "data/assets.bin").read_bytes() == base.entries[2].data


def final_drawing(run, description="downloading game"):
    finals = [d for d in run.drawings(description) if " 100% " in d]
    assert finals, f"no final {description} drawing\n{run.dump()}"
    return finals[-1]


def test_fresh_download_asks_for_the_whole_file(game, release, base, nginx):
    release.latest("1.0", base, server="https://elsewhere.invalid/")

    run = run_launcher(game).expect(0)

    line = run.one("File downloaded:", "INFO")
    assert line.attrs("File downloaded:") == {"written": str(len(base.data))}
    requests = nginx.requests()
    assert [(r.path, r.range, r.status) for r in requests] == [
        ("/latest.json", None, 200), ("/game.zip", None, 200), ("/updates.json", None, 200)]
    installed(game, base)
    assert not (game / ARCHIVE).exists()
    # The final drawing on an 80-column console (standard output is no console
    # here): a full bar, the amounts and the overall rate, no times.
    final = final_drawing(run)
    assert final.startswith("downloading game 100% |█")
    assert f"({amounts(len(base.data), len(base.data))}, " in final and final.endswith("/s)")
    assert len(final) == 71, repr(final)
    assert "[" not in final


@pytest.mark.parametrize("have", [1, 100_000, -1], ids=["1-byte", "half", "all-but-1"])
def test_partial_file_is_resumed_with_a_range(game, base, nginx, have):
    have = have % len(base.data)
    keep_archive(game)
    (game / ARCHIVE).write_bytes(base.data[:have])

    run = run_launcher(game).expect(0)

    rest = len(base.data) - have
    assert run.one("File downloaded:").attrs("File downloaded:") == {"written": str(rest)}
    archive_requests = [r for r in nginx.requests() if r.path == "/game.zip"]
    assert [(r.range, r.status) for r in archive_requests] == [(f"bytes={have}-", 206)]
    assert (game / ARCHIVE).read_bytes() == base.data
    run.one("Checksum verified successfully", "INFO")
    installed(game, base)
    # The display counted only the remaining part.
    assert f"({amounts(rest, rest)}" in final_drawing(run)


def test_complete_file_is_answered_416_and_left_unchanged(game, base, nginx):
    keep_archive(game)
    (game / ARCHIVE).write_bytes(base.data)

    run = run_launcher(game).expect(0)

    line = run.one("Server does not support resume:", "ERROR")
    assert line.attrs("Server does not support resume:") == {"status": "416"}
    assert "status=416" in line.text
    # The display made for the 416 answer is never finished: the status line
    # continues the display's console line.
    assert line.after_display.startswith("downloading game"), repr(line.after_display)
    assert not run.find("File downloaded:")
    archive_requests = [r for r in nginx.requests() if r.path == "/game.zip"]
    assert [(r.range, r.status) for r in archive_requests] == [(f"bytes={len(base.data)}-", 416)]
    assert (game / ARCHIVE).read_bytes() == base.data
    installed(game, base)


@pytest.mark.parametrize("local", ["prefix", "longer"])
def test_server_ignoring_the_range_rewrites_the_file_from_its_start(game, base, fault, local):
    keep_archive(game)
    stale = base.data[:5000] if local == "prefix" else base.data + b"stale tail" * 100
    (game / ARCHIVE).write_bytes(stale)

    run = run_launcher(game).expect(0)

    assert run.one("File downloaded:").attrs("File downloaded:") == {"written": str(len(base.data))}
    archive_requests = [r for r in fault.requests() if r.path == "/game.zip"]
    assert [(r.range, r.status) for r in archive_requests] == [(f"bytes={len(stale)}-", 200)]
    assert (game / ARCHIVE).read_bytes() == base.data, "the file must hold the body and nothing else"
    installed(game, base)


def test_404_on_a_first_download_leaves_an_empty_file_and_fails_verification(game, base, fault):
    fault.route("/game.zip", not_found_html())

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": NONEMPTY}),
        ("INFO", "Latest version information fetched:",
         {"version": render_latest("1.0", ARCHIVE, base.md5, "")}),
        ("ERROR", "Server does not support resume:", {"status": "404"}),
        ("ERROR", "Checksum mismatch:", {"expected": base.md5, "got": EMPTY_MD5}),
        ("ERROR", "Please delete ZIP-file to try download again."),
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Latest updates fetched:", {"version": "[]"}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, launching game."),
        ("INFO", "Launching game:", {"path": ANY}),
        ("ERROR", "Failed to launch game:", {"error": NONEMPTY}),
        ("ERROR", "Error launching game:", {"game": NONEMPTY}),
        ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"}),
    ])
    assert run.one("Server does not support resume:").after_display.startswith("downloading game")
    assert (game / ARCHIVE).read_bytes() == b""
    assert folder_names(game) == [ARCHIVE]


def test_cut_connection_keeps_the_bytes_and_the_next_run_asks_for_the_rest(
        game, release, base, servers):
    keep_archive(game)
    cut_at = 70_000
    fault = servers.fault(release.root)
    fault.route("/game.zip", Cut(base.data, cut_at))

    first = run_launcher(game).expect(0)

    i = first.index("Error copying file:", "ERROR")
    assert first.lines[i].attrs("Error copying file:") == {"file": NONEMPTY}
    assert first.lines[i].after_display.startswith("downloading game")
    assert first.lines[i + 1].attrs("Error downloading file:") == {"file": NONEMPTY}
    assert not first.find("Checksum verified successfully")
    assert (game / ARCHIVE).read_bytes() == base.data[:cut_at]
    assert (game / "game.json").read_bytes() == b'{"keep_downloads": true}'

    nginx = servers.nginx(release.root)
    second = run_launcher(game).expect(0)

    assert second.one("File downloaded:").attrs("File downloaded:") == {
        "written": str(len(base.data) - cut_at)}
    archive_requests = [r for r in nginx.requests() if r.path == "/game.zip"]
    assert [(r.range, r.status) for r in archive_requests] == [(f"bytes={cut_at}-", 206)]
    assert (game / ARCHIVE).read_bytes() == base.data
    installed(game, base)


def test_body_without_declared_length_shows_a_spinner(game, base, fault):
    fault.route("/game.zip", Chunked(base.data, pieces=6, delay=0.15))

    run = run_launcher(game).expect(0)

    assert run.one("File downloaded:").attrs("File downloaded:") == {"written": str(len(base.data))}
    spinner = [d for d in run.drawings("downloading game") if d[0] in SPINNER_FRAMES]
    assert spinner, run.dump()
    assert spinner[0] == "⠋ downloading game ( 0 B) [0s] ", repr(spinner[0])
    assert len({d[0] for d in spinner}) >= 3, "the spinner must turn while the body arrives"
    assert not [d for d in run.drawings("downloading game") if "%" in d], "no bar without a total"
    installed(game, base)


def test_redirect_is_followed(game, base, fault):
    fault.route("/game.zip", Redirect(f"{BASE_URL}mirror/game.zip"))
    fault.route("/mirror/game.zip", Reply(base.data))

    run = run_launcher(game).expect(0)

    assert run.one("File downloaded:").attrs("File downloaded:") == {"written": str(len(base.data))}
    assert [(r.path, r.status) for r in fault.requests() if "game.zip" in r.path] == [
        ("/game.zip", 302), ("/mirror/game.zip", 200)]
    installed(game, base)


# The last one would be cut short at its NUL byte by the system, which would
# then open a path other than the one checked.
@pytest.mark.parametrize("file", ["../x.zip", "/x.zip", "a/../../x.zip", "..\\x.zip",
                                  "a\\..\\..\\x.zip", "./../x.zip", "x.zip\x00"])
def test_path_leading_out_of_the_folder_is_refused_before_any_request(
        game, tmp_path, release, base, nginx, file):
    release.latest("1.0", file, checksum=base.md5)
    outside = [tmp_path / "x.zip", Path("/x.zip"), tmp_path.parent / "x.zip"]
    assert not any(p.exists() for p in outside)

    run = run_launcher(game).expect(0)

    i = run.index("Latest version information fetched:")
    refusal, download = run.lines[i + 1], run.lines[i + 2]
    assert refusal.level == "ERROR", run.dump()
    assert download.has("Error downloading file:", "ERROR")
    assert download.attrs("Error downloading file:") == {"file": NONEMPTY}
    assert paths(nginx.requests()) == ["/latest.json", "/updates.json"]
    assert folder_names(game) == []
    assert not any(p.exists() for p in outside)


def test_path_whose_dot_dot_stays_inside_is_downloaded_to_the_cleaned_place(
        game, release, base, nginx):
    release.put("x.zip", base.data)
    release.latest("1.0", "a/../x.zip", checksum=base.md5)
    keep_archive(game)
    (game / "a").mkdir()  # so that the path also opens where ".." is resolved on disk

    run = run_launcher(game).expect(0)

    run.one("Checksum verified successfully", "INFO")
    assert (game / "x.zip").read_bytes() == base.data
    assert list((game / "a").iterdir()) == []
    assert [r.status for r in nginx.requests() if r.path.endswith("x.zip")] == [200]
    installed(game, base)


def test_path_below_a_missing_folder_fails_at_the_open(game, release, base, nginx):
    release.put("sub/game.zip", base.data)
    release.latest("1.0", "sub/game.zip", checksum=base.md5)

    run = run_launcher(game).expect(0)

    i = run.index("Latest version information fetched:")
    assert run.lines[i + 1].attrs("Error opening file:") == {"file": NONEMPTY}
    assert run.lines[i + 2].attrs("Error downloading file:") == {"file": NONEMPTY}
    assert paths(nginx.requests()) == ["/latest.json", "/updates.json"]
    assert folder_names(game) == []


def test_redirects_are_followed_up_to_ten(game, release, fault):
    write_state(game, {"version": "1.0", "no_launch": True})
    hops = [f"/hop{i}" for i in range(1, 10)]
    # updates.json takes ten redirects to reach its body.
    fault.route("/updates.json", Redirect(f"{BASE_URL[:-1]}{hops[0]}"))
    for here, there in zip(hops, hops[1:] + ["/final/updates.json"]):
        # Relative and absolute Location values alike.
        fault.route(here, Redirect(there if here.endswith(("2", "4", "6")) else
                                   f"{BASE_URL[:-1]}{there}"))
    fault.route("/final/updates.json", Reply("[]"))

    run = run_launcher(game).expect(0)

    assert run.one("Latest updates fetched:").attrs("Latest updates fetched:") == {"version": "[]"}
    assert paths(fault.requests()) == ["/updates.json", *hops, "/final/updates.json"]

    # One more hop is one too many.
    fault.route("/final/updates.json", Redirect("/final2/updates.json"))
    fault.route("/final2/updates.json", Reply("[]"))
    before = len(fault.requests())

    run = run_launcher(game).expect(0)

    failed = run.find("Error fetching updates:", "ERROR")
    assert failed, run.dump()
    assert "stopped after 10 redirects" in failed[0].attrs("Error fetching updates:")["updates"]
    assert "/final2/updates.json" not in paths(fault.requests()[before:])


# The download hashes what the file holds as it grows, so the verification
# need not read it again. Each way a download can end must verify exactly as
# a verification that reads the file would: a wrong local part shows in the
# digest ("got" is that of the whole file as it lies on disk).
@pytest.mark.parametrize("answer, local, verified", [
    ("206", "right-prefix", True),
    ("206", "wrong-prefix", False),
    ("200", "wrong-prefix", True),
    ("200", "longer", True),
    ("416", "complete", True),
    ("416", "wrong-complete", False),
])
def test_verification_after_each_way_of_downloading(game, release, base, servers, answer, local,
                                                     verified):
    keep_archive(game)
    have = {"right-prefix": base.data[:60_000],
            "wrong-prefix": bytes(60_000),
            "longer": base.data + b"stale tail" * 100,
            "complete": base.data,
            "wrong-complete": base.data[:5000] + bytes(100) + base.data[5100:]}[local]
    (game / ARCHIVE).write_bytes(have)
    server = servers.fault(release.root) if answer == "200" else servers.nginx(release.root)

    run = run_launcher(game).expect(0)

    archive_requests = [r for r in server.requests() if r.path == "/game.zip"]
    assert [(r.range, r.status) for r in archive_requests] == [(f"bytes={len(have)}-", int(answer))]
    on_disk = (game / ARCHIVE).read_bytes()
    if verified:
        assert on_disk == base.data
        run.one("Checksum verified successfully", "INFO")
        installed(game, base)
    else:
        mismatch = run.one("Checksum mismatch:", "ERROR")
        assert mismatch.attrs("Checksum mismatch:") == {"expected": md5(base.data),
                                                        "got": md5(on_disk)}
        run.one("Please delete ZIP-file to try download again.", "ERROR")
        assert (game / "game.json").read_bytes() == b'{"keep_downloads": true}'
