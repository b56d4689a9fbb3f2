// The POSIX console: the standard streams, the terminal's width, the local
// time of the log lines.

#include "platform/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/posix/internal.hpp"

namespace platform {

using posix::systemError;
using posix::writeAll;

void prepareStandardStreams() {
  // The lowest free descriptor is the one open() returns, so a closed 0, 1 or
  // 2 is filled in turn; should one of them come out elsewhere, it is moved.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Without O_CLOEXEC: these stand in for the streams a child would inherit.
    int opened;
    do {
      opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

Error writeStderr(std::string_view bytes) {
  const int code = writeAll(STDERR_FILENO, bytes.data(), bytes.size());
  if (code != 0) return systemError("write", "standard error", code);
  return {};
}

int consoleWidth() {
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

// A terminal stays open after the launcher, so nothing waits for Enter.
ConsoleFacts consoleFacts() { return {}; }

void waitForEnter() {}

LocalTime localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (::localtime_r(&now, &parts) == nullptr) return {};
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

}  // namespace platform
