// Replacing the running launcher's own file during an extraction.

#include "folder/self_replace.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/settings.hpp"
#include "console/log.hpp"
#include "platform/platform.hpp"

namespace {

struct RunningProgram {
  std::mutex mutex;
  // Empty when the path cannot be had: then no file counts as the program.
  std::optional<std::string> path;
  // The program's file has been moved aside in this run: the running program
  // lies at "<name>.old", and the file at its path is a new launcher that
  // nothing runs yet.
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

// Called with the mutex held. The launcher's own file is whatever file lies at
// the program's path, under any name that leads to it; with no file there,
// the path itself.
bool isOwnFileLocked(RunningProgram& program, const std::string& absoluteTarget) {
  const std::string& path = programPathLocked(program);
  if (path.empty()) return false;
  return platform::samePath(absoluteTarget, path) || platform::sameFile(absoluteTarget, path);
}

// A program that holds the new launcher (a virus scanner checking the file
// just written) is waited for before anything is moved, so that the two
// renames of the swap follow one another at once. Holding the file from then
// on keeps any other program from taking it in between.
Error holdNewLauncher(const std::string& path, platform::ExclusiveFile& out) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::chrono::milliseconds pause(10);
  bool told = false;
  for (;;) {
    bool held = false;
    Error error = platform::ExclusiveFile::open(path, out, held);
    if (!error || !held) return error;
    const Clock::duration waited = Clock::now() - start;
    if (waited >= newLauncherWait) return error;
    if (!told && waited >= std::chrono::seconds(1)) {
      logLine(Level::Info, "Another program holds the new launcher, waiting for it:", {{"path", path}});
      told = true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(newLauncherWait - waited);
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace

void startSelfReplacement() {
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  programPathLocked(program);
}

void clearReplacementLeftovers() {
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

std::string runningProgramPath() {
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  return programPathLocked(program);
}

bool isRunningProgram(const std::string& path) {
  std::string absolute;
  if (platform::absolutePath(path, absolute)) return false;
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  return isOwnFileLocked(program, absolute);
}

std::vector<std::string> selfReplacementNames(const std::string& target) {
  std::string absolute;
  if (platform::absolutePath(target, absolute)) return {};
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  if (!isOwnFileLocked(program, absolute)) return {};
  const std::string& path = *program.path;
  return {path, stagedFor(path), asideOf(path)};
}

SelfReplacement::SelfReplacement(const std::string& target) : target_(target) {
  std::string absolute;
  if (platform::absolutePath(target, absolute)) return;
  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  if (!isOwnFileLocked(program, absolute)) return;
  // Whatever name the entry gave it, the swap works on the program's own
  // path: renaming a short or linked name would lose the file's real name.
  const std::string& path = *program.path;
  target_ = path;
  staged_ = stagedFor(path);
  aside_ = asideOf(path);
}

SelfReplacement::~SelfReplacement() {
  if (!staged_.empty() && !committed_) platform::removeFile(staged_);
}

Error SelfReplacement::commit() {
  if (staged_.empty() || committed_) return {};
  committed_ = true;

  // Outside the lock: other entries need it while this one waits.
  platform::ExclusiveFile newLauncher;
  if (Error error = holdNewLauncher(staged_, newLauncher)) {
    platform::removeFile(staged_);
    return error;
  }

  RunningProgram& program = runningProgram();
  std::lock_guard lock(program.mutex);
  const bool present = !platform::statPath(target_);
  // Whatever bits the archive gave it, the new launcher starts as the one it
  // replaces does. A file system that refuses to change bits (a FAT volume)
  // fixes them for every file alike, the running launcher's included.
  if (present) platform::copyPermissions(target_, staged_);
  // Where the system lets a rename replace the running program, the new
  // launcher takes its name in one step, and the name is never missing.
  // Elsewhere the running program is moved aside once; an older leftover
  // there is replaced. A later copy in the same run replaces the earlier new
  // launcher, which nothing runs, and leaves the running program where it is.
  const bool moveAside = present && !program.replaced && !platform::renameReplacesRunningProgram();
  if (moveAside) {
    if (Error error = platform::renameFile(target_, aside_)) {
      newLauncher.close();
      platform::removeFile(staged_);
      return error;
    }
  }
  if (Error error = newLauncher.moveTo(target_)) {
    if (Error back = moveAside ? platform::renameFile(aside_, target_) : Error()) {
      logLine(Level::Error, "Error putting the running launcher back:", {{"file", back}});
    }
    newLauncher.close();
    platform::removeFile(staged_);
    return error;
  }
  newLauncher.close();
  if (moveAside) program.replaced = true;
  logLine(Level::Info, "Replaced the running launcher; the new one starts next time:", {{"path", target_}});
  return {};
}
