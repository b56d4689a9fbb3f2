#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"
#include "records.hpp"

// ---------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------

enum class Level { Info, Error };

// An attribute value, rendered when it is made. Texts, errors, records and
// lists go through the quoting rule when the line is rendered; integers and
// booleans never need it.
class LogValue {
 public:
  LogValue(const char* text) : LogValue(std::string_view(text)) {}
  LogValue(std::string_view text) : text_(text), quotable_(true) {}
  LogValue(const std::string& text) : LogValue(std::string_view(text)) {}
  LogValue(bool value) : text_(value ? "true" : "false"), quotable_(false) {}
  LogValue(int value) : text_(std::to_string(value)), quotable_(false) {}
  LogValue(long value) : text_(std::to_string(value)), quotable_(false) {}
  LogValue(long long value) : text_(std::to_string(value)), quotable_(false) {}
  LogValue(const Error& error) : text_(error.message()), quotable_(true) {}
  LogValue(const Latest& latest);
  LogValue(const Updates& updates);

  const std::string& text() const { return text_; }
  bool quotable() const { return quotable_; }

 private:
  std::string text_;
  bool quotable_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

struct LocalTime {
  int year, month, day, hour, minute, second;
};

// Writes one line to standard error, under the logger's lock, in one write.
// Usable from the first instruction of main; a failed write is ignored.
void logLine(Level level, std::string_view message, std::initializer_list<LogAttr> attrs = {});

// Writes the bare error text with date and time, then ends the process with
// exit status 1 at once.
[[noreturn]] void fatal(const Error& error);

// The pieces of a line, exposed so that they can be checked without a clock.
std::string renderLogLine(const LocalTime& time, Level level, std::string_view message,
                          std::initializer_list<LogAttr> attrs);
std::string renderFatalLine(const LocalTime& time, const Error& error);
// A text bare, or in double quotes with escapes when it needs them.
std::string quoteIfNeeded(std::string_view text);

// ---------------------------------------------------------------------------
// Progress display
// ---------------------------------------------------------------------------

// Where a display gets its time, its console width and writes its drawings.
// The program uses the real ones; tests drive a display with fakes.
struct ProgressIo {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<int()> consoleWidth;  // 80 when it cannot be read
  std::function<Error(std::string_view)> write;
  // Spinner mode redraws in the background every 100 ms unless this is false;
  // tests turn it off and call redrawInBackground themselves.
  bool backgroundRedraw = true;
};

ProgressIo realProgressIo();

class ProgressDisplay {
 public:
  // total is a byte count of 0 or more (bar mode), or -1 (spinner mode).
  static std::unique_ptr<ProgressDisplay> create(std::int64_t total, std::string description,
                                                 ProgressIo io = realProgressIo());
  ~ProgressDisplay();

  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Counts the block's length and redraws. The returned error is empty on
  // success; the block's length is always what was taken.
  Error write(std::string_view block);
  // Draws the final state and ends the line.
  void finish();
  bool finished() const;

  // One tick of the spinner's background redraw.
  void redrawInBackground();

 private:
  ProgressDisplay(std::int64_t total, std::string description, ProgressIo io);
  struct State;
  std::unique_ptr<State> state_;
};
