// Elevation on POSIX: root counts as elevated, and nothing asks for more.

#include "platform/platform.hpp"

#include <unistd.h>

namespace platform {

bool isElevated() { return ::geteuid() == 0; }

// There is no elevation prompt to ask through: a folder the user cannot write
// stays so, and its downloads fail with the system's reason.
bool canStartElevated() { return false; }

Error startElevated(const std::string& program, const std::string&, const std::string&) {
  return Error("start " + program + " elevated: not possible on this system");
}

}  // namespace platform
