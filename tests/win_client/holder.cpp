// Holds a file open without sharing it, as a virus scanner or a client that is
// still closing does, for the Windows end-to-end runs.
//
//   holder.exe FILE TRIGGER MILLISECONDS
//
// Opens FILE (made when missing) with no sharing at all and writes "held" and
// a line break to standard output. Once TRIGGER exists it keeps the file for
// MILLISECONDS more, closes it and exits 0. Exits 2 when TRIGGER does not
// appear within a minute, 1 when FILE cannot be opened. Kernel32 only.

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
  if (argc != 4) return 1;
  const HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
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
