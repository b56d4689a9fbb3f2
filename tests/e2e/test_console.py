"""How log lines render values on the console: bare, or quoted with escapes."""

import pytest

from support import (Entry, install_client, native_path, run_launcher, state_file_bytes,
                     update_entry, wait_client_ran, write_state)


@pytest.mark.parametrize("version, rendered", [
    ("1.0-\u00e4\u20ac", "1.0-\u00e4\u20ac"),  # letters and symbols stay bare
    ("back\\slash", "back\\slash"),  # a backslash alone does not force quotes
    ("del\x7f", "del\x7f"),  # neither does DEL
    ("<a&b>", "<a&b>"),
    ("a b", '"a b"'),
    ("x=y", '"x=y"'),
    ('say "hi"', '"say \\"hi\\""'),
    ("tab\tend", '"tab\\tend"'),
    ("nb\u00a0sp", '"nb\\u00a0sp"'),  # a non-ASCII space forces quotes
    ("rep\ufffd", '"rep\ufffd"'),  # so does the replacement character, written as itself
    ("bell\x07", '"bell\\a"'),
    ("esc\x1b", '"esc\\x1b"'),
])
def test_text_values_are_quoted_only_when_needed(game, release, nginx, version, rendered):
    archive = release.archive("u.zip", [Entry("data/u.txt", b"u")])
    release.updates([update_entry("1.0", version, archive)])
    write_state(game, {"version": "1.0"})
    install_client(game)

    run = run_launcher(game).expect(0)

    line = run.one("Update downloaded and extracted.", "INFO")
    assert line.text == f"Update downloaded and extracted. version={rendered}"
    assert line.attrs("Update downloaded and extracted.") == {"version": version}
    assert (game / "game.json").read_bytes() == state_file_bytes(version)


def test_path_with_a_blank_is_quoted(tmp_path, release, nginx):
    game = tmp_path / "My Game"
    game.mkdir()
    write_state(game, {"version": "1.0"})
    install_client(game)
    release.updates([])

    run = run_launcher(game).expect(0)

    line = run.one("Launching game:", "INFO")
    path = native_path(game / "bin/client/Qv_client.exe")
    assert line.attrs("Launching game:") == {"path": path}
    escaped = path.replace("\\", "\\\\")
    assert line.text == f'Launching game: path="{escaped}"'
    wait_client_ran(game)


def test_path_without_a_blank_is_bare(game, release, nginx):
    write_state(game, {"version": "1.0"})
    install_client(game)
    release.updates([])

    run = run_launcher(game).expect(0)

    path = native_path(game / "bin/client/Qv_client.exe")
    assert run.one("Launching game:", "INFO").text == f"Launching game: path={path}"
