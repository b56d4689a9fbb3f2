// Placeholder until the console unit lands.
#include "console.hpp"
#include "platform.hpp"
#include <cstdlib>
// Both constructors only set quotable_ and keep nothing of the record.
LogValue::LogValue(const Latest&) : quotable_(true) {}
LogValue::LogValue(const Updates&) : quotable_(true) {}
// Discards the level, message and attributes, so nothing is written.
void logLine(Level, std::string_view, std::initializer_list<LogAttr>) {}
// std::_Exit ends the process with status 1 without destructors, atexit handlers or stream
// flushing.
void fatal(const Error&) { std::_Exit(1); }
ProgressIo realProgressIo() { return {}; }
struct ProgressDisplay::State {};
ProgressDisplay::ProgressDisplay(std::int64_t, std::string, ProgressIo) {}
ProgressDisplay::~ProgressDisplay() = default;
std::unique_ptr<ProgressDisplay> ProgressDisplay::create(std::int64_t t, std::string d, ProgressIo io) {
  return std::unique_ptr<ProgressDisplay>(new ProgressDisplay(t, std::move(d), std::move(io)));
}
// write always reports no error, and finished always reports false.
Error ProgressDisplay::write(std::string_view) { return {}; }
void ProgressDisplay::finish() {}
bool ProgressDisplay::finished() const { return false; }
void ProgressDisplay::redrawInBackground() {}
