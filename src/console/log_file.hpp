#pragma once

// The launcher's log in the game folder: every log line, byte for byte as
// standard error gets it, appended to a file that outlives the console
// window, so that a player can hand a run to support afterwards.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

// A log past this size is set aside at start, so that the file stays small.
inline constexpr std::int64_t logFileLimit = 1 << 20;

class LogFile {
 public:
  // Opens the log at `path` for appending, creating it when missing. A file
  // of more than `limit` bytes is first renamed to "<path>.1", replacing the
  // one set aside before. A log that cannot be opened leaves this closed.
  static LogFile open(const std::string& path, std::int64_t limit);

  // Appends the line in one write. A failure is ignored: the log never
  // changes the run.
  void append(std::string_view line);
  bool isOpen() const { return file_.isOpen(); }

 private:
  platform::File file_;
};

// The process's log, `logFileName` in the working directory, opened once at
// start; until then, and when it cannot be opened, lines go to standard
// error alone.
void openLogFile();
void appendToLogFile(std::string_view line);
