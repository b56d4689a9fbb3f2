// Stand-in game client for the Windows end-to-end runs. It writes
// client-ran.txt into its working directory: the first line is that
// directory, the second the command line it was started with, both UTF-8.
// It uses nothing but kernel32 so that it starts anywhere the launcher does.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace {

std::string toUtf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string currentDirectory() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring directory(size, L'\0');
  const DWORD length = GetCurrentDirectoryW(size, directory.data());
  return toUtf8(directory.data(), static_cast<int>(length));
}

}  // namespace

int main() {
  const wchar_t* commandLine = GetCommandLineW();
  const std::string text = currentDirectory() + "\n" + toUtf8(commandLine, lstrlenW(commandLine)) + "\n";
  // One write, so a reader that waits for the final line break sees it all;
  // no temporary file either, as the tests compare the folder's files.
  const HANDLE file =
      CreateFileW(L"client-ran.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                  nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == text.size() ? 0 : 1;
}
