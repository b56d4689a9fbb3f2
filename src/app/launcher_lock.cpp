// The lock that keeps a second launcher out of a game folder.

#include "app/launcher_lock.hpp"

#include "console/log.hpp"

bool LauncherLock::take() {
  if (platform::FileLock::take(path_, lock_) != platform::FileLock::Outcome::HeldElsewhere) return true;
  logLine(Level::Info, "Another launcher is already running in this folder; this one stops.");
  return false;
}
