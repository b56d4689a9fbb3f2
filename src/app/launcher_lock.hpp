#pragma once

// One launcher per game folder. Two launchers in one folder would resume the
// same archive, extract over each other and both start the client; so the
// first takes an exclusive lock on a file of its own in the folder, and a
// second one that finds it held leaves the folder to the first. The system
// drops the lock when the process ends, however it ends.

#include <string>
#include <utility>

#include "base/settings.hpp"
#include "platform/platform.hpp"

class LauncherLock {
 public:
  explicit LauncherLock(std::string path = lockFileName) : path_(std::move(path)) {}

  // Takes the lock, and takes it again while the path no longer names the
  // file it locked. False only when another launcher holds it, after the line
  // that says so. A folder where the file cannot be made (one that is not
  // writable) is no reason to stop: the launcher goes on without the lock.
  bool take();
  // A held lock whose file no longer lies at the path (removed by hand) is
  // taken again at the path. False when another launcher has taken it in the
  // meantime, after the line that says so: this one then stops.
  bool keep();
  // Lets the lock go before the process ends, for a launcher that starts
  // another one in its place.
  void release() { lock_.release(); }
  bool taken() const { return lock_.taken(); }

 private:
  std::string path_;
  platform::FileLock lock_;
};
