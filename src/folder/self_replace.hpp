#pragma once

// The launcher may be among the files that an update installs. Its own file
// cannot be written while it runs (Windows refuses to open it, Linux answers
// "Text file busy"), but it can be renamed. So the new launcher is written
// beside it as "<name>.new"; once that file is complete, it is renamed over
// the running one on POSIX, which allows that; on Windows the running one is
// first renamed to "<name>.old" and the new one then takes its name. The new launcher
// takes over at the next start, which removes the leftovers.
//
// Writing beside it first means that a failed or broken-off write never
// touches the launcher under its name: only the renames stand between the
// old launcher and the new one. That holds for every copy of the launcher in
// a run: a later one replaces the earlier new launcher the same way, while
// the running program stays at "<name>.old".

#include <string>
#include <vector>

#include "base/error.hpp"

// Takes the running program's path while it still names the program (on Linux
// it follows a renamed file).
void startSelfReplacement();

// Removes the "<name>.old" and "<name>.new" that an earlier run left beside
// the program. Quietly, ignoring failure: the old program may still be
// closing. Called once no other launcher works in the folder.
void clearReplacementLeftovers();

// Makes the file at this absolute path count as the running program (tests
// point it at a file of their own).
void setRunningProgram(const std::string& absolutePath);

// Whether the path, relative to the working directory, names the running
// program's file (or the file that replaced it in this run).
bool isRunningProgram(const std::string& path);
// The running program's absolute path as it was at start; empty when it could
// not be had.
std::string runningProgramPath();

// The names besides the target itself that writing it touches: when the
// target is the launcher's own file (by identity, however it is spelled), the
// program's path, the file beside it and the moved-aside one; otherwise none.
std::vector<std::string> selfReplacementNames(const std::string& target);

// Made for each extracted file before it is opened. Open path() instead of
// the target; once the file is written whole and closed, commit() puts it in
// place. When the target is the launcher's own file, path() is the file
// beside it and commit() swaps the two; otherwise path() is the target and
// commit() does nothing. Without a commit, the file beside the program is
// removed.
class SelfReplacement {
 public:
  explicit SelfReplacement(const std::string& target);
  ~SelfReplacement();
  SelfReplacement(const SelfReplacement&) = delete;
  SelfReplacement& operator=(const SelfReplacement&) = delete;

  const std::string& path() const { return staged_.empty() ? target_ : staged_; }
  // Waits while another program holds the new file, then moves the running
  // program aside (the first time in a run) and the new file into its place,
  // one rename right after the other. On failure the launcher under its name
  // is the one that was there before and the new file is dropped.
  Error commit();

 private:
  std::string target_;
  std::string staged_;  // the new launcher beside the running one; empty for other files
  std::string aside_;   // where the running program goes
  bool committed_ = false;
};
