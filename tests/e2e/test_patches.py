"""Update steps through their patch archives: each changed file patched from
the version the folder holds, what the player changed fetched whole, and the
update archive wherever the patch archive cannot serve."""

import hashlib
import json

import pytest

from patching import patch_archive
from support import (Entry, assert_tree, blob, client_entry, installed_tree, run_launcher, text_blob, under_wine,
                     update_entry)
from test_repair import file_list, publish_list
from test_signed import publish, sign_keys, signed_launcher  # noqa: F401 (a fixture)

SKIP = ["game.json", "bin/client/client-ran.txt"]
KEPT = "launcher.files.json"
PATCHES = "update-1.1.patches"


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def edited(data: bytes, seed: int) -> bytes:
    """A new version of a file, as a rebuild makes it: bytes changed here and
    there, a run inserted and one dropped."""
    out = bytearray(data)
    for at in range(seed * 97, len(out), 5003):
        out[at] ^= 0x5A
    middle = len(out) // 2
    return bytes(out[:middle]) + blob(seed, 3_000) + bytes(out[middle + 2_000:])


def make_release(release, sign_key=None, patch_checksum=None):
    """Client 1.0, installed, and an update to 1.1 that changes four files and
    adds one, with its patch archive; both versions list their files."""
    base = release.archive("game-1.0.zip", [
        client_entry(),
        Entry("data/a.pak", blob(1, 300_000)),
        Entry("data/b.pak", blob(2, 300_000)),
        Entry("data/c.pak", blob(3, 300_000)),
        Entry("data/readme.txt", text_blob(4, 40_000)),
        Entry("data/same.pak", blob(5, 50_000)),
    ])
    old = installed_tree(base)
    changed = {name: edited(old[name], n + 1) for n, name in
               enumerate(["data/a.pak", "data/b.pak", "data/c.pak", "data/readme.txt"])}
    update = release.archive("update-1.1.zip", [Entry(name, data) for name, data in changed.items()] +
                             [Entry("maps/new.bin", blob(9, 40_000))])
    new = installed_tree(base, update)
    patches, patched = patch_archive(old, new)
    assert patched == sorted(changed)  # every changed file patches well
    entry = publish_release(release, base, update, patches, sign_key, patch_checksum)
    return base, update, entry, new


def publish_release(release, base, update, patches, sign_key=None, patch_checksum=None):
    """Publishes 1.0 with its list and the patch archive; returns the update
    record to 1.1, with both lists and the patch archive's keys, for
    publish_update."""
    release.put(PATCHES, patches)
    lists = {"1.0": publish_list(release, "files-1.0.json", file_list("1.0", base)),
             "1.1": publish_list(release, "files-1.1.json", file_list("1.1", base, update))}
    latest = {"version": "1.0", "file": base.name, "checksum": base.md5, "server": "", **lists["1.0"]}
    entry = update_entry("1.0", "1.1", update)
    entry["update"].update({**lists["1.1"], "patch_file": PATCHES, "patch_size": len(patches),
                            "patch_checksum": patch_checksum or hashlib.md5(patches).hexdigest(),
                            "patch_sha256": sha256(patches)})
    if sign_key:
        latest["sha256"] = sha256(base.data)
        entry["update"]["sha256"] = sha256(update.data)
        publish(release, "latest.json", latest, sign_key)
        publish(release, "updates.json", [], sign_key)
    else:
        release.put("latest.json", json.dumps(latest))
        release.put("updates.json", "[]")
    return entry


def publish_update(release, entry, sign_key=None):
    if sign_key:
        publish(release, "updates.json", [entry], sign_key)
    else:
        release.put("updates.json", json.dumps([entry]))


def install_then_publish(game, release, sign_key=None, **kwargs):
    """Installs 1.0 with its list, then publishes the update."""
    base, update, entry, new = make_release(release, sign_key, **kwargs)
    run_launcher(game).expect(0)
    assert (game / KEPT).read_bytes() == (release.root / "files-1.0.json").read_bytes()
    publish_update(release, entry, sign_key)
    return base, update, entry, new


def archive_requests(nginx, before):
    return [r.path for r in nginx.requests()[before:] if r.path.endswith((".zip", ".patches"))]


def patched_line(run):
    lines = run.find("Update patched:")
    assert len(lines) == 1, run.dump()
    return lines[0].attrs("Update patched:")


def test_a_step_goes_through_its_patch_archive(game, release, nginx):
    base, update, entry, new = install_then_publish(game, release)
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    assert patched_line(run) == {"version": "1.1", "patched": "4", "whole": "1"}
    assert archive_requests(nginx, before) == ["/" + PATCHES]
    assert_tree(game, new, skip=SKIP)
    assert (game / KEPT).read_bytes() == (release.root / "files-1.1.json").read_bytes()
    assert json.loads((game / "game.json").read_text())["version"] == "1.1"
    assert not (game / PATCHES).exists()
    assert not list(game.rglob("*.patch"))


def test_a_file_the_player_changed_is_fetched_whole_and_the_rest_patched(game, release, nginx):
    base, update, entry, new = install_then_publish(game, release)
    (game / "data/b.pak").write_bytes(b"a mod" + (game / "data/b.pak").read_bytes()[5:])
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    assert patched_line(run) == {"version": "1.1", "patched": "3", "whole": "2"}
    assert [line.attrs("Repaired file:")["path"] for line in run.find("Repaired file:")] == ["data/b.pak"]
    seen = nginx.requests()[before:]
    assert [r.path for r in seen if r.path.endswith((".zip", ".patches")) and not r.range] == ["/" + PATCHES]
    # Only the changed file's entry, by ranges, from the update archive.
    ranged = [r for r in seen if r.path == "/update-1.1.zip"]
    assert ranged and all(r.range and r.status == 206 for r in ranged), seen
    assert_tree(game, new, skip=SKIP)


def test_a_run_cut_while_patching_is_finished_by_the_next(game, release, nginx):
    base, update, entry, new = install_then_publish(game, release)
    # What a run cut off after its first file leaves: the patch archive
    # downloaded whole, one file in its new version, the others old, and the
    # file it was writing beside its target.
    (game / PATCHES).write_bytes((release.root / PATCHES).read_bytes())
    (game / "data/a.pak").write_bytes(new["data/a.pak"])
    (game / "data/b.pak.patch").write_bytes(new["data/b.pak"][:1000])
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    # a.pak is not patched again, and the archive is not fetched again.
    assert patched_line(run) == {"version": "1.1", "patched": "3", "whole": "1"}
    assert archive_requests(nginx, before) == []
    assert_tree(game, new, skip=SKIP)
    assert not list(game.rglob("*.patch"))


def test_a_patch_archive_with_the_wrong_digest_is_not_opened(game, release, nginx):
    base, update, entry, new = install_then_publish(game, release, patch_checksum="0" * 32)
    # Bytes no patch reader takes: had they been opened, the step would fail.
    release.put(PATCHES, b"not a patch archive".ljust(len((release.root / PATCHES).read_bytes()), b"!"))
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert run.find("Checksum mismatch:"), run.dump()
    assert not run.find("Error opening patch archive:"), run.dump()
    assert not run.find("Update patched:")
    assert run.find("Update downloaded and extracted.")
    assert archive_requests(nginx, before) == ["/" + PATCHES, "/update-1.1.zip"]
    assert_tree(game, new, skip=SKIP)
    assert not (game / PATCHES).exists()


def test_a_folder_with_most_patched_files_changed_takes_the_update_archive(game, release, nginx):
    base, update, entry, new = install_then_publish(game, release)
    for name in ("data/a.pak", "data/b.pak", "data/c.pak"):
        (game / name).write_bytes(b"mod")
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    assert not run.find("Update patched:")
    assert archive_requests(nginx, before) == ["/update-1.1.zip"]
    assert_tree(game, new, skip=SKIP)


def test_a_signed_release_with_patches(signed_launcher, game, release, nginx):  # noqa: F811
    key = sign_keys()[0]
    base, update, entry, new = install_then_publish(game, release, sign_key=key)
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert run.errors() == [], run.dump()
    assert patched_line(run) == {"version": "1.1", "patched": "4", "whole": "1"}
    assert archive_requests(nginx, before) == ["/" + PATCHES]
    assert_tree(game, new, skip=SKIP)


def test_a_signed_launcher_takes_no_patch_archive_whose_sha256_differs(signed_launcher, game,  # noqa: F811
                                                                        release, nginx):
    key = sign_keys()[0]
    base, update, entry, new = make_release(release, key)
    run_launcher(game).expect(0)
    entry["update"]["patch_sha256"] = "0" * 64
    publish_update(release, entry, key)
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert not run.find("Update patched:"), run.dump()
    assert archive_requests(nginx, before) == ["/" + PATCHES, "/update-1.1.zip"]
    assert_tree(game, new, skip=SKIP)


@pytest.mark.skipif(under_wine(), reason="Windows files have no permission bits")
def test_a_file_made_executable_alone_takes_its_mode_from_the_patch_archive(game, release, nginx):
    """A step that changes one file's content and only the mode of another:
    the patched folder has the new mode, as the update archive would give it,
    and a copy of such a file that the player changed is not patched."""
    base = release.archive("game-1.0.zip", [client_entry(), Entry("bin/tool.sh", b"#!/bin/sh\necho tool\n"),
                                            Entry("bin/other.sh", b"#!/bin/sh\necho other\n"),
                                            Entry("data/a.pak", blob(1, 200_000))])
    old = installed_tree(base)
    update = release.archive("update-1.1.zip", [
        Entry("bin/tool.sh", old["bin/tool.sh"], executable=True),
        Entry("bin/other.sh", old["bin/other.sh"], executable=True),
        Entry("data/a.pak", edited(old["data/a.pak"], 1))])
    new = installed_tree(base, update)
    patches, patched = patch_archive(old, new, made_executable=("bin/other.sh", "bin/tool.sh"))
    assert "bin/tool.sh" in patched
    entry = publish_release(release, base, update, patches)
    run_launcher(game).expect(0)
    assert not (game / "bin/tool.sh").stat().st_mode & 0o111
    (game / "bin/other.sh").write_bytes(b"#!/bin/sh\necho my own\n")
    publish_update(release, entry)
    before = len(nginx.requests())

    run = run_launcher(game).expect(0)

    assert "/" + PATCHES in archive_requests(nginx, before), run.dump()
    assert json.loads((game / "game.json").read_text())["version"] == "1.1"
    assert (game / "bin/tool.sh").read_bytes() == new["bin/tool.sh"]
    assert (game / "bin/tool.sh").stat().st_mode & 0o111, run.dump()
    assert (game / "data/a.pak").read_bytes() == new["data/a.pak"]
    assert patched_line(run) == {"version": "1.1", "patched": "2", "whole": "0"}
    # The player's copy is left to the check of the list, which puts the
    # listed file back whole, in its new mode.
    assert [line.attrs("Repaired file:")["path"] for line in run.find("Repaired file:")] == ["bin/other.sh"]
    assert (game / "bin/other.sh").read_bytes() == new["bin/other.sh"]
    assert (game / "bin/other.sh").stat().st_mode & 0o111
