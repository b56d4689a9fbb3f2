"""One launcher per game folder: a second one started while the first works
leaves the folder to it."""

import contextlib
import datetime
import subprocess
import tempfile
import time

from servers import paths
from support import (ANY, Entry, Run, blob, expect_lines, install_client, kill_group, launcher_command,
                     native_path, run_launcher, start_launcher, state_file_bytes, under_wine, update_entry,
                     wait_client_ran, write_state)

ANOTHER = "Another launcher is already running in this folder; this one stops."


def run_together(game, count, meanwhile=lambda: None):
    """Starts `count` launchers on the folder at once, calls `meanwhile`, and
    runs them to their end."""
    with contextlib.ExitStack() as stack:
        files = [(stack.enter_context(tempfile.TemporaryFile()), stack.enter_context(tempfile.TemporaryFile()))
                 for _ in range(count)]
        started = datetime.datetime.now()
        procs = [start_launcher(game, out, err) for out, err in files]
        try:
            meanwhile()
            statuses = [proc.wait(timeout=90) for proc in procs]
        finally:
            for proc in procs:
                if proc.poll() is None:
                    kill_group(proc)
        ended = datetime.datetime.now()
        runs = []
        for (out, err), status in zip(files, statuses):
            out.seek(0)
            err.seek(0)
            runs.append(Run(game, status, out.read(), err.read().decode("utf-8", "backslashreplace"), started, ended))
    return runs


def slow_update(game, release, servers):
    """An update from 1.0 whose archive comes slowly enough that a launcher is
    still downloading it some seconds after it started."""
    update = release.archive("update-1.1.zip", [Entry("data/pack.bin", blob(11, 1_200_000))])
    release.updates([update_entry("1.0", "1.1", update)])
    write_state(game, {"version": "1.0", "keep_downloads": True})
    install_client(game)
    return update, servers.nginx(release.root, limit_rate="200k")


def worked_lines(game, update, lock_file_removed=False):
    """The lines of the launcher that did the update; one whose lock file was
    removed under it takes the lock again before it checks the folder."""
    return [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(update.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Update downloaded and extracted.", {"version": "1.1"}),
        ("INFO", "keep_downloads is set to true, not removing downloaded file.", {"keep_downloads": "true"}),
        ("INFO", "Finished update loop."),
        *([("INFO", "The launcher's lock file was removed; taking it again.")] if lock_file_removed else []),
        ("INFO", "Finished update loop, launching game."),
        ("INFO", "Launching game:", {"path": native_path(game / "bin" / "client" / "Qv_client.exe")}),
        ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"}),
    ]


def expect_one_update(game, update, nginx):
    """One download of the archive, whole; one version recorded; one start."""
    assert paths(nginx.requests()) == ["/updates.json", "/update-1.1.zip"]
    assert (game / update.name).read_bytes() == update.data
    assert (game / "data" / "pack.bin").read_bytes() == update.entries[0].data
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1", keep_downloads=True)
    wait_client_ran(game)


def test_two_launchers_started_together_leave_the_work_to_one(game, release, servers):
    update, nginx = slow_update(game, release, servers)

    runs = run_together(game, 2)

    for run in runs:
        run.expect(0)
    stopped = [run for run in runs if run.find(ANOTHER)]
    worked = [run for run in runs if not run.find(ANOTHER)]
    assert len(stopped) == 1 and len(worked) == 1, "\n\n".join(run.dump() for run in runs)
    expect_lines(stopped[0], [("INFO", ANOTHER)])
    expect_lines(worked[0], worked_lines(game, update))
    expect_one_update(game, update, nginx)


def remove_lock_file(game):
    """Removes launcher.lock as a player or a cleaning program would: on
    Linux with unlink, under Wine through Windows' own deletion (a removal
    from the Linux side would bypass Windows' sharing rules). True when the
    file went."""
    lock = game / "launcher.lock"
    if under_wine():
        _, env = launcher_command()
        subprocess.run(["wine", "cmd", "/c", "del", "/q", "launcher.lock"], cwd=game, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return not lock.exists()
    lock.unlink()
    return True


def test_a_lock_file_removed_under_a_running_launcher_lets_no_second_one_in(game, release, servers):
    update, nginx = slow_update(game, release, servers)
    archive = game / update.name
    removed = []

    def remove_then_start_another():
        # Once the first is downloading, it holds the lock.
        deadline = time.monotonic() + 30
        while not (archive.exists() and archive.stat().st_size > 0):
            assert time.monotonic() < deadline, "the first launcher did not start its download"
            time.sleep(0.05)
        removed.append(remove_lock_file(game))
        second = run_launcher(game).expect(0)
        expect_lines(second, [("INFO", ANOTHER)])
        # The second was done before the first finished its download.
        assert archive.stat().st_size < len(update.data)

    [first] = run_together(game, 1, remove_then_start_another)

    # Windows refuses the removal of a file held as the lock is; Linux allows
    # it, and the lock on the folder keeps the second launcher out all the same.
    assert removed == [not under_wine()]
    expect_lines(first.expect(0), worked_lines(game, update, lock_file_removed=removed[0]))
    expect_one_update(game, update, nginx)
    if not under_wine():
        assert (game / "launcher.lock").exists()  # taken again at its name
