"""What only the Windows build does on its own: names that reach the file
system as UTF-16, the launch through the shell and the system's own error
texts. Runs when LAUNCHER is a .exe (under Wine)."""

import pytest

from support import (CLIENT, CLIENT_MARK, Entry, blob, client_entry, expect_lines, installed_tree,
                     assert_tree, native_path, render_updates, run_launcher, state_file_bytes,
                     text_blob, under_wine, update_entry, wait_client_ran, write_state)

pytestmark = pytest.mark.skipif(not under_wine(), reason="the Windows build only")

SKIP = ["game.json", f"bin/client/{CLIENT_MARK}"]

# ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND as Windows and Wine word them.
FILE_NOT_FOUND = {"The system cannot find the file specified", "File not found"}
PATH_NOT_FOUND = {"The system cannot find the path specified", "Path not found"}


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
    expect_lines(run, [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": lambda v: v != ""}),
        ("INFO", "Latest version information fetched:", {"version": lambda v: v != ""}),
        ("INFO", "File downloaded:", {"written": str(len(base.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Latest updates fetched:", {"version": render_updates(entries)}),
        ("INFO", "Starting update loop."),
        ("INFO", "File downloaded:", {"written": str(len(update.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Update downloaded and extracted.", {"version": "1.1"}),
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, launching game."),
        ("INFO", "Launching game:", {"path": executable}),
        ("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"}),
    ])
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
