// The running program and the game's launch on the Windows platform side: the
// libraries it loads, the program's own path, and the shell's ShellExecuteExW with the verb "runas",
// which both the launch and the elevated restart (elevation.cpp) ask for.

#include "platform/windows/internal.hpp"
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>
#include <winnetwk.h>

#include <vector>

namespace platform {

using namespace windows;

// ---------------------------------------------------------------------------
// The running program
// ---------------------------------------------------------------------------

namespace {

// The long form of every element: a program started by a short name ("GAME~1")
// would otherwise rename its file to a short name with ".old" after it.
std::wstring longPathName(const std::wstring& path) {
  std::wstring full(path.size() + 1, L'\0');
  for (;;) {
    const DWORD length = ::GetLongPathNameW(path.c_str(), full.data(), static_cast<DWORD>(full.size()));
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

}  // namespace

void restrictLibrarySearch() {
  // Where the call is missing (an old system without its update), the loader
  // keeps its default order; each library the launcher loads itself still
  // names the system folder (systemLibrary).
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const auto setDefault = libraryFunction<SetDefaultDllDirectoriesFunction>(::GetModuleHandleW(L"kernel32.dll"),
                                                                           "SetDefaultDllDirectories");
  if (setDefault != nullptr) setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The running program's file is mapped: it may be renamed, not replaced.
bool renameReplacesRunningProgram() { return false; }

Error programPath(std::string& out) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return systemError("locate", "the running program", ::GetLastError());
    // A result that fills the buffer has been cut short.
    if (length < path.size()) {
      path.resize(length);
      out = toUtf8(longPathName(path));
      return {};
    }
    path.resize(path.size() * 2);
  }
}

// ---------------------------------------------------------------------------
// Game launch
// ---------------------------------------------------------------------------

namespace {

using ShellExecuteExWFunction = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
using CoInitializeExFunction = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoUninitializeFunction = void(WINAPI*)();
using WNetGetUniversalNameWFunction = DWORD(WINAPI*)(LPCWSTR, DWORD, LPVOID, LPDWORD);

// COM, apartment-threaded, for the time of one shell request: the shell runs
// a request on a thread of its own when its caller is in no apartment, and
// the elevation prompt it shows from there may stay behind other windows.
class ComApartment {
 public:
  ComApartment() {
    const auto initialize = systemFunction<CoInitializeExFunction>(L"ole32.dll", "CoInitializeEx");
    uninitialize_ = systemFunction<CoUninitializeFunction>(L"ole32.dll", "CoUninitialize");
    if (initialize == nullptr || uninitialize_ == nullptr) return;
    // S_FALSE: this thread already was in an apartment; it still needs its
    // matching uninitialize. Another threading model already chosen
    // (RPC_E_CHANGED_MODE) is left as it is.
    initialized_ = SUCCEEDED(initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  }
  ~ComApartment() {
    if (initialized_) uninitialize_();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  CoUninitializeFunction uninitialize_ = nullptr;
  bool initialized_ = false;
};

// A path on a mapped network drive in its UNC form (\\server\share\...): an
// elevated program runs in another logon session, where the player's drive
// letters do not exist. Any other path, and one whose UNC form cannot be
// read, stays as it is.
std::wstring universalName(const std::wstring& path) {
  if (path.size() < 3 || path[1] != L':' || !isSeparator(path[2])) return path;
  const wchar_t root[] = {path[0], L':', L'\\', L'\0'};
  if (::GetDriveTypeW(root) != DRIVE_REMOTE) return path;
  const auto getUniversalName = systemFunction<WNetGetUniversalNameWFunction>(L"mpr.dll", "WNetGetUniversalNameW");
  if (getUniversalName == nullptr) return path;
  // The structure and the text it points to share the buffer.
  std::vector<unsigned char> buffer(sizeof(UNIVERSAL_NAME_INFOW) + (path.size() + MAX_PATH) * sizeof(wchar_t));
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD code = getUniversalName(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
    if (code == ERROR_MORE_DATA && size > buffer.size()) {
      buffer.resize(size);
      continue;
    }
    if (code != NO_ERROR) return path;
    const auto* info = reinterpret_cast<const UNIVERSAL_NAME_INFOW*>(buffer.data());
    if (info->lpUniversalName == nullptr || info->lpUniversalName[0] == L'\0') return path;
    return info->lpUniversalName;
  }
  return path;
}

// Conversion for the shell's arguments: a text that cannot be converted
// goes as a null pointer, and the shell decides what that means.
const wchar_t* orNull(const std::optional<std::wstring>& text) { return text ? text->c_str() : nullptr; }

std::optional<std::wstring> shellPath(const std::string& path) {
  std::optional<std::wstring> wide = toWide(path);
  if (wide) wide = universalName(*wide);
  return wide;
}

}  // namespace

namespace windows {

Error shellRunas(const std::string& file, const std::string& parameters, const std::string& directory,
                 bool& started) {
  started = false;
  const auto shellExecuteEx = systemFunction<ShellExecuteExWFunction>(L"shell32.dll", "ShellExecuteExW");
  if (shellExecuteEx == nullptr) return Error("find ShellExecuteExW in shell32.dll: " + systemMessage(::GetLastError()));

  const std::optional<std::wstring> wideFile = shellPath(file);
  const std::optional<std::wstring> wideParameters = toWide(parameters);
  const std::optional<std::wstring> wideDirectory = shellPath(directory);

  ComApartment apartment;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No message box of the shell's own for a failure: the log line says why,
  // and the code it reports stays the failure's own.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = ::GetConsoleWindow();
  info.lpVerb = L"runas";
  info.lpFile = orNull(wideFile);
  info.lpParameters = orNull(wideParameters);
  info.lpDirectory = orNull(wideDirectory);
  info.nShow = SW_SHOWNORMAL;

  ::SetLastError(0);
  if (!shellExecuteEx(&info)) {
    const DWORD code = ::GetLastError();
    return Error(systemMessage(code != 0 ? code : ERROR_INVALID_PARAMETER));
  }
  if (info.hProcess != nullptr) {
    started = true;
    ::CloseHandle(info.hProcess);
  }
  return {};
}

}  // namespace windows

Error launchGamePlatform(const std::string& executable, const std::string& workingDirectory) {
  // The client is started once the shell has accepted the request, whether or
  // not it hands back a process.
  bool started = false;
  return shellRunas(executable, "", workingDirectory, started);
}

}  // namespace platform
