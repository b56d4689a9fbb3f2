"""What only the Windows build does on its own: names that reach the file
system as UTF-16, paths beyond MAX_PATH, files that another program holds for
a moment, the launch through the shell and the system's own error texts.
Runs when LAUNCHER is a .exe (under Wine)."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from support import (CLIENT, CLIENT_MARK, Entry, blob, client_entry, expect_lines, folder_files,
                     folder_names, installed_tree, assert_tree, kill_group, launcher_command, native_path,
                     render_updates,
                     run_launcher, state_file_bytes, text_blob, under_wine, update_entry,
                     wait_client_ran, write_state)

pytestmark = pytest.mark.skipif(not under_wine(), reason="the Windows build only")

SKIP = ["game.json", f"bin/client/{CLIENT_MARK}"]

# ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND as Windows and Wine word them.
FILE_NOT_FOUND = {"The system cannot find the file specified", "File not found"}
PATH_NOT_FOUND = {"The system cannot find the path specified", "Path not found"}


def first_run_lines(game, base, entries, updates):
    """Every line of a first run that installs `base`, applies `updates` (the
    archives of `entries`, in order) and launches the client."""
    lines = [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": lambda v: v != ""}),
        ("INFO", "Latest version information fetched:", {"version": lambda v: v != ""}),
        ("INFO", "File downloaded:", {"written": str(len(base.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Latest updates fetched:", {"version": render_updates(entries)}),
        ("INFO", "Starting update loop."),
    ]
    for entry, update in zip(entries, updates):
        lines += [
            ("INFO", "File downloaded:", {"written": str(len(update.data))}),
            ("INFO", "Checksum verified successfully"),
            ("INFO", "Update downloaded and extracted.", {"version": entry["update"]["version"]}),
        ]
    return lines + [
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, launching game."),
        ("INFO", "Launching game:", {"path": native_path(game / CLIENT)}),
        ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"}),
    ]


def client_record(game):
    """The stand-in client's working directory and command line."""
    text = (game / "bin" / "client" / CLIENT_MARK).read_text(encoding="utf-8")
    directory, command_line = text.split("\n")[:2]
    return directory, command_line


def test_first_run_in_a_folder_named_with_non_ascii_letters_and_a_blank(tmp_path, release, nginx):
    game = tmp_path / "Gämes Ørdner – 游戏"
    game.mkdir()
    base = release.archive("game-1.0.zip", [
        client_entry(),
        Entry("data/résumé.txt", text_blob(1, 20_000)),
        Entry("data/Ünïcødé/welt.bin", blob(2, 70_000)),
    ])
    update = release.archive("update-1.1.zip", [Entry("data/résumé.txt", b"nouvelle version")])
    release.latest("1.0", base)
    entries = release.updates([update_entry("1.0", "1.1", update)])

    run = run_launcher(game).expect(0)

    executable = native_path(game / CLIENT)
    assert " " in executable and "Gämes" in executable
    expect_lines(run, first_run_lines(game, base, entries, [update]))
    # The path is quoted for its blank, its backslashes doubled, its letters as they are.
    line = run.one("Launching game:", "INFO")
    assert line.text == 'Launching game: path="' + executable.replace("\\", "\\\\") + '"'
    assert_tree(game, installed_tree(base, update), skip=SKIP)
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")

    wait_client_ran(game)
    directory, command_line = client_record(game)
    assert directory == native_path(game / "bin" / "client")
    # The shell got the executable and an empty parameters text: the client's
    # command line is its own quoted path and nothing after it.
    assert command_line.rstrip() == f'"{executable}"'


@pytest.mark.parametrize("make_folder, reasons", [(True, FILE_NOT_FOUND), (False, PATH_NOT_FOUND)],
                         ids=["executable-missing", "folder-missing"])
def test_missing_client_is_reported_with_the_systems_message(game, release, nginx, make_folder,
                                                             reasons):
    write_state(game, {"version": "1.0"})
    release.updates([])
    if make_folder:
        (game / "bin" / "client").mkdir(parents=True)

    run = run_launcher(game).expect(0)

    line = run.one("Failed to launch game:", "ERROR")
    assert line.attrs("Failed to launch game:")["error"] in reasons, run.dump()
    assert run.lines[-1].has("Finished launching game. Goodbye! <3")


def test_entry_paths_far_beyond_max_path_are_extracted_and_updated(game, release, nginx):
    # Every element stays within the 255 bytes a Linux file system takes; the
    # whole paths go far beyond the 260 characters of MAX_PATH.
    deep = "data/" + "/".join(f"{level}-" + "Verzeichnis-" * 8 + "Ördner" for level in range(5))
    long_file = deep + "/" + "datei-" * 30 + "ende.bin"
    base = release.archive("g" * 200 + ".zip", [
        client_entry(),
        Entry(deep + "/"),
        Entry(long_file, blob(5, 40_000)),
        Entry(deep + "/kurz.txt", text_blob(6, 5_000)),
    ])
    update = release.archive("u" * 200 + ".zip", [Entry(long_file, b"new content for the long name")])
    release.latest("1.0", base)
    entries = release.updates([update_entry("1.0", "1.1", update)])
    assert len(native_path(game / long_file)) > 700
    assert len(native_path(game / base.name)) > 260

    run = run_launcher(game).expect(0)

    # The launch path stays in its plain form.
    expect_lines(run, first_run_lines(game, base, entries, [update]))
    assert_tree(game, installed_tree(base, update), skip=SKIP)
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")
    wait_client_ran(game)


def holder_exe() -> Path:
    """The program that holds a file without sharing it, built beside the
    stand-in client."""
    client = os.environ.get("TEST_CLIENT")
    holder = Path(client).parent / "holder.exe" if client else None
    if holder is None or not holder.is_file():
        pytest.skip("no holder.exe beside TEST_CLIENT")
    return holder


def test_a_target_file_held_by_another_program_for_a_second_is_waited_for(game, release, nginx):
    base = release.archive("game-1.0.zip", [
        Entry("data/first.bin", b"extraction has begun"),
        Entry("data/held.bin", blob(7, 30_000)),
        client_entry(),
    ])
    release.latest("1.0", base)
    entries = release.updates([])
    held = game / "data" / "held.bin"
    held.parent.mkdir()
    held.write_bytes(b"what the scanner looks at")

    # The holder keeps held.bin, sharing nothing, until a second after the
    # extraction has written the entry before it.
    _, env = launcher_command()
    with tempfile.TemporaryFile() as said:
        holder = subprocess.Popen(
            ["wine", str(holder_exe()), native_path(held), native_path(game / "data" / "first.bin"), "1000"],
            stdin=subprocess.DEVNULL, stdout=said, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            while True:
                said.seek(0)
                if said.read() == b"held\n":
                    break
                assert holder.poll() is None and time.monotonic() < deadline, "the holder did not take the file"
                time.sleep(0.05)

            run = run_launcher(game).expect(0)

            assert holder.wait(timeout=30) == 0, "the extraction never reached the held file's turn"
            said.seek(0)
            assert said.read() == b"held\nreleased\n"
        finally:
            if holder.poll() is None:
                kill_group(holder)

    expect_lines(run, first_run_lines(game, base, entries, []))
    assert_tree(game, installed_tree(base), skip=SKIP)
    wait_client_ran(game)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("chattr") is None,
                    reason="needs root and chattr to make a folder that takes no new names")
def test_version_is_recorded_in_place_when_the_folder_takes_no_new_names(game, release, nginx):
    write_state(game, {"version": "1.0", "no_launch": True})
    (game / "data").mkdir()
    update = release.archive("data/update-1.1.zip", [Entry("data/new.txt", b"new")])
    release.updates([update_entry("1.0", "1.1", update)])

    if subprocess.run(["chattr", "+i", str(game)], capture_output=True).returncode != 0:
        pytest.skip("this file system has no immutable flag")
    try:
        run = run_launcher(game).expect(0)
    finally:
        subprocess.run(["chattr", "-i", str(game)], check=True)

    assert run.errors() == [], run.dump()
    run.one("Update downloaded and extracted.", "INFO")
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1", no_launch=True)
    assert folder_names(game) == ["data", "game.json"]


def windows_folder_on_disk() -> Path:
    """The Wine prefix's C:\\windows as a folder of this machine."""
    prefix = Path(os.environ.get("WINEPREFIX") or Path.home() / ".wine")
    return prefix / "drive_c" / "windows"


@pytest.mark.parametrize("inner", ["", "system32"], ids=["windows", "system32"])
def test_a_game_folder_inside_the_windows_folder_is_refused_before_any_request(release, nginx, inner):
    base = release.archive("game-1.0.zip", [client_entry()])
    release.latest("1.0", base)
    release.updates([])
    folder = Path(tempfile.mkdtemp(prefix="launcher-e2e-", dir=windows_folder_on_disk() / inner))
    try:
        run = run_launcher(folder).expect(1)
        [fatal] = run.lines
        assert not fatal.level, run.dump()
        assert "is inside the Windows folder C:\\windows" in fatal.text, run.dump()
        assert ("\\system32\\launcher-e2e-" if inner else "C:\\windows\\launcher-e2e-") in fatal.text.lower().replace("c:", "C:"), run.dump()
        assert nginx.requests() == []
        assert folder_files(folder) == {}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("chattr") is None,
                    reason="needs root and chattr to make a folder that takes no new names")
def test_a_denial_that_the_folders_permissions_do_not_explain_is_explained_once_without_a_prompt(
        game, release, nginx):
    """The folder's permissions allow the player every write, yet the system
    refuses them (as Controlled folder access or a security program does):
    an elevated launcher would meet the same refusal, so none is started, and
    one ERROR line says what is likely in the way and what the player can do."""
    base = release.archive("game-1.0.zip", [client_entry()])
    release.latest("1.0", base)
    release.updates([])

    if subprocess.run(["chattr", "+i", str(game)], capture_output=True).returncode != 0:
        pytest.skip("this file system has no immutable flag")
    try:
        run = run_launcher(game).expect(0)
    finally:
        subprocess.run(["chattr", "-i", str(game)], check=True)

    message = "The game folder is not writable, and an elevated launcher would not change that:"
    line = run.one(message, "ERROR")
    fields = line.attrs(message)
    assert "Controlled folder access" in fields["cause"], fields
    assert fields["folder"] == native_path(game)
    assert run.find("The game folder is not writable, continuing in an elevated launcher.") == []
    assert run.find("The game folder is not writable and the launcher could not restart elevated:") == []
    assert folder_names(game) == []
