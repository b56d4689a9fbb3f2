// The lock that keeps a second launcher out of a game folder.

#include "app/launcher_lock.hpp"

#include "console/log.hpp"

namespace {

// A launcher that removes or replaces the file between another's open and
// lock leaves that one holding a file no name leads to; a few tries are
// plenty.
constexpr int kTries = 5;

bool heldElsewhere() {
  logLine(Level::Info, "Another launcher is already running in this folder; this one stops.");
  return false;
}

}  // namespace

bool LauncherLock::take() {
  // The folder first: a second launcher stops there, before it has opened,
  // or made anew, the file that players see.
  if (platform::FileLock::takeFolderOf(path_, folder_) == platform::FileLock::Outcome::HeldElsewhere) {
    return heldElsewhere();
  }
  if (takeFile()) return true;
  folder_.release();
  return heldElsewhere();
}

bool LauncherLock::takeFile() {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    switch (platform::FileLock::take(path_, file_)) {
      case platform::FileLock::Outcome::HeldElsewhere:
        return false;
      case platform::FileLock::Outcome::Unavailable:
        return true;
      case platform::FileLock::Outcome::Taken:
        if (file_.isAt(path_)) return true;
        file_.release();
        break;
    }
  }
  // The name keeps changing under the lock: go on without the file, as in a
  // folder where it cannot be made.
  return true;
}

bool LauncherLock::keep() {
  if (!file_.taken() || file_.isAt(path_)) return true;
  logLine(Level::Info, "The launcher's lock file was removed; taking it again.");
  if (takeFile()) return true;
  release();
  return heldElsewhere();
}
