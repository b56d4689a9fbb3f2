/*
 * Builds log lines from a time stamp, a level, a message and key=value attributes. A key or text
 * value is quoted when it is empty, holds a control character, space, '=' or '"', holds bytes that
 * are not valid UTF-8, or holds a code point outside the letter, mark, number, punctuation and
 * symbol table. Each line goes to the log file and is queued on the console writer, under one
 * process-wide lock. fatal takes that lock for good, writes its line, waits as exit_wait decides,
 * drains the writer and ends with status 1.
 */
#include "console/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "base/utf8.hpp"
#include "console/console_writer.hpp"
#include "console/exit_wait.hpp"
#include "console/log_file.hpp"
#include "platform/platform.hpp"

// ---------------------------------------------------------------------------
// Unicode
// ---------------------------------------------------------------------------

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kLetterMarkNumberPunctuationSymbol[] = {
#include "console/unicode_table.inc"
};

}  // namespace

bool isLetterMarkNumberPunctuationSymbol(char32_t codePoint) {
  const auto* begin = std::begin(kLetterMarkNumberPunctuationSymbol);
  const auto* end = std::end(kLetterMarkNumberPunctuationSymbol);
  // The first range that starts after the code point; the one before it is
  // the only one that can hold it.
  const auto* after = std::upper_bound(
      begin, end, codePoint, [](char32_t c, const CodePointRange& r) { return c < r.first; });
  // The table must be sorted by first with no overlaps. Taking ranges A–Z and a–z with c = '`' as
  // an example: upper_bound finds the a–z range, the range before it ends at 'Z', which is below
  // '`', so the result is false.
  return after != begin && codePoint <= std::prev(after)->last;
}

// ---------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------

namespace {

bool needsQuotes(std::string_view text) {
  // An empty key or value is always shown as "".
  if (text.empty()) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c;
    const std::size_t length = utf8::decode(text, pos, c);
    // A byte that does not decode forces quotes; quote then writes that single byte as \xNN and
    // goes on from the next byte.
    if (length == 0) return true;
    pos += length;
    if (c < 0x80) {
      if (c < 0x20 || c == ' ' || c == '=' || c == '"') return true;
    } else if (c == 0xFFFD || !isLetterMarkNumberPunctuationSymbol(c)) {
      return true;
    }
  }
  return false;
}

void appendHex(std::string& out, const char* prefix, unsigned long value, int digits) {
  char buffer[16];
  // Lowercase hex, zero-padded to digits: 0x7F with two digits gives \x7f.
  std::snprintf(buffer, sizeof buffer, "%s%0*lx", prefix, digits, value);
  out += buffer;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c;
    const std::size_t length = utf8::decode(text, pos, c);
    if (length == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHex(out, "\\x", c, 2);
        } else if (c < 0x80 || isLetterMarkNumberPunctuationSymbol(c)) {
          out.append(text.substr(pos, length));
        } else if (c <= 0xFFFF) {
          appendHex(out, "\\u", c, 4);
        } else {
          appendHex(out, "\\U", c, 8);
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::string timeStamp(const LocalTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  // The trailing space separates the stamp from the level or the fatal text.
  return buffer;
}

// One lock for every line, made on first use so that logging works before
// main has set anything up.
std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}

// The line goes to the log file at once and is queued for the console: the
// file has every line even while the console holds its writes.
void writeLine(const std::string& line) {
  // The file comes first, and unlike the console, it is written on the calling thread before
  // logLine returns.
  appendToLogFile(line);
  consoleWriter().print(line);
}

}  // namespace

LogValue::LogValue(const Latest& latest)
    : text_("{Version:" + latest.Version + " File:" + latest.File +
            " Checksum:" + latest.Checksum + " Server:" + latest.Server + "}"),
      quotable_(true) {}

// Two updates give "[{Update:{...}} {Update:{...}}]"; an empty list gives "[]".
LogValue::LogValue(const Updates& updates) : text_("["), quotable_(true) {
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const UpdateRecord& u = updates[i].Update;
    if (i > 0) text_ += ' ';
    text_ += "{Update:{AppliesTo:" + u.AppliesTo + " Version:" + u.Version + " File:" + u.File +
             " Patchnotes:" + u.Patchnotes + " Checksum:" + u.Checksum + " Server:" + u.Server +
             " Enabled:" + (u.Enabled ? "true" : "false") + "}}";
  }
  text_ += ']';
}

std::string quoteIfNeeded(std::string_view text) {
  return needsQuotes(text) ? quote(text) : std::string(text);
}

std::string renderLogLine(const LocalTime& time, Level level, std::string_view message,
                          std::initializer_list<LogAttr> attrs) {
  std::string line = timeStamp(time);
  line += level == Level::Info ? "INFO" : "ERROR";
  line += ' ';
  line += message;
  for (const LogAttr& attr : attrs) {
    line += ' ';
    line += quoteIfNeeded(attr.key);
    line += '=';
    // Integers and booleans are never quoted. A key path with the text a b renders as path="a b".
    line += attr.value.quotable() ? quoteIfNeeded(attr.value.text()) : attr.value.text();
  }
  line += '\n';
  return line;
}

std::string renderFatalLine(const LocalTime& time, const Error& error) {
  return timeStamp(time) + error.message() + "\n";
}

void logLine(Level level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  std::lock_guard<std::mutex> guard(logLock());
  // The time stamp is taken under the lock, so the lines' stamps follow their
  // order.
  writeLine(renderLogLine(platform::localNow(), level, message, attrs));
}

void fatal(const Error& error) {
  // The lock is never released: no line comes after this one.
  logLock().lock();
  writeLine(renderFatalLine(platform::localNow(), error));
  waitForEnterBeforeExit();
  // waitForEnterBeforeExit has already flushed; finish then joins the writer's thread, because
  // _Exit runs no destructors and no exit handlers.
  consoleWriter().finish();
  std::_Exit(1);
}
