"""The fixed sequence of a run: state file reads, manifests, and how the run
ends whatever fails on the way."""

import json

import pytest

from servers import Drop, Reply, SlowHeaders, StallBody, not_found_html, paths
from support import lines_without_latest
from support import (ANY, FATAL, expect_lines, folder_names, install_client, native_path,
                     render_latest, render_updates, run_launcher, update_entry, wait_client_ran, write_state,
                     assert_client_not_run, NONEMPTY)

def launch_lines(game, failed: bool):
    lines = [("INFO", "Finished update loop, launching game."),
             ("INFO", "Launching game:", {"path": native_path(game / "bin/client/Qv_client.exe")})]
    if failed:
        lines += [("ERROR", "Failed to launch game:", {"error": NONEMPTY}),
                  ("ERROR", "Error launching game:", {"game": NONEMPTY})]
    lines += [("INFO", "Finished launching game. Goodbye! <3", {"game": "launched"})]
    return lines


def test_first_run_without_a_server_walks_every_step_and_exits_0(game, no_server):
    run = run_launcher(game).expect(0)

    expect_lines(run, lines_without_latest() + [
        ("ERROR", ANY, {"json": NONEMPTY}),
        ("ERROR", "Error fetching updates:", {"updates": NONEMPTY}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=True),
    ])
    assert folder_names(game) == [], "a run that fetched nothing must leave the folder empty"


def test_installed_game_asks_only_for_updates_and_starts_the_client(game, release, nginx):
    write_state(game, {"path": "", "version": "1.0", "keep_downloads": False, "no_launch": False})
    install_client(game)
    release.updates([])

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": "[]"}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=False),
    ])
    assert "version=[]" in run.one("Latest updates fetched:").text, "an empty list is written bare"
    assert paths(nginx.requests()) == ["/updates.json"]
    wait_client_ran(game)


def test_updates_list_is_logged_whole_in_document_order(game, release, nginx):
    write_state(game, {"version": "2.0"})
    install_client(game)
    entries = [
        update_entry("0.9", "1.0", "u1.zip", checksum="aa", patchnotes="fixes\nand more"),
        update_entry("1.0", "1.1", "u2.zip", checksum="bb", server="mirror", enabled=False),
        update_entry("1.1", "1.2", "u3.zip", checksum="cc"),
    ]
    # Keys in other letter case, keys nobody reads at every level, absent and
    # null fields: all decode.
    document = json.loads(json.dumps(entries))
    document[0]["meta"] = {"tags": ["a", {"b": None}]}
    document[1]["update"]["Applies_To"] = document[1]["update"].pop("applies_to")
    document[1]["update"]["extra"] = [1, 2]
    del document[2]["update"]["server"], document[2]["update"]["enabled"]
    document[2]["update"]["patchnotes"] = None
    entries[2]["update"].update(server="", enabled=False, patchnotes="")
    release.put("updates.json", json.dumps(document))

    run = run_launcher(game).expect(0)

    line = run.one("Latest updates fetched:", "INFO")
    assert line.attrs("Latest updates fetched:") == {"version": render_updates(entries)}
    # A line break in the patch notes stays on one console line, escaped.
    assert "Patchnotes:fixes\\nand more" in line.text
    assert paths(nginx.requests()) == ["/updates.json"]


def test_latest_json_answered_404_with_html_is_fatal(game, release, fault):
    fault.route("/latest.json", not_found_html())
    release.updates([])

    run = run_launcher(game).expect(1)

    expect_lines(run, [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": ANY}),
        (FATAL, lambda text: text.strip() != ""),
    ])
    fatal = run.lines[-1]
    assert not fatal.text.startswith(("INFO", "ERROR")), "the fatal line carries no level"
    assert paths(fault.requests()) == ["/latest.json"]
    assert folder_names(game) == []


@pytest.mark.parametrize("body", ["", "true", '{"version": 3}', '{"version": "1", }',
                                  '["version"]', "null x"])
def test_undecodable_latest_json_is_fatal(game, release, nginx, body):
    release.put("latest.json", body)
    release.updates([])

    run = run_launcher(game).expect(1)

    assert run.lines[-1].level is FATAL and run.lines[-1].text, run.dump()
    assert run.lines[-2].has("Error fetching gameInfo:", "ERROR")
    assert paths(nginx.requests()) == ["/latest.json"]


@pytest.mark.parametrize("body", ["", "{}", "[1]", '[{"update": {"enabled": "true"}}]',
                                  '[{"update": {"version": 2}}]', "[{},]", "<html></html>"])
def test_undecodable_updates_json_is_fatal(game, release, nginx, body):
    write_state(game, {"version": "1.0"})
    install_client(game)
    release.put("updates.json", body)

    run = run_launcher(game).expect(1)

    expect_lines(run, [("INFO", "Game is installed."), (FATAL, lambda text: text != "")])
    assert paths(nginx.requests()) == ["/updates.json"]
    assert_client_not_run(game, wait=0.5)


def test_manifests_of_null_decode_to_empty_values(game, release, nginx):
    release.put("latest.json", "null")
    release.put("updates.json", "null")

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": ANY}),
        ("INFO", "Latest version information fetched:", {"version": render_latest()}),
        ("ERROR", "Error opening file:", {"file": ANY}),
        ("ERROR", "Error downloading file:", {"file": ANY}),
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Latest updates fetched:", {"version": "[]"}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=True),
    ])
    assert paths(nginx.requests()) == ["/latest.json", "/updates.json"]
    assert folder_names(game) == []


def test_manifest_with_extra_keys_and_other_letter_case_decodes(game, release, nginx):
    release.put("latest.json",
                '{"VERSION": "7", "File": "", "checksum": "x", "checksum": "abc", '
                '"extra": {"nested": [1, {"deep": null}]}, "server": null}')
    release.updates([])

    run = run_launcher(game).expect(0)

    line = run.one("Latest version information fetched:", "INFO")
    assert line.attrs("Latest version information fetched:") == {
        "version": render_latest("7", "", "abc", "")}


def test_latest_json_headers_later_than_5_seconds_fail_the_fetch_and_the_run_goes_on(
        game, release, fault):
    fault.route("/latest.json", SlowHeaders(7, Reply("null")))
    release.updates([])

    run = run_launcher(game).expect(0)

    expect_lines(run, lines_without_latest(ANY) + [
        ("INFO", "Latest updates fetched:", {"version": "[]"}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=True),
    ])
    assert paths(fault.requests()) == ["/latest.json", "/updates.json"]


def test_latest_json_body_stalling_past_5_seconds_is_fatal(game, release, fault):
    body = '{"version": "1.0", "file": "game.zip", "checksum": "", "server": ""}'
    fault.route("/latest.json", StallBody(body, after=10, stall=8))
    release.updates([])

    run = run_launcher(game).expect(1)

    expect_lines(run, [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": ANY}),
        (FATAL, lambda text: text.strip() != ""),
    ])
    assert paths(fault.requests()) == ["/latest.json"]


def test_no_launch_skips_the_client(game, release, nginx):
    write_state(game, {"version": "1.0", "no_launch": True})
    install_client(game)
    release.updates([])

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("INFO", "Latest updates fetched:", {"version": "[]"}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        ("INFO", "Finished update loop, but not launching game as no_launch is true. Goodbye! <3",
         {"game": "not launched"}),
    ])
    assert 'game="not launched"' in run.lines[-1].text
    assert_client_not_run(game)


@pytest.mark.parametrize("answer", [Drop(), SlowHeaders(7, Reply("[]"))], ids=["dropped", "slow"])
def test_unreachable_updates_json_still_starts_the_client(game, fault, answer):
    write_state(game, {"version": "1.0"})
    install_client(game)
    fault.route("/updates.json", answer)

    run = run_launcher(game).expect(0)

    expect_lines(run, [
        ("INFO", "Game is installed."),
        ("ERROR", ANY, {"json": ANY}),
        ("ERROR", "Error fetching updates:", {"updates": ANY}),
        ("INFO", "Starting update loop."),
        ("INFO", "Finished update loop."),
        *launch_lines(game, failed=False),
    ])
    assert paths(fault.requests()) == ["/updates.json"]
    wait_client_ran(game)


@pytest.mark.parametrize("content, installed_line", [
    (b"", "Can't read gameInfo file."),
    (b"{}", "gameInfo file does not contain key version."),
    (b"null", "gameInfo file does not contain key version."),
    (b'{"version": ""}', "gameInfo file does not contain key version."),
    (b'{"keep_downloads": "true", "version": "1"}', "Can't read gameInfo file."),
    (b'\xef\xbb\xbf{"version": "1"}', "Can't read gameInfo file."),
])
def test_state_file_without_a_usable_version_means_not_installed(game, release, nginx, content,
                                                                  installed_line):
    write_state(game, content)
    release.put("latest.json", "null")
    release.updates([])

    run = run_launcher(game).expect(0)

    assert run.lines[0].has(installed_line, "INFO") and run.lines[0].text == installed_line, run.dump()
    assert paths(nginx.requests()) == ["/latest.json", "/updates.json"]
    assert (game / "game.json").read_bytes() == content, "a failed install must not touch the state file"


@pytest.mark.parametrize("content", [b'{"Version": "1"}', b'{"version": " "}',
                                     b'{"version": "1", "unknown": {"a": [1, 2]}}'])
def test_state_file_with_a_version_means_installed(game, release, nginx, content):
    write_state(game, content)
    install_client(game)
    release.updates([])

    run = run_launcher(game).expect(0)

    assert run.lines[0].raw.endswith("INFO Game is installed."), run.dump()
    assert paths(nginx.requests()) == ["/updates.json"]
    assert (game / "game.json").read_bytes() == content
