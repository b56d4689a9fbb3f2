#pragma once

// The console unit: time-stamped log lines and the byte-count progress
// display, both on standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "records.hpp"

// ---------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------

enum class Level { Info, Error };

// An attribute value, rendered to text when it is made. Texts, errors,
// records and lists go through the quoting rule when the line is rendered;
// integers and booleans never need it.
class LogValue {
 public:
  LogValue(const char* text) : LogValue(std::string_view(text)) {}
  LogValue(std::string_view text) : text_(text), quotable_(true) {}
  LogValue(const std::string& text) : LogValue(std::string_view(text)) {}
  LogValue(bool value) : text_(value ? "true" : "false"), quotable_(false) {}
  LogValue(int value) : text_(std::to_string(value)), quotable_(false) {}
  LogValue(long value) : text_(std::to_string(value)), quotable_(false) {}
  LogValue(long long value) : text_(std::to_string(value)), quotable_(false) {}
  LogValue(unsigned value) : text_(std::to_string(value)), quotable_(false) {}
  LogValue(unsigned long value) : text_(std::to_string(value)), quotable_(false) {}
  LogValue(unsigned long long value) : text_(std::to_string(value)), quotable_(false) {}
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

// A local wall-clock time, as the platform reads it.
struct LocalTime {
  int year, month, day, hour, minute, second;
};

// Renders one line and writes it to standard error in one write, under the
// logger's lock. Usable from the first instruction of main; a failed write is
// ignored.
void logLine(Level level, std::string_view message, std::initializer_list<LogAttr> attrs = {});

// Writes the date, the time and the bare error text, then ends the process
// with exit status 1 at once: nothing else runs, nothing is closed.
[[noreturn]] void fatal(const Error& error);

// The pieces of a line, exposed so that they can be checked without a clock
// or a console.
std::string renderLogLine(const LocalTime& time, Level level, std::string_view message,
                          std::initializer_list<LogAttr> attrs);
std::string renderFatalLine(const LocalTime& time, const Error& error);
// A text bare, or in double quotes with escapes when it needs them.
std::string quoteIfNeeded(std::string_view text);
// Whether the code point's general category is a letter, mark, number,
// punctuation or symbol in Unicode 15.0.
bool isLetterMarkNumberPunctuationSymbol(char32_t codePoint);

// ---------------------------------------------------------------------------
// Progress display
// ---------------------------------------------------------------------------

// Where a display gets its time and console width and where its drawings go.
// The program uses the real ones; tests drive a display with fakes.
struct ProgressIo {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<int()> consoleWidth;  // 80 when it cannot be read
  std::function<Error(std::string_view)> write;
  // Spinner mode redraws on a thread of its own every 100 ms unless this is
  // false; tests turn it off and call redrawInBackground themselves.
  bool backgroundRedraw = true;
};

// steady_clock, the console width of standard output, standard error.
ProgressIo realProgressIo();

// A byte amount (or rate) in decimal units: value " 9", unit " B"; value
// "2.8", unit " MB"; value "1000", unit " kB".
struct UnitText {
  std::string value;
  std::string unit;
};
UnitText unitText(std::int64_t bytes);
UnitText unitText(double bytes);

// Whole seconds as 0s, 45s, 1m5s, 2h0m3s.
std::string durationText(std::int64_t seconds);

class ProgressDisplay {
 public:
  // total is a byte count of 0 or more (bar mode), or -1 (spinner mode). The
  // display is drawn at once.
  static std::unique_ptr<ProgressDisplay> create(std::int64_t total, std::string description,
                                                 ProgressIo io = realProgressIo());
  // Stops and joins the background redraw; the console is left as it is.
  ~ProgressDisplay();

  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Counts the block's length and redraws. The returned error is empty on
  // success; the whole block is always taken.
  Error write(std::string_view block);
  // Draws the final state and ends the line.
  void finish();
  bool finished() const;

  // One tick of the spinner's background redraw. False once the display is
  // finished: from then on the redraw has stopped for good.
  bool redrawInBackground();

 private:
  ProgressDisplay(std::int64_t total, std::string description, ProgressIo io);
  void startBackgroundRedraw();
  struct State;
  std::unique_ptr<State> state_;
};
