// Holds a file open without sharing it, as a virus scanner or a client that is
// still closing does, for the Windows end-to-end runs.
//
//   holder.exe FILE TRIGGER MILLISECONDS [read-write]
//
// Opens FILE (made when missing) with no sharing at all, or with "read-write"
// sharing reading and writing but not deletion or renaming (as a virus
// scanner checking a file just written does), and writes "held" and a line
// break to standard output. Once TRIGGER exists it keeps the file for
// MILLISECONDS more, closes it, writes "released" and exits 0. Exits 2 when
// TRIGGER does not appear within a minute, 1 when FILE cannot be opened or the
// arguments are wrong. Kernel32 only.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

namespace {

void say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) return 1;
  DWORD share = 0;
  if (argc == 5) {
    if (lstrcmpW(argv[4], L"read-write") != 0) return 1;
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  const HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  say("held\n");
  const DWORD hold = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  for (int waited = 0; GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; waited += 5) {
    if (waited >= 60000) {
      CloseHandle(file);
      return 2;
    }
    Sleep(5);
  }
  Sleep(hold);
  CloseHandle(file);
  say("released\n");
  return 0;
}
