#pragma once

#include <string>
#include <utility>

// The result of a fallible operation: empty on success, otherwise a failure
// carrying the message text that log lines show. Failures are returned, never
// thrown.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when this holds a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};
