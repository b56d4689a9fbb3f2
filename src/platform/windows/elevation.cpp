// Elevation on the Windows platform side: whether the launcher runs elevated,
// and its elevated restart through the shell's "runas" request (process.cpp).

#include "platform/windows/internal.hpp"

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

Error startElevated(const std::string& program, const std::string& parameters, const std::string& workingDirectory) {
  bool started = false;
  if (Error error = shellRunas(program, parameters, workingDirectory, started)) return error;
  if (!started) return Error("the shell accepted the request but started no process");
  return {};
}

}  // namespace platform
