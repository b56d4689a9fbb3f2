// The console of the Windows platform side: standard error in UTF-16 where it
// is a console, the console's size, its other processes and its keys.

#include "platform/windows/internal.hpp"

#include <iterator>

namespace platform {

namespace windows {

std::size_t consolePieceLength(std::wstring_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t length = limit;
  // A high surrogate whose low one lies past the cut waits for the next piece.
  const auto isHigh = [](wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  const auto isLow = [](wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  if (length > 1 && isHigh(text[length - 1]) && isLow(text[length])) --length;
  return length;
}

}  // namespace windows

using namespace windows;

namespace {

// Lenient conversion for console output: whatever is not UTF-8 shows as U+FFFD.
std::wstring toWideLenient(std::string_view utf8) {
  std::wstring wide;
  while (!utf8.empty()) {
    // Pieces well below INT_MAX; a cut inside a sequence only costs a U+FFFD.
    const std::size_t piece = std::min<std::size_t>(utf8.size(), 1u << 30);
    const int size = static_cast<int>(piece);
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (length > 0) {
      const std::size_t at = wide.size();
      wide.resize(at + static_cast<std::size_t>(length));
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data() + at, length);
    }
    utf8.remove_prefix(piece);
  }
  return wide;
}

DWORD writeConsoleAll(HANDLE handle, std::wstring_view text) {
  while (!text.empty()) {
    // Each piece ends on a whole code point: a pair cut in two would show as
    // two replacement characters.
    const DWORD piece = static_cast<DWORD>(windows::consolePieceLength(text, 1u << 14));
    DWORD done = 0;
    if (!::WriteConsoleW(handle, text.data(), piece, &done, nullptr)) return ::GetLastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    text.remove_prefix(done);
  }
  return 0;
}

}  // namespace

// Nothing to do: files are handles here, never a standard stream's number, a
// missing standard handle fails the write that needs it, and a write to a
// pipe whose reader has gone fails with ERROR_NO_DATA instead of a signal.
void prepareStandardStreams() {}

Error writeStderr(std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return systemError("write", "standard error", ERROR_INVALID_HANDLE);
  }
  DWORD mode = 0;
  // A real console takes UTF-16, so the bar, the spinner and non-ASCII text
  // show whatever the console's code page; a file or pipe gets the UTF-8 bytes.
  const DWORD code = ::GetConsoleMode(handle, &mode) ? writeConsoleAll(handle, toWideLenient(bytes))
                                                     : writeAll(handle, bytes.data(), bytes.size());
  if (code != 0) return systemError("write", "standard error", code);
  return {};
}

int consoleWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 80;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : 80;
}

namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

}  // namespace

ConsoleFacts consoleFacts() {
  ConsoleFacts facts;
  facts.windowClosesWithLastProcess = true;
  // With room for two, the count says whether anyone shares the console (a
  // cmd or a terminal the launcher was started from). A list too long for
  // the buffer still gives its length; 0 means no console.
  DWORD processes[2] = {};
  facts.processesOnConsole = static_cast<unsigned>(::GetConsoleProcessList(processes, 2));
  facts.inputIsConsole = isConsole(::GetStdHandle(STD_INPUT_HANDLE));
  facts.errorIsConsole = isConsole(::GetStdHandle(STD_ERROR_HANDLE));
  return facts;
}

void waitForEnter() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!isConsole(input)) return;
  // A key pressed during the run is no answer to the question.
  ::FlushConsoleInputBuffer(input);
  wchar_t buffer[256];
  for (;;) {
    DWORD got = 0;
    if (!::ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr) || got == 0) return;
    // With line input (the console's default) the read ends with the line;
    // without it, keys come one by one until Enter's carriage return.
    if (std::find_if(buffer, buffer + got, [](wchar_t c) { return c == L'\r' || c == L'\n'; }) != buffer + got) {
      return;
    }
  }
}

LocalTime localNow() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace platform
