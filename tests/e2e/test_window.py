"""The launcher in a terminal of its own, as in a console window opened for it
by a double click: a run that starts no client asks for Enter before it
exits, so that the window does not close over its lines.

Wine gives a program whose standard streams are a terminal a console that
only that program is attached to, as Windows does for a double-clicked
launcher.exe. On Linux a terminal outlives the launcher, which never waits.
"""

import os
import pty
import select
import subprocess
import time

import pytest

from support import (Entry, install_client, launcher_command, under_wine, update_entry,
                     wait_client_ran, write_state)

PROMPT = b"Press Enter to close this window."


class TerminalRun:
    def __init__(self, folder, input_is_terminal: bool = True):
        self.master, slave = pty.openpty()
        cmd, env = launcher_command()
        self.proc = subprocess.Popen(
            cmd, cwd=folder, env=env,
            stdin=slave if input_is_terminal else subprocess.PIPE,
            stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.output = b""

    def read_until_prompt_or_exit(self, timeout: float = 60) -> bool:
        """True once the prompt is on the terminal; False when the launcher
        ended without it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the launcher closed the terminal
                    chunk = b""
                self.output += chunk
                if PROMPT in self.output:
                    return True
                if not chunk and self.proc.poll() is not None:
                    return False
            elif self.proc.poll() is not None:
                return False
        self.close()
        raise AssertionError(f"neither a prompt nor an exit within {timeout} s: {self.output!r}")

    def press_enter(self):
        os.write(self.master, b"\r")

    def wait(self, timeout: float = 30) -> int:
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.close()
            raise AssertionError(f"launcher still running after {timeout} s: {self.output!r}")

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        if self.master >= 0:
            os.close(self.master)
            self.master = -1


def no_client(game, release):
    write_state(game, {"version": "1.0"})
    release.updates([])


def no_launch(game, release):
    write_state(game, {"version": "1.0", "no_launch": True})
    archive = release.archive("u.zip", [Entry("data/u.txt", b"u")])
    release.updates([update_entry("1.0", "1.1", archive)])


def fatal_manifest(game, release):
    release.put("latest.json", "<html>not a manifest</html>")


@pytest.mark.parametrize("prepare, status", [
    (no_client, 0),
    (no_launch, 0),
    (fatal_manifest, 1),
], ids=["client missing", "no_launch", "fatal"])
def test_run_that_starts_no_client_waits_for_enter_in_a_window_of_its_own(
        game, release, nginx, prepare, status):
    prepare(game, release)
    run = TerminalRun(game)
    try:
        prompted = run.read_until_prompt_or_exit()
        if not under_wine():
            assert not prompted, f"a terminal stays open: no wait on POSIX: {run.output!r}"
            assert run.wait() == status
            return
        assert prompted, f"no prompt before the exit: {run.output!r}"
        time.sleep(1)
        assert run.proc.poll() is None, "the launcher did not wait for Enter"
        run.press_enter()
        assert run.wait() == status
    finally:
        run.close()


def test_no_wait_once_the_client_has_started(game, release, nginx):
    write_state(game, {"version": "1.0"})
    install_client(game)
    release.updates([])
    run = TerminalRun(game)
    try:
        assert not run.read_until_prompt_or_exit(), run.output
        assert run.wait() == 0
    finally:
        run.close()
    wait_client_ran(game)


def test_no_wait_when_input_is_not_the_window(game, release, nginx):
    no_client(game, release)
    run = TerminalRun(game, input_is_terminal=False)
    try:
        assert not run.read_until_prompt_or_exit(), run.output
        assert run.wait() == 0
    finally:
        run.close()
