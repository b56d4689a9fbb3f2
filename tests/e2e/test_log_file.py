"""launcher.log in the game folder: every log line of every run, as standard
error shows it, kept to about a mebibyte, and never in the run's way."""

import os

import pytest

from support import (FATAL, Entry, folder_files, run_launcher, state_file_bytes, under_wine,
                     update_entry, write_state)

LOG = "launcher.log"
MIB = 1 << 20


def logged_text(run) -> str:
    """What the log should hold of the run: its log lines, without the
    progress displays."""
    return "".join(line.raw + "\n" for line in run.lines)


def log_bytes(game) -> bytes:
    return (game / LOG).read_bytes()


def prepare_update(game, release, version="1.1"):
    """An installed 1.0 that is not started, and an update to `version`."""
    write_state(game, {"version": "1.0", "no_launch": True})
    archive = release.archive(f"update-{version}.zip", [Entry("data/new.txt", b"new")])
    release.updates([update_entry("1.0", version, archive)])


def test_log_holds_the_lines_of_every_run_in_order(game, release, nginx):
    # A version with letters beyond ASCII: the file gets the same UTF-8 bytes.
    prepare_update(game, release, "1.1-\u00e4\u20ac")

    first = run_launcher(game).expect(0)
    assert first.displays, "the run shows progress displays"
    assert log_bytes(game).decode("utf-8") == logged_text(first)
    assert b"\r" not in log_bytes(game), "no progress display in the log"
    assert "version=1.1-\u00e4\u20ac" in log_bytes(game).decode("utf-8")

    second = run_launcher(game).expect(0)
    assert log_bytes(game).decode("utf-8") == logged_text(first) + logged_text(second)


def test_fatal_line_is_logged_last(game, release, nginx):
    release.put("latest.json", "<html>not a manifest</html>")

    run = run_launcher(game).expect(1)

    assert run.lines[-1].level is FATAL
    assert log_bytes(game).decode("utf-8") == logged_text(run)


@pytest.mark.parametrize("size, set_aside", [
    (MIB, False),      # at the limit: the log grows
    (MIB + 1, True),   # past it: the log starts afresh, the old one becomes launcher.log.1
])
@pytest.mark.parametrize("older", [False, True])
def test_log_past_a_mebibyte_is_set_aside_at_start(game, release, nginx, size, set_aside, older):
    prepare_update(game, release)
    earlier = b"e" * (size - 1) + b"\n"
    (game / LOG).write_bytes(earlier)
    if older:
        (game / f"{LOG}.1").write_bytes(b"the older log\n")

    run = run_launcher(game).expect(0)

    lines = logged_text(run).encode()
    if set_aside:
        assert log_bytes(game) == lines
        assert (game / f"{LOG}.1").read_bytes() == earlier
    else:
        assert log_bytes(game) == earlier + lines
        assert (game / f"{LOG}.1").exists() == older
        if older:
            assert (game / f"{LOG}.1").read_bytes() == b"the older log\n"


def unwritable_logs():
    cases = ["folder"]
    if not under_wine():
        cases.append("full disk")  # /dev/full takes the open, refuses every write
    return cases


@pytest.mark.parametrize("log", unwritable_logs())
def test_log_that_cannot_be_written_changes_nothing_else(tmp_path, release, nginx, log):
    runs = {}
    for name in ("plain", "unwritable"):
        game = tmp_path / name
        game.mkdir()
        prepare_update(game, release)
        if name == "unwritable":
            if log == "folder":
                (game / LOG).mkdir()
            else:
                os.symlink("/dev/full", game / LOG)
        runs[name] = run_launcher(game).expect(0)

    plain, unwritable = runs["plain"], runs["unwritable"]
    assert unwritable.status == plain.status
    assert [(l.level, l.text) for l in unwritable.lines] == [(l.level, l.text) for l in plain.lines]
    assert unwritable.errors() == []
    game = tmp_path / "unwritable"
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1", no_launch=True)
    assert folder_files(game) == folder_files(tmp_path / "plain")
    if log == "folder":
        assert (game / LOG).is_dir() and not any((game / LOG).iterdir())
        assert not (game / f"{LOG}.1").exists()
