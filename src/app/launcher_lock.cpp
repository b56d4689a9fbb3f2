// The lock that keeps a second launcher out of a game folder.

#include "app/launcher_lock.hpp"

#include "console/log.hpp"

namespace {

// A launcher that removes or replaces the file between another's open and
// lock leaves that one holding a file no name leads to; a few tries are
// plenty.
constexpr int kTries = 5;

}  // namespace

bool LauncherLock::take() {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    switch (platform::FileLock::take(path_, lock_)) {
      case platform::FileLock::Outcome::HeldElsewhere:
        logLine(Level::Info, "Another launcher is already running in this folder; this one stops.");
        return false;
      case platform::FileLock::Outcome::Unavailable:
        return true;
      case platform::FileLock::Outcome::Taken:
        if (lock_.isAt(path_)) return true;
        lock_.release();
        break;
    }
  }
  // The name keeps changing under the lock: go on without it, as in a folder
  // where the file cannot be made.
  return true;
}

bool LauncherLock::keep() {
  if (!lock_.taken() || lock_.isAt(path_)) return true;
  logLine(Level::Info, "The launcher's lock file was removed; taking it again.");
  return take();
}
