"""Libraries that lie in the game folder are never loaded: a winhttp.dll (the
proxy DLL of mod loaders) beside launcher.exe stays unused,
even where the loader is told to prefer the program's folder, and the run
works with the system's own. Runs when LAUNCHER is a .exe (under Wine)."""

import shutil
import subprocess
from pathlib import Path

import pytest

from support import (CLIENT_MARK, Entry, assert_tree, client_entry, copy_launcher, installed_tree, launcher_name, run_launcher,
                     state_file_bytes, text_blob, under_wine, wait_client_ran)

pytestmark = pytest.mark.skipif(not under_wine(), reason="the Windows build only")

COMPILER = "x86_64-w64-mingw32-gcc"

# Leaves a mark beside itself, naming the program that loaded it, the moment
# any process loads it.
PLANTED_SOURCE = r"""
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH + 32];
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    while (length > 0 && path[length - 1] != L'\\') --length;
    lstrcpyW(path + length, L"planted-dll-loaded.txt");
    HANDLE mark = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (mark != INVALID_HANDLE_VALUE) {
      char program[MAX_PATH];
      DWORD n = GetModuleFileNameA(NULL, program, MAX_PATH);
      DWORD written = 0;
      WriteFile(mark, program, n, &written, NULL);
      WriteFile(mark, "\n", 1, &written, NULL);
      CloseHandle(mark);
    }
  }
  return TRUE;
}
"""

# Only winhttp.dll: Wine, told to prefer a bcrypt.dll of the program's folder,
# also takes it for the imports of its own built-in libraries, which Windows
# resolves from the system folder once SetDefaultDllDirectories limits the
# search to it.
PLANTED = ("winhttp.dll",)


@pytest.fixture(scope="module")
def planted_dll(tmp_path_factory):
    if shutil.which(COMPILER) is None:
        pytest.fail(f"{COMPILER} is needed to build the planted DLL")
    folder = tmp_path_factory.mktemp("planted")
    source = folder / "planted.c"
    source.write_text(PLANTED_SOURCE)
    dll = folder / "planted.dll"
    subprocess.run([COMPILER, "-shared", "-O2", "-o", str(dll), str(source)], check=True)
    return dll


def test_a_dll_in_the_game_folder_is_never_loaded_and_the_install_works(game, release, nginx,
                                                                         planted_dll, monkeypatch):
    program = copy_launcher(game)
    for name in PLANTED:
        shutil.copyfile(planted_dll, game / name)
    # The loader is told to take these libraries from the program's folder
    # first, as a Windows loader does for a library that is no KnownDLL.
    monkeypatch.setenv("WINEDLLOVERRIDES", ";".join(f"{Path(n).stem}=n,b" for n in PLANTED))
    base = release.archive("game-1.0.zip", [client_entry(), Entry("data/a.txt", text_blob(3, 5_000))])
    release.latest("1.0", base)
    release.updates([])

    run_launcher(game, program=program).expect(0)

    assert not (game / "planted-dll-loaded.txt").exists(), \
        (game / "planted-dll-loaded.txt").read_text(errors="replace")
    assert (game / "game.json").read_bytes() == state_file_bytes("1.0")
    assert_tree(game, installed_tree(base),
                skip=["game.json", f"bin/client/{CLIENT_MARK}", launcher_name(), "launcher.log", *PLANTED])
    wait_client_ran(game)


def test_the_planted_dll_leaves_its_mark_when_loaded_by_the_default_search_order(tmp_path, planted_dll,
                                                                                  monkeypatch):
    """The mark the test above looks for is real: a program that loads
    winhttp.dll by the default search order (its own folder first) gets the
    planted one, and the mark is written."""
    source = tmp_path / "loader.c"
    source.write_text('#include <windows.h>\n'
                      'int main(void) { return LoadLibraryW(L"winhttp.dll") != NULL ? 0 : 1; }\n')
    program = tmp_path / "loader.exe"
    subprocess.run([COMPILER, "-o", str(program), str(source)], check=True)
    shutil.copyfile(planted_dll, tmp_path / "winhttp.dll")
    monkeypatch.setenv("WINEDLLOVERRIDES", "winhttp=n,b")
    monkeypatch.setenv("WINEDEBUG", "-all")
    subprocess.run(["wine", str(program)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
    assert (tmp_path / "planted-dll-loaded.txt").read_text().strip().lower().endswith("loader.exe")
