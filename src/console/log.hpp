#pragma once

// Time-stamped log lines on standard error and in the log file.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/records.hpp"
#include "platform/platform.hpp"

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

// Renders one line, appends it to the log file and queues it for standard
// error, where the console writer writes it in one write, in order. Usable
// from the first instruction of main; a failed write is ignored.
void logLine(Level level, std::string_view message, std::initializer_list<LogAttr> attrs = {});

// Writes the date, the time and the bare error text, waits until the console
// has it (and for Enter, when the window would close with the process), then
// ends the process with exit status 1: nothing else runs, nothing is closed.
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
