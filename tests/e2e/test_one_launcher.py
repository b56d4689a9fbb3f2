"""One launcher per game folder: a second one started while the first works
leaves the folder to it."""

import contextlib
import datetime
import tempfile

from servers import paths
from support import (ANY, Entry, Run, blob, expect_lines, install_client, kill_group, native_path,
                     start_launcher, state_file_bytes, update_entry, wait_client_ran, write_state)

ANOTHER = "Another launcher is already running in this folder; this one stops."


def run_together(game, count):
    """Starts `count` launchers on the folder at once and runs them to their end."""
    with contextlib.ExitStack() as stack:
        files = [(stack.enter_context(tempfile.TemporaryFile()), stack.enter_context(tempfile.TemporaryFile()))
                 for _ in range(count)]
        started = datetime.datetime.now()
        procs = [start_launcher(game, out, err) for out, err in files]
        try:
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


def test_two_launchers_started_together_leave_the_work_to_one(game, release, servers):
    update = release.archive("update-1.1.zip", [Entry("data/pack.bin", blob(11, 1_200_000))])
    release.updates([update_entry("1.0", "1.1", update)])
    write_state(game, {"version": "1.0", "keep_downloads": True})
    install_client(game)
    # Slowly enough that the first is still at work when the second starts.
    nginx = servers.nginx(release.root, limit_rate="300k")

    runs = run_together(game, 2)

    for run in runs:
        run.expect(0)
    stopped = [run for run in runs if run.find(ANOTHER)]
    worked = [run for run in runs if not run.find(ANOTHER)]
    assert len(stopped) == 1 and len(worked) == 1, "\n\n".join(run.dump() for run in runs)
    expect_lines(stopped[0], [("INFO", ANOTHER)])
    expect_lines(worked[0], [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(update.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Update downloaded and extracted.", {"version": "1.1"}),
        ("INFO", "keep_downloads is set to true, not removing downloaded file.", {"keep_downloads": "true"}),
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, launching game."),
        ("INFO", "Launching game:", {"path": native_path(game / "bin" / "client" / "Qv_client.exe")}),
        ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"}),
    ])
    # One download of the archive, whole; one version recorded; one start.
    assert paths(nginx.requests()) == ["/updates.json", "/update-1.1.zip"]
    assert (game / update.name).read_bytes() == update.data
    assert (game / "data" / "pack.bin").read_bytes() == update.entries[0].data
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1", keep_downloads=True)
    wait_client_ran(game)
