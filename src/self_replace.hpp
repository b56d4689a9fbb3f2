#pragma once

// The launcher may be among the files that an update installs. Its own file
// cannot be written while it runs (Windows refuses to open it, Linux answers
// "Text file busy"), but it can be renamed: the running file is moved aside to
// "<name>.old" and the new one is written where it was. The new launcher takes
// over at the next start, which removes the leftover.

#include <string>

#include "error.hpp"

// Takes the running program's path while it still names the program, and
// removes a "<name>.old" that an earlier run left beside it. Quietly, ignoring
// failure: the old program may still be closing.
void startSelfReplacement();

// Makes the file at this absolute path count as the running program (tests
// point it at a file of their own).
void setRunningProgram(const std::string& absolutePath);

// Made before an extracted file is opened. When the file is the running
// program, it moves the running program aside. Unless commit() is called, it
// puts the running program back when it goes out of scope, so that a failed
// write never leaves the folder without a launcher: the file written to the
// target must be closed by then (declare it after this object).
class SelfReplacement {
 public:
  explicit SelfReplacement(const std::string& target);
  ~SelfReplacement();
  SelfReplacement(const SelfReplacement&) = delete;
  SelfReplacement& operator=(const SelfReplacement&) = delete;

  // Why the running program could not be moved aside; the target must then
  // not be opened.
  const Error& error() const { return error_; }
  // The new file has been written whole.
  void commit();

 private:
  std::string target_;  // absolute
  std::string aside_;   // where the running program went; empty when it was not moved
  Error error_;
  bool committed_ = false;
};
