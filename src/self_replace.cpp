// Replacing the running launcher's own file during an extraction.

#include "self_replace.hpp"

#include <mutex>
#include <optional>

#include "log.hpp"
#include "platform.hpp"

namespace {

struct RunningProgram {
  std::mutex mutex;
  // Empty when the path cannot be had: then no file counts as the program.
  std::optional<std::string> path;
  // The program's file has been replaced in this run: whatever is now at its
  // path is an ordinary file, the new launcher.
  bool replaced = false;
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
std::string stagedFor(const std::string& program) { return program + ".new"; }

}  // namespace

void startSelfReplacement() {
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  const std::string& path = programPathLocked(program);
  if (path.empty()) return;
  platform::removeFile(asideOf(path));
  platform::removeFile(stagedFor(path));
}

void setRunningProgram(const std::string& absolutePath) {
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  program.path = absolutePath;
  program.replaced = false;
}

bool isRunningProgram(const std::string& path) {
  std::string absolute;
  if (platform::absolutePath(path, absolute)) return false;
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  const std::string& running = programPathLocked(program);
  if (running.empty()) return false;
  return platform::samePath(absolute, running) || platform::pathIdentity(absolute) == platform::pathIdentity(running);
}

SelfReplacement::SelfReplacement(const std::string& target) : target_(target) {
  std::string absolute;
  if (platform::absolutePath(target, absolute)) return;
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  const std::string& path = programPathLocked(program);
  if (path.empty() || program.replaced || !platform::samePath(absolute, path)) return;
  target_ = absolute;
  staged_ = stagedFor(path);
  aside_ = asideOf(path);
}

SelfReplacement::~SelfReplacement() {
  if (!staged_.empty() && !committed_) platform::removeFile(staged_);
}

Error SelfReplacement::commit() {
  if (staged_.empty() || committed_) return {};
  committed_ = true;
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  // An older leftover is replaced: only the program that runs now matters.
  // A program whose file is already gone leaves nothing to keep.
  const bool present = !platform::statPath(target_);
  if (present) {
    if (Error error = platform::renameFile(target_, aside_)) {
      platform::removeFile(staged_);
      return error;
    }
  }
  if (Error error = platform::renameFile(staged_, target_)) {
    if (Error back = present ? platform::renameFile(aside_, target_) : Error()) {
      logLine(Level::Error, "Error putting the running launcher back:", {{"file", back}});
    }
    platform::removeFile(staged_);
    return error;
  }
  program.replaced = true;
  logLine(Level::Info, "Replaced the running launcher; the new one starts next time:", {{"path", target_}});
  return {};
}
