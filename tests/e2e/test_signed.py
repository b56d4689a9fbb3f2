"""A launcher built with release keys: it takes a manifest only when the
manifest's .sig holds a signature of its exact bytes by one of the keys, and an
archive only when its SHA-256 matches the manifest's "sha256" as well as its MD5.

The signed launcher comes from SIGNED_LAUNCHER (built with
LAUNCHER_TEST_RELEASE_PUBLIC_KEY); RELEASE_SIGN_KEYS lists, separated by ":",
the private keys whose public halves it was built with. scripts/test makes both.
"""

import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

from support import (ANY, NONEMPTY, Entry, assert_tree, blob, client_entry, expect_lines,
                     folder_files, full_install_lines, install_client, installed_tree,
                     run_launcher, state_file_bytes, text_blob, update_entry, wait_client_ran,
                     write_state)
from test_startup import launch_lines

SKIP = ["game.json", "bin/client/client-ran.txt"]
NOT_VALID = "the signature is not valid for any release key"


def sign_keys() -> list[Path]:
    return [Path(p) for p in os.environ.get("RELEASE_SIGN_KEYS", "").split(":") if p]


@pytest.fixture
def signed_launcher(monkeypatch):
    path = os.environ.get("SIGNED_LAUNCHER")
    if not path or not sign_keys():
        pytest.skip("no signed launcher: set SIGNED_LAUNCHER and RELEASE_SIGN_KEYS")
    monkeypatch.setenv("LAUNCHER", path)
    return path


@pytest.fixture(scope="module")
def other_key(tmp_path_factory) -> Path:
    """A P-256 key the launcher was not built with."""
    path = tmp_path_factory.mktemp("other-key") / "other.pem"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                    str(path)], check=True, capture_output=True)
    return path


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def sign(release, name: str, key: Path) -> None:
    """What the publisher runs: DER ECDSA over SHA-256 of the file's bytes."""
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key), "-out",
                    str(release.root / (name + ".sig")), str(release.root / name)],
                   check=True, capture_output=True)


def publish(release, name: str, document, key: Path) -> bytes:
    body = json.dumps(document, indent=2).encode()
    release.put(name, body)
    sign(release, name, key)
    return body


def make_signed_release(release, latest_sha=None, update_sha=None):
    """A client 1.0 and two updates, 1.0 to 1.1 to 1.2, each manifest signed
    by a different one of the launcher's keys (any of them may sign)."""
    keys = sign_keys()
    base = release.archive("game-1.0.zip", [client_entry(), Entry("data/world.bin", blob(21, 90_000))])
    u1 = release.archive("update-1.1.zip", [Entry("data/readme.txt", text_blob(22, 4_000))])
    u2 = release.archive("update-1.2.zip", [Entry("data/world.bin", blob(23, 70_000))])
    latest = {"version": "1.0", "file": base.name, "checksum": base.md5, "server": "",
              "sha256": sha256(base.data) if latest_sha is None else latest_sha}
    entries = [update_entry("1.0", "1.1", u1, patchnotes="first"),
               update_entry("1.1", "1.2", u2, patchnotes="second")]
    for entry, archive in zip(entries, (u1, u2)):
        entry["update"]["sha256"] = sha256(archive.data) if update_sha is None else update_sha
    publish(release, "latest.json", latest, keys[0])
    publish(release, "updates.json", entries, keys[-1])
    return base, u1, u2, entries


def requested(nginx) -> list[str]:
    return [r.path for r in nginx.requests()]


def test_signed_release_installs_and_updates(signed_launcher, game, release, nginx):
    base, u1, u2, entries = make_signed_release(release)

    run = run_launcher(game).expect(0)

    # The same lines as an unsigned launcher's: the logged records show no SHA-256.
    expect_lines(run, full_install_lines(base, "1.0", entries, [u1, u2]) +
                 launch_lines(game, failed=False))
    # A release without a snapshot is taken as it always was, by a folder
    # that never accepted one.
    assert requested(nginx) == ["/snapshot.json", "/latest.json", "/latest.json.sig", "/game-1.0.zip",
                                "/updates.json", "/updates.json.sig", "/update-1.1.zip", "/update-1.2.zip"]
    assert not (game / "launcher.sequence").exists()
    assert_tree(game, installed_tree(base, u1, u2), skip=SKIP)
    assert (game / "game.json").read_bytes() == state_file_bytes("1.2")
    wait_client_ran(game)


def change_one_byte(release, name: str, other_key: Path) -> str:
    """The last digit of the first checksum, changed after signing."""
    path = release.root / name
    body = path.read_bytes()
    at = body.index(b'"checksum": "') + len(b'"checksum": "') + 31
    path.write_bytes(body[:at] + (b"0" if body[at:at + 1] != b"0" else b"1") + body[at + 1:])
    return NOT_VALID


def sign_with_another_key(release, name: str, other_key: Path) -> str:
    sign(release, name, other_key)
    return NOT_VALID


def remove_signature(release, name: str, other_key: Path) -> str:
    (release.root / (name + ".sig")).unlink()
    return f"no signature: the server answered {name}.sig with status 404"


# Each breaks a manifest's signature one way and gives the error the launcher reports.
BREAKS = {"tampered": change_one_byte, "another key": sign_with_another_key,
          "missing .sig": remove_signature}


@pytest.mark.parametrize("how", list(BREAKS))
def test_latest_json_with_a_bad_signature_is_refused(signed_launcher, game, release, nginx,
                                                     other_key, how):
    make_signed_release(release)
    error = BREAKS[how](release, "latest.json", other_key)

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": NONEMPTY}),
        ("ERROR", "Error verifying latest.json signature:", {"signature": error}),
        ("ERROR", "Error fetching latest version:", {"version": error}),
        ("ERROR", "Error opening file:", {"file": NONEMPTY}),
        ("ERROR", "Error downloading file:", {"file": NONEMPTY}),
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=True),
    ])
    # No archive was asked for; updates.json is read on every run.
    assert requested(nginx) == ["/snapshot.json", "/latest.json", "/latest.json.sig", "/updates.json",
                                "/updates.json.sig"]
    assert folder_files(game) == {}


@pytest.mark.parametrize("how", list(BREAKS))
def test_updates_json_with_a_bad_signature_is_refused(signed_launcher, game, release, nginx,
                                                      other_key, how):
    make_signed_release(release)
    error = BREAKS[how](release, "updates.json", other_key)
    state = write_state(game, state_file_bytes("1.0")).read_bytes()
    install_client(game)

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("ERROR", "Error verifying updates.json signature:", {"signature": error}),
        ("ERROR", "Error fetching updates:", {"updates": error}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=False),
    ])
    assert requested(nginx) == ["/snapshot.json", "/updates.json", "/updates.json.sig"]
    assert (game / "game.json").read_bytes() == state
    wait_client_ran(game)


WRONG_SHA = "0" * 64


@pytest.mark.parametrize("given", [WRONG_SHA, None, ""], ids=["wrong", "missing", "empty"])
def test_base_archive_with_a_wrong_or_missing_sha256_is_not_extracted(signed_launcher, game,
                                                                       release, nginx, given):
    base, *_ = make_signed_release(release, latest_sha=given or "")
    if given is None:
        document = json.loads((release.root / "latest.json").read_text())
        del document["sha256"]
        publish(release, "latest.json", document, sign_keys()[0])

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": NONEMPTY}),
        ("INFO", "Latest version information fetched:", {"version": ANY}),
        ("INFO", "File downloaded:", {"written": str(len(base.data))}),
        ("ERROR", "Checksum mismatch:", {"expected": given or "", "got": sha256(base.data)}),
        ("ERROR", "Please delete ZIP-file to try download again."),
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=True),
    ])
    # The archive stays for the player to delete; nothing came out of it.
    assert folder_files(game) == {base.name: base.data}


def test_update_with_a_wrong_sha256_is_not_extracted(signed_launcher, game, release, nginx):
    _, u1, _, _ = make_signed_release(release, update_sha=WRONG_SHA)
    state = write_state(game, state_file_bytes("1.0")).read_bytes()
    install_client(game)
    before = folder_files(game, skip=SKIP)

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(u1.data))}),
        ("ERROR", "Checksum mismatch:", {"expected": WRONG_SHA, "got": sha256(u1.data)}),
        ("ERROR", "Please delete ZIP-file to try download again."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=False),
    ])
    assert requested(nginx) == ["/snapshot.json", "/updates.json", "/updates.json.sig", "/update-1.1.zip"]
    assert (game / "game.json").read_bytes() == state
    assert folder_files(game, skip=SKIP) == {**before, u1.name: u1.data}


def test_an_unsigned_launcher_asks_for_no_signature_and_ignores_sha256(game, release, nginx,
                                                                        other_key):
    # Signatures by a key no launcher knows, and "sha256" values that are wrong
    # or of the wrong type: none of it counts without release keys.
    base = release.archive("game-1.0.zip", [client_entry()])
    u1 = release.archive("update-1.1.zip", [Entry("data/readme.txt", b"1.1")])
    latest = {"version": "1.0", "file": base.name, "checksum": base.md5, "server": "", "sha256": 64}
    entry = update_entry("1.0", "1.1", u1)
    entry["update"]["sha256"] = WRONG_SHA
    publish(release, "latest.json", latest, other_key)
    publish(release, "updates.json", [entry], other_key)

    run = run_launcher(game).expect(0)

    assert run.errors() == [run.one("Error fetching gameInfo:")]
    run.one("Update downloaded and extracted.")
    assert requested(nginx) == ["/latest.json", "/game-1.0.zip", "/updates.json", "/update-1.1.zip"]
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")
    wait_client_ran(game)


def make_signed_release_with_lists(release):
    """Client 1.0 and an update to 1.1, signed, each record naming its
    version's list of files."""
    from test_repair import file_list  # the list as a publisher writes it

    keys = sign_keys()
    base = release.archive("game-1.0.zip", [client_entry(), Entry("data/world.bin", blob(21, 300_000)),
                                            Entry("data/other.bin", blob(24, 300_000))])
    u1 = release.archive("update-1.1.zip", [Entry("data/readme.txt", text_blob(22, 4_000)),
                                            Entry("data/more.bin", blob(25, 20_000)),
                                            Entry("data/most.bin", blob(26, 100_000))])
    lists = {}
    for version, name, archives in (("1.0", "files-1.0.json", (base,)), ("1.1", "files-1.1.json", (base, u1))):
        body = file_list(version, *archives)
        release.put(name, body)
        lists[version] = {"files": name, "files_sha256": sha256(body)}
    latest = {"version": "1.0", "file": base.name, "checksum": base.md5, "server": "",
              "sha256": sha256(base.data), **lists["1.0"]}
    entries = [update_entry("1.0", "1.1", u1)]
    entries[0]["update"].update({"sha256": sha256(u1.data), **lists["1.1"]})
    publish(release, "latest.json", latest, keys[0])
    publish(release, "updates.json", entries, keys[-1])
    return base, u1, entries


def test_signed_release_with_lists_installs_updates_and_repairs(signed_launcher, game, release, nginx):
    base, u1, entries = make_signed_release_with_lists(release)

    run = run_launcher(game).expect(0)

    # The logged records show neither the SHA-256 nor the lists.
    expect_lines(run, full_install_lines(base, "1.0", entries, [u1]) + [
        ("INFO", "File list fetched:", {"version": "1.1", "files": "6"}),
        ("INFO", "Game files checked:", {"files": "6", "repair": "0"}),
        *launch_lines(game, failed=False)])
    assert (game / "launcher.files.json").read_bytes() == (release.root / "files-1.1.json").read_bytes()
    wait_client_ran(game)
    (game / "data/world.bin").unlink()
    (game / "data/more.bin").write_bytes(b"damaged")
    before = len(nginx.requests())

    again = run_launcher(game).expect(0)

    assert again.errors() == [], again.dump()
    assert [line.attrs("Repaired file:")["path"] for line in again.find("Repaired file:")] == [
        "data/world.bin", "data/more.bin"]
    seen = nginx.requests()[before:]
    assert [r.path for r in seen[:3]] == ["/snapshot.json", "/updates.json", "/updates.json.sig"]
    assert all(r.range and r.status == 206 for r in seen[3:]), seen
    assert_tree(game, installed_tree(base, u1), skip=SKIP)


def test_a_list_changed_after_signing_is_refused(signed_launcher, game, release, nginx):
    base, u1, entries = make_signed_release_with_lists(release)
    listed = json.loads((release.root / "files-1.1.json").read_text())
    listed["files"][0]["sha256"] = "0" * 64
    release.put("files-1.1.json", json.dumps(listed))

    run = run_launcher(game).expect(0)

    error = run.one("Error fetching file list:", "ERROR").attrs("Error fetching file list:")["files"]
    assert "files-1.1.json" in error and "SHA-256" in error, error
    assert run.find("Game files checked:") == [] and not (game / "launcher.files.json").exists()
    assert_tree(game, installed_tree(base, u1), skip=SKIP)
