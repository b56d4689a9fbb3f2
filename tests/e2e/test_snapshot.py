"""The release snapshot: a launcher built with release keys takes the
manifests only as the signed snapshot.json names them, never goes back to a
lower sequence number than one its folder accepted, and refuses a snapshot
past its expiry. Each refusal is an ERROR line, and the installed game starts
as it is. The releases are cut by tools/release.py, as a publisher cuts them.
"""

import datetime
import json
import shutil
from pathlib import Path

import pytest

from servers import paths
from support import run_launcher, wait_client_ran
from test_release import (applied, assert_is_version, assert_one_problem, build, client_versions,
                          installed, load, make_versions, resign, save, tool, tool_only,
                          unexpected_errors)
from test_release import keys, signed_release  # noqa: F401 (fixtures)
from test_signed import sign_keys, signed_launcher  # noqa: F401 (a fixture)

SNAPSHOT = ["/snapshot.json", "/snapshot.json.sig"]
REFUSED = "Release snapshot refused:"


def sequence_kept(game: Path) -> str | None:
    path = game / "launcher.sequence"
    return path.read_text() if path.exists() else None


def refusal(run) -> str:
    return run.one(REFUSED, "ERROR").attrs(REFUSED)["snapshot"]


@pytest.fixture
def releases(tmp_path, signed_launcher):
    """Two signed releases, as a publisher cuts them: 1.0 to 1.1, then the
    same folder extended to 1.2. `old` is a copy of the folder as it was
    after the first, `new` the folder after the second."""
    versions = client_versions(tmp_path)
    key = sign_keys()[0]
    new = build(tmp_path, tmp_path / "new", versions[:2], "--sign-key", key)
    old = Path(shutil.copytree(new, tmp_path / "old"))
    build(tmp_path, new, versions[1:], "--extend", "--sign-key", key)
    return {"old": old, "new": new, "versions": versions, "key": key}


def install_newest(servers, game, releases) -> None:
    servers.nginx(releases["new"])
    run = run_launcher(game).expect(0)
    assert unexpected_errors(run) == [], run.dump()
    assert installed(game) == "1.2"
    assert sequence_kept(game) == "2\n"


def assert_refused_and_started(run, game, nginx, why: str, asked=SNAPSHOT) -> None:
    """One refusal, as a bad signature's (the refusal, then the fetch that
    ends with it); no manifest asked for; the game started."""
    assert why in refusal(run), run.dump()
    errors = run.errors()
    assert len(errors) == 2 and errors[0].has(REFUSED) and errors[1].has("Error fetching updates:"), run.dump()
    assert applied(run) == []
    assert paths(nginx.requests()) == asked
    wait_client_ran(game)


def test_a_replayed_older_release_is_refused_and_the_game_starts(servers, game, releases):
    install_newest(servers, game, releases)
    state = (game / "game.json").read_bytes()

    nginx = servers.nginx(releases["old"])  # the first release's files, all validly signed
    run = run_launcher(game).expect(0)

    assert_refused_and_started(run, game, nginx,
                               "sequence 1 is lower than 2, which this game folder accepted before")
    assert (game / "game.json").read_bytes() == state
    assert_is_version(game, releases["versions"][-1][1])
    assert sequence_kept(game) == "2\n"


def test_a_repeated_run_takes_the_same_snapshot_again(servers, game, releases):
    install_newest(servers, game, releases)
    nginx = servers.nginx(releases["new"])

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    assert paths(nginx.requests())[:3] == [*SNAPSHOT, "/updates.json"]
    assert sequence_kept(game) == "2\n"
    wait_client_ran(game)


def test_a_snapshot_removed_after_one_was_accepted_is_refused(servers, game, releases):
    install_newest(servers, game, releases)
    for name in ("snapshot.json", "snapshot.json.sig"):
        (releases["new"] / name).unlink()
    nginx = servers.nginx(releases["new"])

    run = run_launcher(game).expect(0)

    assert_refused_and_started(run, game, nginx, "no snapshot: the server answered snapshot.json with "
                               "status 404, and this game folder accepted snapshot 2", SNAPSHOT[:1])


def rewrite_snapshot(out: Path, key: Path, **fields) -> None:
    """The snapshot changed and signed again by the publisher's key."""
    document = json.loads((out / "snapshot.json").read_text())
    document.update(fields)
    (out / "snapshot.json").write_text(json.dumps(document))
    resign(out, "snapshot.json", key)


def test_an_expired_snapshot_is_refused_naming_the_expiry_and_the_clock(servers, game, releases):
    install_newest(servers, game, releases)
    rewrite_snapshot(releases["new"], releases["key"], sequence=3, expires="2026-01-01T00:00:00Z")
    nginx = servers.nginx(releases["new"])

    run = run_launcher(game).expect(0)

    assert_refused_and_started(run, game, nginx, "snapshot 3 expired at 2026-01-01T00:00:00Z; "
                               "this computer's clock reads 20")
    assert sequence_kept(game) == "2\n"


def test_a_snapshot_with_a_bad_signature_is_refused(servers, game, releases):
    install_newest(servers, game, releases)
    body = (releases["new"] / "snapshot.json").read_bytes()
    (releases["new"] / "snapshot.json").write_bytes(body.replace(b'"sequence": 2', b'"sequence": 9'))
    nginx = servers.nginx(releases["new"])

    run = run_launcher(game).expect(0)

    assert_refused_and_started(run, game, nginx, "the signature is not valid for any release key")
    assert sequence_kept(game) == "2\n"


def test_an_older_latest_json_beside_newer_files_is_refused_on_a_new_install(servers, game, releases):
    new = releases["new"]
    for name in ("latest.json", "latest.json.sig"):
        shutil.copy(releases["old"] / name, new / name)
    nginx = servers.nginx(new)

    run = run_launcher(game).expect(0)

    message = "Error verifying latest.json against the release snapshot:"
    error = run.one(message, "ERROR").attrs(message)["snapshot"]
    assert error.startswith("latest.json has ") and "; snapshot 2 gives " in error, error
    assert applied(run) == [] and not (game / "game.json").exists()
    # The snapshot was accepted; the mixed manifest was not, and nothing came from it.
    assert sequence_kept(game) == "2\n"
    assert paths(nginx.requests())[:3] == [*SNAPSHOT, "/latest.json"]
    assert not any(p.endswith(".zip") for p in paths(nginx.requests())), nginx.requests()


def test_an_older_updates_json_beside_the_newer_snapshot_is_refused(servers, game, releases):
    install_newest(servers, game, releases)
    state = (game / "game.json").read_bytes()
    for name in ("updates.json", "updates.json.sig"):
        shutil.copy(releases["old"] / name, releases["new"] / name)
    servers.nginx(releases["new"])

    run = run_launcher(game).expect(0)

    message = "Error verifying updates.json against the release snapshot:"
    error = run.one(message, "ERROR").attrs(message)["snapshot"]
    assert error.startswith("updates.json has "), error
    assert (game / "game.json").read_bytes() == state
    wait_client_ran(game)


def test_refresh_then_a_run_is_accepted(servers, game, releases):
    install_newest(servers, game, releases)
    before = {p.name: p.read_bytes() for p in releases["new"].iterdir() if p.is_file()}

    result = tool("refresh", "--sign-key", releases["key"], "--expiry-days", "10", releases["new"])
    assert result.returncode == 0, result.stderr
    after = {p.name: p.read_bytes() for p in releases["new"].iterdir() if p.is_file()}
    assert {n for n in after if after[n] != before.get(n)} == {"snapshot.json", "snapshot.json.sig"}
    assert json.loads(after["snapshot.json"])["sequence"] == 3
    nginx = servers.nginx(releases["new"])

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    assert paths(nginx.requests())[:3] == [*SNAPSHOT, "/updates.json"]
    assert sequence_kept(game) == "3\n"
    wait_client_ran(game)


def test_an_unsigned_launcher_asks_for_no_snapshot(servers, game, releases, monkeypatch):
    monkeypatch.undo()  # back to the launcher built without release keys
    rewrite_snapshot(releases["new"], releases["key"], expires="2026-01-01T00:00:00Z")
    nginx = servers.nginx(releases["new"])

    run = run_launcher(game).expect(0)

    assert unexpected_errors(run) == [], run.dump()
    assert installed(game) == "1.2" and sequence_kept(game) is None
    assert not any("snapshot" in p for p in paths(nginx.requests())), nginx.requests()
    wait_client_ran(game)


def test_a_signed_launcher_takes_a_release_without_a_snapshot_until_it_accepted_one(servers, game, releases):
    old = releases["old"]
    for name in ("snapshot.json", "snapshot.json.sig"):
        (old / name).unlink()
    nginx = servers.nginx(old)

    run = run_launcher(game).expect(0)

    assert unexpected_errors(run) == [], run.dump()
    assert installed(game) == "1.1" and sequence_kept(game) is None
    assert paths(nginx.requests())[:2] == ["/snapshot.json", "/latest.json"]
    wait_client_ran(game)

    # The publisher moves to snapshots: from then on, one is required.
    install_newest(servers, game, releases)


# ---------------------------------------------------------------------------
# The publisher's side: build, refresh and check
# ---------------------------------------------------------------------------


def days_from_now(snapshot) -> float:
    expires = datetime.datetime.strptime(snapshot["expires"], "%Y-%m-%dT%H:%M:%SZ")
    return (expires - datetime.datetime.utcnow()).total_seconds() / 86400


@tool_only
def test_build_goes_on_from_the_published_sequence_and_sets_the_expiry(tmp_path, keys):
    versions = make_versions(tmp_path)
    key = keys["release"][0]
    out = build(tmp_path, None, versions[:2], "--sign-key", key)
    first = load(out, "snapshot.json")
    assert first["sequence"] == 1 and 44.9 < days_from_now(first) <= 45
    build(tmp_path, out, versions[1:], "--extend", "--sign-key", key, "--expiry-days", "10")
    second = load(out, "snapshot.json")
    assert second["sequence"] == 2 and 9.9 < days_from_now(second) <= 10
    build(tmp_path, out, versions, "--sign-key", key, "--no-expiry")
    assert load(out, "snapshot.json")["sequence"] == 3 and load(out, "snapshot.json")["expires"] is None

    # A snapshot that cannot be read gives no number to go on from.
    (out / "snapshot.json").write_text("{")
    result = tool("build", "--out", out, "--sign-key", key, *(f"{v}={d}" for v, d in versions))
    assert result.returncode == 2 and "the next snapshot's sequence number must be higher" in result.stderr


@tool_only
def test_refresh_signs_no_manifest_it_did_not_publish(tmp_path, keys, signed_release):
    out = Path(shutil.copytree(signed_release, tmp_path / "server"))
    key = keys["release"][0]
    (out / "updates.json").write_bytes((out / "updates.json").read_bytes() + b" ")
    result = tool("refresh", "--sign-key", key, out)
    assert result.returncode == 2 and "changed after publication" in result.stderr, result.stderr
    assert load(out, "snapshot.json") == load(signed_release, "snapshot.json")

    for name in ("snapshot.json", "snapshot.json.sig"):
        (out / name).unlink()
    result = tool("refresh", "--sign-key", key, out)
    assert result.returncode == 2 and "snapshot.json is missing" in result.stderr, result.stderr


def snapshot_changed(**fields):
    def apply(out, keys):
        document = load(out, "snapshot.json")
        document.update(fields)
        save(out, "snapshot.json", document)
        resign(out, "snapshot.json", keys["release"][0])
    return apply


def remove_snapshot(out, keys):
    (out / "snapshot.json").unlink()


def other_updates_json(out, keys):
    """updates.json published anew without a new snapshot."""
    updates = load(out, "updates.json")
    updates[0]["update"]["patchnotes"] = "Written again."
    save(out, "updates.json", updates)
    resign(out, "updates.json", keys["release"][0])


SNAPSHOT_BROKEN = [
    ("missing", remove_snapshot, "snapshot.json:", "cannot read"),
    ("expired", snapshot_changed(expires="2026-01-01T00:00:00Z"), "snapshot.json:",
     "expired at 2026-01-01T00:00:00Z (it is now 20"),
    ("unreadable", snapshot_changed(sequence=0), "snapshot.json:", "sequence is 0"),
    ("another-key", lambda o, k: resign(o, "snapshot.json", k["other"][0]), "snapshot.json: signature:",
     "not valid"),
    ("mismatch", other_updates_json, "updates.json:", "but snapshot.json gives"),
]


@tool_only
@pytest.mark.parametrize("name, breaks, prefix, text", SNAPSHOT_BROKEN, ids=[c[0] for c in SNAPSHOT_BROKEN])
def test_check_reports_a_snapshot_a_signed_launcher_refuses(tmp_path, keys, signed_release, name, breaks,
                                                           prefix, text):
    out = Path(shutil.copytree(signed_release, tmp_path / "server"))
    breaks(out, keys)
    assert_one_problem(tool("check", "--public-key", keys["release"][1], out), prefix, text)
    # A launcher without release keys reads no snapshot.
    assert tool("check", out).returncode == 0


@tool_only
def test_check_warns_about_a_snapshot_that_expires_soon(tmp_path, keys, signed_release):
    out = Path(shutil.copytree(signed_release, tmp_path / "server"))
    result = tool("refresh", "--sign-key", keys["release"][0], "--expiry-days", "3", out)
    assert result.returncode == 0, result.stderr
    result = tool("check", "--public-key", keys["release"][1], out)
    assert result.returncode == 0, result.stdout
    assert "snapshot.json: expires at" in result.stderr and "run release.py refresh" in result.stderr
    assert "snapshot 2 matches" in result.stdout
