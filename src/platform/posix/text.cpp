// The POSIX side's error messages: the system's own text for an errno.

#include "platform/posix/internal.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace platform::posix {

Error systemError(std::string_view operation, const std::string& path, int code) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(code);
  return Error(std::move(text));
}

}  // namespace platform::posix
