// Replacing the running launcher's own file during an extraction.

#include "self_replace.hpp"

#include <mutex>
#include <optional>

#include "console.hpp"
#include "platform.hpp"

namespace {

struct RunningProgram {
  std::mutex mutex;
  // Empty when the path cannot be had: then no file counts as the program.
  std::optional<std::string> path;
  // The program's file has been moved aside in this run: whatever is now at
  // its path is an ordinary file, the new launcher.
  bool movedAside = false;
};

RunningProgram& runningProgram() {
  static RunningProgram program;
  return program;
}

// Called with the mutex held.
const std::string& programPathLocked(RunningProgram& program) {
  if (!program.path) {
    std::string path;
    if (platform::programPath(path)) path.clear();
    program.path = path;
  }
  return *program.path;
}

std::string asideOf(const std::string& program) { return program + ".old"; }

}  // namespace

void startSelfReplacement() {
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  const std::string& path = programPathLocked(program);
  if (!path.empty()) platform::removeFile(asideOf(path));
}

void setRunningProgram(const std::string& absolutePath) {
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  program.path = absolutePath;
  program.movedAside = false;
}

SelfReplacement::SelfReplacement(const std::string& target) {
  std::string absolute;
  if (platform::absolutePath(target, absolute)) return;
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  const std::string& path = programPathLocked(program);
  if (path.empty() || program.movedAside || !platform::samePath(absolute, path)) return;
  // Nothing at the path: there is nothing to keep.
  if (platform::statPath(absolute)) return;
  // An older leftover is replaced: only the program that runs now matters.
  if (Error error = platform::renameFile(absolute, asideOf(path))) {
    error_ = error;
    return;
  }
  program.movedAside = true;
  target_ = absolute;
  aside_ = asideOf(path);
}

SelfReplacement::~SelfReplacement() {
  if (aside_.empty() || committed_) return;
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  // Over whatever part of the new file was written.
  if (Error error = platform::renameFile(aside_, target_)) {
    logLine(Level::Error, "Error putting the running launcher back:", {{"file", error}});
    return;
  }
  program.movedAside = false;
}

void SelfReplacement::commit() {
  if (aside_.empty() || committed_) return;
  committed_ = true;
  logLine(Level::Info, "Replaced the running launcher; the new one starts next time:", {{"path", target_}});
}
