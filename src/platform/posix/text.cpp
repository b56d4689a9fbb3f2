// The POSIX side's error messages: the system's own text for an errno, and
// whether one of them was a denied access.

#include "platform/posix/internal.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

namespace {

std::atomic<bool> denied{false};

}  // namespace

bool accessWasDenied() { return denied.load(); }

namespace posix {

Error systemError(std::string_view operation, const std::string& path, int code) {
  if (code == EACCES || code == EPERM) denied.store(true);
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(code);
  return Error(std::move(text));
}

}  // namespace posix

}  // namespace platform
