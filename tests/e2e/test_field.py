"""Game folders as players have them: standard streams closed or gone, a
state file that is a link or belongs to someone else, a folder that takes no
new names, and an update server that goes silent in the middle of a body."""

import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from servers import GoSilent, Redirect, SilentTcp
from support import (Entry, assert_tree, blob, client_entry, install_client, installed_tree,
                     launcher_command, launcher_path, run_launcher, state_file_bytes, text_blob,
                     under_wine, update_entry, wait_client_ran, write_state)

SKIP = ["game.json", "bin/client/client-ran.txt"]

posix_only = pytest.mark.skipif(under_wine(), reason="the POSIX side's own behaviour")

NOBODY = 65534


def make_release(release, update_folder=""):
    """A complete client 1.0 and one update to 1.1, whose archive lies under
    `update_folder` (a folder name with its "/", or nothing)."""
    base = release.archive("game-1.0.zip", [
        client_entry(),
        Entry("data/readme.txt", text_blob(20, 30_000)),
        Entry("data/world.bin", blob(21, 150_000)),
    ])
    update = release.archive(update_folder + "update-1.1.zip", [
        Entry("data/world.bin", blob(22, 200_000)),
        Entry("data/new.txt", text_blob(23, 5_000)),
    ])
    release.latest("1.0", base)
    release.updates([update_entry("1.0", "1.1", update)])
    return base, update


def install_1_0(game, base):
    """The folder as the release's 1.0 leaves it, and its state file."""
    for entry in base.entries:
        path = game / entry.name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(entry.data)
    install_client(game)
    write_state(game, state_file_bytes("1.0"))


def run_with_stderr(game, stderr_setup: str, timeout: float = 60) -> tuple[int, bytes]:
    """Runs the launcher with its standard error set up by a shell redirection
    (for example "2>&-"); returns the exit status and standard output."""
    cmd, env = launcher_command()
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(["sh", "-c", f'exec "$@" {stderr_setup}', "sh", *cmd], cwd=game,
                                env=env, stdin=subprocess.DEVNULL, stdout=out,
                                start_new_session=True)
        status = proc.wait(timeout=timeout)
        out.seek(0)
        return status, out.read()


# ---------------------------------------------------------------------------
# Standard streams
# ---------------------------------------------------------------------------


@posix_only
def test_closed_standard_error_installs_exact_files(game, release, nginx):
    base, update = make_release(release)

    status, stdout = run_with_stderr(game, "2>&-")

    assert status == 0
    assert stdout == b""
    # Nothing the launcher wrote for the player ended up in its files.
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")
    assert_tree(game, installed_tree(base, update), skip=SKIP)
    wait_client_ran(game)


def test_standard_error_whose_reader_has_gone(game, release, nginx):
    base, update = make_release(release)
    install_1_0(game, base)
    reader, writer = os.pipe()
    os.close(reader)
    cmd, env = launcher_command()
    try:
        # The launcher gets SIGPIPE at its default, as from a shell.
        proc = subprocess.Popen(cmd, cwd=game, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=writer, start_new_session=True,
                                restore_signals=True)
    finally:
        os.close(writer)
    status = proc.wait(timeout=60)

    assert status == 0
    wait_client_ran(game)
    # Whatever the display's failed writes cost the update, the state file
    # names a version that the folder really holds.
    state = (game / "game.json").read_bytes()
    assert state in (state_file_bytes("1.0"), state_file_bytes("1.1"))
    if state == state_file_bytes("1.1"):
        assert_tree(game, installed_tree(base, update), skip=SKIP)


# ---------------------------------------------------------------------------
# The state file
# ---------------------------------------------------------------------------


@posix_only
@pytest.mark.parametrize("as_link", [False, True], ids=["owned by another user", "link"])
def test_update_keeps_owner_mode_and_link_of_the_state_file(game, tmp_path, release, nginx,
                                                             as_link):
    if os.geteuid() != 0:
        pytest.skip("only root can give the state file to another user")
    base, update = make_release(release)
    install_1_0(game, base)
    state = game / "game.json"
    if as_link:
        # The player keeps the state file elsewhere and links it in.
        target = tmp_path / "profile" / "game.json"
        target.parent.mkdir()
        state.rename(target)
        state.symlink_to("../profile/game.json")
    else:
        target = state
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o640)

    run = run_launcher(game).expect(0)

    assert not run.errors(), run.dump()
    assert target.read_bytes() == state_file_bytes("1.1")
    info = target.stat()
    assert (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (NOBODY, NOBODY, 0o640)
    if as_link:
        assert state.is_symlink() and os.readlink(state) == "../profile/game.json"
        assert sorted(p.name for p in target.parent.iterdir()) == ["game.json"]
    assert_tree(game, installed_tree(base, update), skip=SKIP)


@posix_only
def test_folder_that_takes_no_new_names_still_records_the_version(game, release, nginx):
    # The archive is downloaded into a folder of its own, which does take new
    # names: only the state file's folder refuses them.
    base, update = make_release(release, update_folder="downloads/")
    install_1_0(game, base)
    (game / "downloads").mkdir()
    lock = subprocess.run(["chattr", "+i", str(game)], capture_output=True, text=True) \
        if shutil.which("chattr") else None
    if lock is None or lock.returncode != 0:
        pytest.skip("cannot make the folder immutable here: "
                    + ("no chattr" if lock is None else lock.stderr.strip()))
    try:
        run = run_launcher(game).expect(0)
        with pytest.raises(OSError):
            (game / "probe").touch()  # the folder still refuses new names
    finally:
        subprocess.run(["chattr", "-i", str(game)], check=True)

    assert not run.errors(), run.dump()
    assert run.one("Update downloaded and extracted.").attrs(
        "Update downloaded and extracted.") == {"version": "1.1"}
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")
    assert_tree(game, installed_tree(base, update), skip=SKIP)
    wait_client_ran(game)


# ---------------------------------------------------------------------------
# A server that goes silent
# ---------------------------------------------------------------------------


def built_limit(name: str) -> int:
    """A limit, in seconds, that the launcher under test was built with (its
    build folder's CMake cache). The test is skipped unless it is short."""
    cache = Path(launcher_path()).parent / "CMakeCache.txt"
    m = re.search(rf"^{name}:\w+=(\d+)$", cache.read_text(), re.M) if cache.is_file() else None
    limit = int(m.group(1)) if m else 30
    if limit > 10:
        pytest.skip(f"built with {name} at {limit} s; the test build sets it short")
    return limit


def test_silent_server_ends_the_download_and_the_next_run_resumes(game, release, servers):
    limit = built_limit("LAUNCHER_STALL_SECONDS")
    base, update = make_release(release)
    install_1_0(game, base)
    sent = 70_000
    fault = servers.fault(release.root)
    fault.route("/" + update.name, GoSilent(update.data, sent))

    started = time.monotonic()
    first = run_launcher(game, timeout=limit + 40).expect(0)
    took = time.monotonic() - started

    # A copy failure: the bytes received stay, the chain ends, the client starts.
    i = first.index("Error copying file:", "ERROR")
    assert first.lines[i].after_display.startswith("downloading game")
    # libcurl's words, and WinHTTP's.
    assert re.search(r"too slow|timed out", first.lines[i].attrs("Error copying file:")["file"])
    assert first.lines[i + 1].has("Finished update loop.", "INFO")
    assert not first.find("Update downloaded and extracted.")
    assert limit <= took < limit + 20, f"the run took {took:.1f} s with a limit of {limit} s"
    assert (game / update.name).read_bytes() == update.data[:sent]
    assert (game / "game.json").read_bytes() == state_file_bytes("1.0")
    wait_client_ran(game)

    nginx = servers.nginx(release.root)
    second = run_launcher(game).expect(0)

    assert [(r.range, r.status) for r in nginx.requests() if r.path == "/" + update.name] == [
        (f"bytes={sent}-", 206)]
    assert second.one("File downloaded:").attrs("File downloaded:") == {
        "written": str(len(update.data) - sent)}
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")
    assert_tree(game, installed_tree(base, update), skip=SKIP)


def test_handshake_that_never_comes_ends_the_download(game, release, servers):
    limit = built_limit("LAUNCHER_CONNECT_SECONDS")
    base, update = make_release(release)
    install_1_0(game, base)
    fault = servers.fault(release.root)
    silent = SilentTcp().start()
    try:
        fault.route("/" + update.name, Redirect(f"https://127.0.0.1:{silent.port}/{update.name}"))
        started = time.monotonic()
        run = run_launcher(game, timeout=limit + 40).expect(0)
        took = time.monotonic() - started
    finally:
        silent.stop()

    assert silent.connections >= 1
    line = run.one("Error performing request/download:", "ERROR")
    if not under_wine():
        # Wine's WinHTTP reports a handshake cut short as a secure channel error.
        assert re.search(r"[Tt]imeout", line.attrs("Error performing request/download:")["request"])
    # The connect limit ended it, not the shorter stall limit.
    assert limit <= took < limit + 20, f"the run took {took:.1f} s with a limit of {limit} s"
    assert (game / "game.json").read_bytes() == state_file_bytes("1.0")
    wait_client_ran(game)
