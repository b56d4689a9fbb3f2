// The running program and the game's launch on POSIX: the program's own
// path, and the client started through posix_spawn in a session of its own.

#include "platform/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/posix/internal.hpp"

extern char** environ;

namespace platform {

using posix::systemError;

// ---------------------------------------------------------------------------
// The running program
// ---------------------------------------------------------------------------

void restrictLibrarySearch() {}

// The running program keeps its file open by its inode: a rename over its
// name leaves it running.
bool renameReplacesRunningProgram() { return true; }

Error programPath(std::string& out) {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return systemError("readlink", "/proc/self/exe", errno);
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      out = path;
      return {};
    }
    path.resize(path.size() * 2);
  }
}

// ---------------------------------------------------------------------------
// Game launch
// ---------------------------------------------------------------------------

Error launchGamePlatform(const std::string& executable, const std::string& workingDirectory) {
  posix_spawn_file_actions_t actions;
  if (const int code = posix_spawn_file_actions_init(&actions); code != 0) {
    return systemError("start", executable, code);
  }
  posix_spawnattr_t attributes;
  if (const int code = posix_spawnattr_init(&attributes); code != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return systemError("start", executable, code);
  }
  // The client runs in its own session with no tie to the launcher's console
  // or pipes: whoever waits for the launcher's output must not wait for the
  // game as well.
  // An ignored SIGPIPE would be inherited across exec: the client gets the
  // default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int code = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  if (code == 0) code = posix_spawnattr_setsigdefault(&attributes, &defaults);
  for (int fd = STDIN_FILENO; code == 0 && fd <= STDERR_FILENO; ++fd) {
    code = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  if (code == 0) code = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  if (code == 0) {
    std::string program = executable;
    char* argv[] = {program.data(), nullptr};
    pid_t child = 0;
    code = posix_spawn(&child, executable.c_str(), &actions, &attributes, argv, environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return systemError("start", executable, code);
  return {};
}

}  // namespace platform
