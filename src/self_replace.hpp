#pragma once

// The launcher may be among the files that an update installs. Its own file
// cannot be written while it runs (Windows refuses to open it, Linux answers
// "Text file busy"), but it can be renamed. So the new launcher is written
// beside it as "<name>.new"; once that file is complete, the running one is
// renamed to "<name>.old" and the new one takes its name. The new launcher
// takes over at the next start, which removes the leftovers.
//
// Writing beside it first means that a failed or broken-off write never
// touches the running launcher: only the two renames stand between the old
// launcher and the new one.

#include <string>

#include "error.hpp"

// Takes the running program's path while it still names the program (on Linux
// it follows a renamed file), and removes the "<name>.old" and "<name>.new"
// that an earlier run left beside it. Quietly, ignoring failure: the old
// program may still be closing.
void startSelfReplacement();

// Makes the file at this absolute path count as the running program (tests
// point it at a file of their own).
void setRunningProgram(const std::string& absolutePath);

// Whether the path, relative to the working directory, names the running
// program's file (or the file that replaced it in this run).
bool isRunningProgram(const std::string& path);

// Made for each extracted file before it is opened. Open path() instead of
// the target; once the file is written whole and closed, commit() puts it in
// place. When the target is the running program, path() is the file beside
// it and commit() swaps the two; otherwise path() is the target and commit()
// does nothing. Without a commit, the file beside the program is removed.
class SelfReplacement {
 public:
  explicit SelfReplacement(const std::string& target);
  ~SelfReplacement();
  SelfReplacement(const SelfReplacement&) = delete;
  SelfReplacement& operator=(const SelfReplacement&) = delete;

  const std::string& path() const { return staged_.empty() ? target_ : staged_; }
  // Moves the running program aside and the new file into its place. On
  // failure the running program is back under its name and the new file is
  // gone.
  Error commit();

 private:
  std::string target_;
  std::string staged_;  // the new launcher beside the running one; empty for other files
  std::string aside_;   // where the running program goes
  bool committed_ = false;
};
