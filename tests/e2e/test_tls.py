"""What the launcher refuses on its way to the server: certificates that do
not prove the server is the one in the base URL, and redirects that leave
TLS. A refusal fails the fetch like an unreachable server does, before a
single request reaches anyone."""

import datetime as dt

import pytest

from servers import CertificatePair, PlainHttp, Redirect, Tls, paths
from support import (BASE_URL, CLIENT, NONEMPTY, OWN_FILES, Entry, client_entry, expect_lines,
                     lines_without_latest, native_path, render_latest, render_updates,
                     run_launcher, state_file_bytes, under_wine, update_entry, write_state)

NOT_LAUNCHED = ("INFO", "Finished update loop, but not launching game as no_launch is true. Goodbye! <3",
                {"game": "not launched"})


UPDATES_FAILED = [("ERROR", "Error fetching updates.json:", {"json": NONEMPTY}),
                  ("ERROR", "Error fetching updates:", {"updates": NONEMPTY})]


def nothing_to_launch(game):
    """How a first run ends when nothing was installed: the launch fails."""
    return [("INFO", "Finished update loop, launching game."),
            ("INFO", "Launching game:", {"path": native_path(game / CLIENT)}),
            ("ERROR", "Failed to launch game:", {"error": NONEMPTY}),
            ("ERROR", "Error launching game:", {"game": NONEMPTY}),
            ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"})]


def from_updates(game, installed: bool, updates_lines: list[tuple]) -> list[tuple]:
    """The lines of a run from the fetch of updates.json on, when the chain
    has nothing to apply: an installed game here is never started."""
    return [*updates_lines,
            ("INFO", "Starting update loop."),
            ("INFO", "Finished update loop."),
            *([NOT_LAUNCHED] if installed else nothing_to_launch(game))]


def failed_get(reason: str, url: str) -> str:
    """Why a request to `url` failed: the error text names the URL, then
    gives a reason."""
    head = f'Get "{url}": '
    assert reason.startswith(head), f"{reason!r} does not name {url}"
    why = reason[len(head):]
    assert why.strip(), f"{reason!r} gives no reason"
    return why


PASSED_ON = {"latest.json": ("Error fetching latest version:", "version"),
             "updates.json": ("Error fetching updates:", "updates")}


def failed_fetch(run, manifest: str) -> str:
    """Why the fetch of a manifest failed; the startup sequence logs the
    same error once more."""
    message = f"Error fetching {manifest}:"
    reason = run.one(message, "ERROR").attrs(message)["json"]
    passed_on, key = PASSED_ON[manifest]
    assert run.one(passed_on, "ERROR").attrs(passed_on)[key] == reason
    return failed_get(reason, BASE_URL + manifest)


@pytest.fixture
def release_1_1(release):
    """A complete client 1.0 and one update to 1.1."""
    base = release.archive("game.zip", [client_entry()])
    release.latest("1.0", base)
    update = release.archive("update.zip", [Entry("data/new.txt", b"new in 1.1")])
    entries = release.updates([update_entry("1.0", "1.1", update)])
    return base, entries


def contents(folder) -> dict[str, bytes | None]:
    """Every file with its bytes and every folder (None) below `folder`, but
    the launcher's own files."""
    return {p.relative_to(folder).as_posix(): p.read_bytes() if p.is_file() else None
            for p in folder.rglob("*") if p.relative_to(folder).as_posix() not in OWN_FILES}


def prepare(game, installed: bool) -> dict[str, bytes | None]:
    """A first run's empty folder, or an installed 1.0 that is not started;
    gives back what the folder holds."""
    if installed:
        write_state(game, state_file_bytes("1.0", no_launch=True))
    return contents(game)


# ---------------------------------------------------------------------------
# Certificates
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def bad_certificates(tls, tmp_path_factory):
    now = dt.datetime.now(dt.timezone.utc)
    stamp = lambda t: t.strftime("%Y%m%d%H%M%SZ")  # noqa: E731
    stranger = Tls(tmp_path_factory.mktemp("stranger"), ca_name="Stranger test CA").make()
    return {
        # Right name, right dates, but a CA the machine does not trust.
        "untrusted-ca": CertificatePair(stranger.cert, stranger.key),
        # The trusted CA vouches for another name, and for no address.
        "other-host": tls.sign("other-host", "other.invalid", "DNS:other.invalid"),
        # The trusted CA, the right names, but its last day has passed.
        "expired": tls.sign("expired", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1",
                             valid=(stamp(now - dt.timedelta(days=30)),
                                    stamp(now - dt.timedelta(days=1)))),
    }


@pytest.mark.parametrize("installed", [False, True], ids=["first-run", "installed"])
@pytest.mark.parametrize("certificate", ["untrusted-ca", "other-host", "expired"])
def test_server_with_a_bad_certificate_gets_no_request(game, release_1_1, release, servers,
                                                       bad_certificates, certificate, installed):
    before = prepare(game, installed)
    nginx = servers.nginx(release.root, certificate=bad_certificates[certificate])

    run = run_launcher(game).expect(0)

    start = [("INFO", "Game is installed.")] if installed else lines_without_latest()
    expect_lines(run, start + from_updates(game, installed, UPDATES_FAILED))
    for manifest in ["updates.json"] if installed else ["latest.json", "updates.json"]:
        why = failed_fetch(run, manifest)
        # Wine's secure channel words every refusal alike and never says why.
        if not under_wine():
            assert "certificate" in why.lower(), why
    # The handshake failed: nginx answered nothing, not even the manifests.
    assert nginx.requests() == []
    assert contents(game) == before


# ---------------------------------------------------------------------------
# Redirects to plain http
# ---------------------------------------------------------------------------


@pytest.fixture
def plain_http(release):
    server = PlainHttp(release.root).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.mark.parametrize("manifest", ["latest.json", "updates.json"])
def test_manifest_redirected_to_plain_http_is_not_fetched(game, release_1_1, fault, plain_http,
                                                          manifest):
    installed = manifest == "updates.json"
    before = prepare(game, installed)
    fault.route(f"/{manifest}", Redirect(plain_http.url(f"/{manifest}")))
    _base, entries = release_1_1

    run = run_launcher(game).expect(0)

    if installed:
        expected = [("INFO", "Game is installed.")] + from_updates(game, True, UPDATES_FAILED)
    else:
        expected = lines_without_latest() + from_updates(game, False, [
            ("INFO", "Latest updates fetched:", {"version": render_updates(entries)})])
    expect_lines(run, expected)
    why = failed_fetch(run, manifest)
    assert f'refusing the redirect to "{plain_http.url(f"/{manifest}")}"' in why, why
    assert paths(fault.requests()) == ([] if installed else ["/latest.json"]) + ["/updates.json"]
    assert (plain_http.connections, plain_http.requests()) == (0, [])
    assert contents(game) == before


@pytest.mark.parametrize("archive", ["game.zip", "update.zip"])
def test_archive_redirected_to_plain_http_is_not_downloaded(game, release_1_1, fault, plain_http,
                                                            archive):
    installed = archive == "update.zip"
    before = prepare(game, installed)
    fault.route(f"/{archive}", Redirect(plain_http.url(f"/{archive}")))
    base, entries = release_1_1

    run = run_launcher(game).expect(0)

    failed = ("ERROR", "Error performing request/download:", {"request": NONEMPTY})
    if installed:
        expected = [("INFO", "Game is installed."),
                    ("INFO", "Latest updates fetched:", {"version": render_updates(entries)}),
                    ("INFO", "Starting update loop."),
                    failed,
                    ("INFO", "Finished update loop."),
                    NOT_LAUNCHED]
    else:
        expected = [("INFO", "Can't find gameInfo file."),
                    ("INFO", "Can't find gameInfo file."),
                    ("ERROR", "Error fetching gameInfo:", {"gameInfo": NONEMPTY}),
                    ("INFO", "Latest version information fetched:",
                     {"version": render_latest("1.0", "game.zip", base.md5, "")}),
                    failed,
                    ("ERROR", "Error downloading file:", {"file": NONEMPTY}),
                    ("INFO", "Can't find gameInfo file."),
                    *from_updates(game, False, [
                        ("INFO", "Latest updates fetched:", {"version": render_updates(entries)})])]
    expect_lines(run, expected)
    reason = run.one("Error performing request/download:").attrs(
        "Error performing request/download:")["request"]
    why = failed_get(reason, BASE_URL + archive)
    assert f'refusing the redirect to "{plain_http.url(f"/{archive}")}"' in why, why
    if not installed:
        assert run.one("Error downloading file:").attrs("Error downloading file:")["file"] == reason
    assert paths(fault.requests()) == (["/updates.json", "/update.zip"] if installed else
                                       ["/latest.json", "/game.zip", "/updates.json"])
    assert (plain_http.connections, plain_http.requests()) == (0, [])
    # The archive is opened before it is asked for: an empty file stays.
    assert contents(game) == {**before, archive: b""}
