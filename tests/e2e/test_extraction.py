"""Extraction on several workers: wherever entries meet on a path, and
wherever one fails, the folder and the log are those of extracting the
entries one after another in the archive's order. (The test build extracts
every archive through the worker pool, however small.)"""

import posixpath

import pytest

from support import (NONEMPTY, ZIP_STORED, Entry, blob, client_entry, corrupt_entry_data,
                     folder_files, install_client, run_launcher, state_file_bytes, text_blob,
                     under_wine, update_entry, wait_client_ran, write_state, zip_bytes)

SKIP = ["game.json", "bin/client/client-ran.txt"]


def one_thread_files(entries, case_insensitive):
    """The files that extracting the entries in order leaves, by cleaned path
    (lower case where the file system ignores case): the later entry of one
    path wins."""
    files = {}
    for e in entries:
        if e.name.endswith("/"):
            continue
        path = posixpath.normpath("/" + e.name).lstrip("/")
        files[path.lower() if case_insensitive else path] = e.data
    return files


def extracted_files(game, case_insensitive):
    files = folder_files(game, skip=SKIP)
    if not case_insensitive:
        return files
    folded = {}
    for path, data in files.items():
        assert path.lower() not in folded, f"two files for one name under Windows rules: {path}"
        folded[path.lower()] = data
    return folded


def apply_update(game, release, name, data, entries):
    archive = release.raw_archive(name, data, entries)
    release.updates([update_entry("1.0", "1.1", archive)])
    state = write_state(game, {"version": "1.0"}).read_bytes()
    install_client(game)
    return state


def meeting_entries():
    """Entries that meet on paths again and again, between others that do not,
    with contents of different lengths so that an entry written out of order
    or beside another shows."""
    entries = [Entry("Data/Readme.TXT", text_blob(1, 90_000))]
    for round in range(4):
        entries += [
            Entry("data/dup.bin", blob(10 + round, 260_000 - 50_000 * round)),
            Entry(f"data/free{round}.bin", blob(20 + round, 200_000)),
            Entry("x/./y.txt", text_blob(30 + round, 120_000)),
            Entry("x//y.txt", text_blob(40 + round, 60_000)),
            Entry("x/z/../y.txt", f"round {round}".encode()),
            Entry("DATA/", b""),
            Entry("data/readme.txt", f"lower case, round {round}".encode()),
            Entry("DATA/DUP.BIN" if round % 2 else "data/Dup.bin", blob(50 + round, 70_000)),
        ]
    entries.append(client_entry())
    return entries


def test_entries_meeting_on_a_path_give_the_one_thread_result(game, release, nginx):
    entries = meeting_entries()
    apply_update(game, release, "u.zip", zip_bytes(entries), entries)

    run = run_launcher(game).expect(0)

    run.one("Update downloaded and extracted.")
    assert not run.errors(), run.dump()
    case_insensitive = under_wine()
    got = extracted_files(game, case_insensitive)
    expected = one_thread_files(entries, case_insensitive)
    assert sorted(got) == sorted(expected)
    differ = sorted(k for k in expected if got[k] != expected[k])
    assert not differ, f"contents differ from one thread's: {differ}"
    assert (game / "game.json").read_bytes() == state_file_bytes("1.1")
    wait_client_ran(game)


def test_first_entry_failing_its_crc_in_archive_order_decides_the_line(game, release, nginx):
    entries = [Entry(f"data/part{i:02}.bin", blob(100 + i, 150_000), method=ZIP_STORED)
               for i in range(14)]
    entries.append(client_entry())
    data = corrupt_entry_data(zip_bytes(entries), "data/part06.bin")
    data = corrupt_entry_data(data, "data/part11.bin")
    state = apply_update(game, release, "u.zip", data, entries)

    run = run_launcher(game).expect(0)

    failure = run.one("Error copying file:", "ERROR")
    assert failure.attrs("Error copying file:") == {"file": NONEMPTY}
    assert "data/part06.bin" in failure.text, failure.text
    assert len(run.errors()) == 1, run.dump()
    assert failure.after_display.startswith("Extracing"), repr(failure.after_display)
    # The run goes on: the update is not recorded and the client starts.
    assert run.lines.index(failure) + 1 == run.index("Finished update loop.")
    assert not run.find("Update downloaded and extracted.")
    for e in entries[:6]:
        assert (game / e.name).read_bytes() == e.data, f"{e.name} is complete"
    written = (game / "data/part06.bin").read_bytes()
    assert written != entries[6].data
    assert (game / "game.json").read_bytes() == state
    wait_client_ran(game)


@pytest.mark.parametrize("file_first", [True, False], ids=["file-then-folder", "folder-then-file"])
def test_a_folder_of_one_entry_that_is_the_file_of_another(game, release, nginx, file_first):
    as_file = Entry("clash", b"a file named clash")
    inside = Entry("clash/inner.txt", b"inside the folder clash")
    between = [Entry(f"free/{i}.bin", blob(200 + i, 100_000)) for i in range(4)]
    first, second = (as_file, inside) if file_first else (inside, as_file)
    entries = [first, *between, second, Entry("after.txt", b"after")]
    state = apply_update(game, release, "u.zip", zip_bytes(entries), entries)

    run = run_launcher(game).expect(0)

    failure = run.one("Error creating file:", "ERROR")
    assert len(run.errors()) == 1, run.dump()
    assert "clash" in failure.text
    if file_first:
        assert (game / "clash").read_bytes() == as_file.data
    else:
        assert (game / "clash/inner.txt").read_bytes() == inside.data
    for e in between:
        assert (game / e.name).read_bytes() == e.data
    assert (game / "game.json").read_bytes() == state
    wait_client_ran(game)
