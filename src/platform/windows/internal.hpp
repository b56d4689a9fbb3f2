#pragma once

// What the files of the Windows platform side share: text conversion and
// system messages (text.cpp), path names (paths.cpp), opening and writing
// files and waiting out a program that holds one (files.cpp), and the shell's
// "runas" request (process.cpp). Only the files of this folder include this
// header; the rest of the program goes through platform.hpp.
//
// Texts are UTF-8 everywhere else in the program; they are converted at every
// system call, and system messages are converted back.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.hpp"
#include "platform/platform.hpp"
#include "platform/windows/platform_windows.hpp"

namespace platform::windows {

// ---------------------------------------------------------------------------
// Text conversion and system messages (text.cpp)
// ---------------------------------------------------------------------------

// Strict conversion for texts that name things (paths, URLs): a NUL would cut
// the name short at the system call and invalid UTF-8 has no UTF-16 form, so
// both are refused rather than silently changed into another name.
std::optional<std::wstring> toWide(std::string_view utf8);

std::string toUtf8(std::wstring_view wide);

// The system's text for an error code, in UTF-8, without the trailing period
// and line break that the message tables carry. `module` names a library
// whose own message table is searched first (WinHTTP keeps its codes there).
std::string systemMessage(DWORD code, HMODULE module = nullptr);

// "<operation> <path>: <the system's message for code>".
Error systemError(std::string_view operation, const std::string& path, DWORD code);

// The code to report for a name that toWide refused.
DWORD conversionFailure(std::string_view utf8);

// ---------------------------------------------------------------------------
// Paths (paths.cpp)
// ---------------------------------------------------------------------------

// A backslash or a slash: either separates the elements of a path.
bool isSeparator(wchar_t c);
bool isSeparator(char c);

// ---------------------------------------------------------------------------
// Files (files.cpp)
// ---------------------------------------------------------------------------
//
// Every file is opened sharing read, write and delete with other processes,
// as POSIX would, so a virus scanner or an open editor does not fail the run.
// Another program may still hold a file without sharing it for a moment:
// those calls are tried again for a while (retryWhileHeld) before they fail.

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file that another process holds for a moment (a virus scanner reading a
// file just written, a client that is still closing) refuses to be opened,
// replaced, renamed or removed with a sharing or lock violation.
bool isHeld(DWORD code);

// Makes `attempt` (which returns 0 or the system's error code) again while the
// file is held, for up to heldFileWait, and returns its last code. It keeps no
// state of its own, so threads may use it at the same time.
template <typename Attempt>
DWORD retryWhileHeld(Attempt&& attempt) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + heldFileWait;
  std::chrono::milliseconds pause(10);
  for (;;) {
    const DWORD code = attempt();
    if (!isHeld(code)) return code;
    const Clock::time_point now = Clock::now();
    if (now >= end) return code;
    ::Sleep(static_cast<DWORD>(std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(end - now)).count()));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

// Opens the file with CreateFileW, sharing everything, waiting while another
// program holds it. Returns 0 or the error code.
DWORD openHandle(const std::wstring& name, DWORD access, DWORD disposition, HANDLE& out);

// openHandle for a UTF-8 path, with the error that names the path.
Error openFile(const std::string& path, DWORD access, DWORD disposition, HANDLE& out);

// WriteFile takes at most a DWORD per call and may write less; go on until
// every byte is out. Returns 0 or the error code.
DWORD writeAll(HANDLE handle, const char* data, std::size_t n);

// ---------------------------------------------------------------------------
// Libraries
// ---------------------------------------------------------------------------
//
// The program imports only libraries that the system maps from its own
// folder whatever the search order (the KnownDLLs); every other one is loaded
// at run time from the system folder alone, so that a winhttp.dll, bcrypt.dll
// or shell32.dll planted in the game folder never runs with the player's
// rights. Each stays loaded for the life of the process: the shell may still
// be at work on threads of its own when a call returns. This is the one place
// that loads a library.

// The library from the system folder; null when it cannot be loaded there.
inline HMODULE systemLibrary(const wchar_t* name) {
  return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The function `name` of the library `module`, as `Function`; null when the
// module is null or lacks it.
template <typename Function>
Function libraryFunction(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

template <typename Function>
Function systemFunction(const wchar_t* library, const char* name) {
  return libraryFunction<Function>(systemLibrary(library), name);
}

// One system library for a table of its functions: `find` looks up each in
// turn; `code` is 0 when the library and every function were found, and
// otherwise the first failure's code.
class SystemLibrary {
 public:
  explicit SystemLibrary(const wchar_t* name) : module_(systemLibrary(name)) {
    if (module_ == nullptr) code_ = ::GetLastError();
  }
  template <typename Function>
  Function find(const char* name) {
    const Function function = libraryFunction<Function>(module_, name);
    if (function == nullptr && code_ == 0) code_ = ERROR_PROC_NOT_FOUND;
    return function;
  }
  HMODULE module() const { return module_; }
  DWORD code() const { return code_; }

 private:
  HMODULE module_ = nullptr;
  DWORD code_ = 0;
};

// A member of a table of one library's functions: the table's first member
// is its SystemLibrary `library`, and each function follows as
// LAUNCHER_SYSTEM_FUNCTION(WinHttp, Connect), the member `Connect` holding
// WinHttpConnect with the type the system's header gives it. The name is
// written once, so the function looked up and the type it is called through
// cannot disagree; decltype takes no address, so nothing is imported.
#define LAUNCHER_SYSTEM_FUNCTION(prefix, member) \
  decltype(&::prefix##member) member = library.find<decltype(&::prefix##member)>(#prefix #member)

// ---------------------------------------------------------------------------
// The shell (process.cpp)
// ---------------------------------------------------------------------------

// One request to the shell with the verb "runas", owned by the console
// window, returning once the shell has carried it out (SEE_MASK_NOASYNC: the
// program may end right after). The elevation prompt is not an error message
// box and still shows. `started` tells whether a process handle came
// back, that is whether a process is known to have started.
Error shellRunas(const std::string& file, const std::string& parameters, const std::string& directory,
                 bool& started);

}  // namespace platform::windows
