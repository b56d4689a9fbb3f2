// Elevation on the Windows platform side: whether the launcher runs elevated,
// what the game folder's security allows the user and the user's
// administrator token, and the elevated restart through the shell's "runas"
// request (process.cpp).

#include "platform/windows/internal.hpp"

#include <vector>

namespace platform {

using namespace windows;

bool isElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL read = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  ::CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}

bool canStartElevated() { return true; }

namespace {

// A token of this process's user that AccessCheck takes: an impersonation
// copy of the primary token. Null when it cannot be had.
HANDLE userToken() {
  HANDLE process = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process)) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateToken(process, SecurityImpersonation, &copy)) copy = nullptr;
  ::CloseHandle(process);
  return copy;
}

// The administrator token linked to a filtered one (User Account Control's
// split token). For a process that is not elevated the system hands it at
// the identification level, which is all that AccessCheck needs. Null for a
// user who is no administrator, and where User Account Control is off.
HANDLE linkedAdministratorToken() {
  HANDLE process = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &process)) return nullptr;
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  TOKEN_LINKED_TOKEN linked{};
  HANDLE token = nullptr;
  if (::GetTokenInformation(process, TokenElevationType, &type, sizeof type, &size) && type == TokenElevationTypeLimited &&
      ::GetTokenInformation(process, TokenLinkedToken, &linked, sizeof linked, &size)) {
    token = linked.LinkedToken;
  }
  ::CloseHandle(process);
  return token;
}

// The security descriptor of a file or folder: its owner, group and access
// list, as AccessCheck needs them. Empty when it cannot be read.
std::vector<unsigned char> securityOf(const std::wstring& name) {
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                    DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  ::GetFileSecurityW(name.c_str(), what, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<unsigned char> descriptor(needed);
  if (!::GetFileSecurityW(name.c_str(), what, descriptor.data(), needed, &needed)) return {};
  return descriptor;
}

// Whether the descriptor grants the token every right of `desired`. Unknown
// (a descriptor or a check that fails) counts as granted: only a denial the
// system states is one.
bool granted(HANDLE token, std::vector<unsigned char>& descriptor, DWORD desired) {
  if (token == nullptr || descriptor.empty()) return true;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ::MapGenericMask(&desired, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges;
  DWORD grantedAccess = 0;
  BOOL status = FALSE;
  if (!::AccessCheck(descriptor.data(), token, desired, &mapping, &privileges, &privilegesSize, &grantedAccess,
                     &status)) {
    return true;
  }
  return status != FALSE;
}

// Whether the path lies on a network share: a UNC path, or a drive letter
// that the system maps to one.
bool onNetwork(const std::wstring& absolute) {
  if (absolute.size() >= 2 && isSeparator(absolute[0]) && isSeparator(absolute[1])) {
    // "\\?\C:\..." is a local path in its extended form; "\\?\UNC\..." is a share.
    if (absolute.size() >= 4 && (absolute[2] == L'?' || absolute[2] == L'.') && isSeparator(absolute[3])) {
      return absolute.compare(4, 4, L"UNC\\") == 0 || absolute.compare(4, 4, L"unc\\") == 0;
    }
    return true;
  }
  if (absolute.size() < 3 || absolute[1] != L':') return false;
  const wchar_t root[] = {absolute[0], L':', L'\\', L'\0'};
  return ::GetDriveTypeW(root) == DRIVE_REMOTE;
}

}  // namespace

FolderAccess folderAccess(const std::string& folder, const std::string& file) {
  FolderAccess access;
  std::string absolute;
  if (absolutePath(folder, absolute)) return access;
  const std::optional<std::wstring> folderName = toWide(absolute);
  const std::optional<std::wstring> fileName = systemPath(file);
  if (!folderName || !fileName) return access;
  access.network = onNetwork(*folderName);

  std::vector<unsigned char> folderSecurity = securityOf(*folderName);
  std::vector<unsigned char> fileSecurity;
  if (::GetFileAttributesW(fileName->c_str()) != INVALID_FILE_ATTRIBUTES) fileSecurity = securityOf(*fileName);
  // A new file in the folder, and an existing file written over.
  const auto allows = [&](HANDLE token) {
    return granted(token, folderSecurity, FILE_ADD_FILE) && granted(token, fileSecurity, FILE_WRITE_DATA);
  };
  const HANDLE user = userToken();
  access.deniedToUser = user != nullptr && !allows(user);
  if (user != nullptr) ::CloseHandle(user);
  if (access.deniedToUser) {
    const HANDLE administrator = linkedAdministratorToken();
    access.allowedToAdministrator = administrator == nullptr || allows(administrator);
    if (administrator != nullptr) ::CloseHandle(administrator);
  }
  return access;
}

Error startElevated(const std::string& program, const std::string& parameters, const std::string& workingDirectory) {
  bool started = false;
  if (Error error = shellRunas(program, parameters, workingDirectory, started)) return error;
  if (!started) return Error("the shell accepted the request but started no process");
  return {};
}

}  // namespace platform
