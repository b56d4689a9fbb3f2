#pragma once

// One launcher per game folder. Two launchers in one folder would resume the
// same archive, extract over each other and both start the client; so the
// first takes an exclusive lock on a file of its own in the folder, and a
// second one that finds it held leaves the folder to the first. Where the
// system allows it (POSIX), the first also locks the folder itself, so that
// the lock holds whatever becomes of the file's name: a lock file removed or
// replaced under a running launcher lets no second one in. The system drops
// the locks when the process ends, however it ends.

#include <string>
#include <utility>

#include "base/settings.hpp"
#include "platform/platform.hpp"

class LauncherLock {
 public:
  explicit LauncherLock(std::string path = lockFileName) : path_(std::move(path)) {}

  // Takes the folder's lock, then the file's, and takes the file's again
  // while the path no longer names the file it locked. False only when
  // another launcher holds either, after the line that says so. A folder
  // where neither can be taken (one that is not writable, on a file system
  // that locks no folder) is no reason to stop: the launcher goes on without.
  bool take();
  // A held lock whose file no longer lies at the path (removed by hand) is
  // taken again at the path, so that the file is there to be seen. False
  // when another launcher that locks the file alone has taken it in the
  // meantime, after the line that says so: this one then stops.
  bool keep();
  // Lets the locks go before the process ends, for a launcher that starts
  // another one in its place.
  void release() {
    file_.release();
    folder_.release();
  }
  bool taken() const { return file_.taken() || folder_.taken(); }

 private:
  bool takeFile();

  std::string path_;
  platform::FileLock folder_;
  platform::FileLock file_;
};
