// libFuzzer target for the log-line renderer: arbitrary bytes as the message,
// the attribute keys and the values of every kind LogValue takes (texts,
// errors, integers, booleans, the Latest record and the Updates list), at
// any local time. Built by the LAUNCHER_FUZZ option of the top CMakeLists.txt;
// scripts/fuzz builds and runs it.
//
// It stops when a line
//  - does not start with the "YYYY/MM/DD hh:mm:ss " stamp of its time, then
//    INFO or ERROR, a blank and the message as given;
//  - cannot be read back: every attribute is a blank, the key, "=" and the
//    value, each either bare or in double quotes, and unquoting gives back
//    the exact bytes (the line ends right after the last value, with "\n");
//  - holds a control character, a raw code point that is no letter, mark,
//    number, punctuation or symbol inside quotes, or invalid UTF-8 anywhere
//    in its attributes;
//  - is not one line with a valid message: exactly one line feed, at the end,
//    and no carriage return;
// or when a text that needs no quotes (non-empty, valid UTF-8, no control
// character, blank, "=" or '"', nothing outside those categories, no U+FFFD)
// does not pass through unchanged, or an integer or boolean is quoted.

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "check.hpp"
#include "console/log.hpp"

namespace {

bool needsNoQuotes(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t n = utf8::decode(text, i, c);
    if (n == 0) return false;
    if (c < 0x80 && (c < 0x20 || c == ' ' || c == '=' || c == '"')) return false;
    if (c >= 0x80 && (c == 0xFFFD || !isLetterMarkNumberPunctuationSymbol(c))) return false;
    i += n;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

unsigned long hexValue(std::string_view digits) {
  unsigned long value = 0;
  for (const char d : digits) {
    CHECK((d >= '0' && d <= '9') || (d >= 'a' && d <= 'f'));
    value = value * 16 + static_cast<unsigned long>(d <= '9' ? d - '0' : d - 'a' + 10);
  }
  return value;
}

// Reads the quoted text that opens at line[pos]; pos ends after the closing
// quote. Every raw character must be one that needs no escape.
std::string unquote(std::string_view line, std::size_t& pos) {
  CHECK(line[pos] == '"');
  ++pos;
  std::string out;
  for (;;) {
    CHECK(pos < line.size());
    const char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c != '\\') {
      char32_t codePoint;
      const std::size_t n = utf8::decode(line, pos, codePoint);
      CHECK(n > 0);
      if (codePoint < 0x80) {
        CHECK(codePoint >= 0x20 && codePoint != 0x7F);
      } else {
        CHECK(isLetterMarkNumberPunctuationSymbol(codePoint));
      }
      out.append(line.substr(pos, n));
      pos += n;
      continue;
    }
    CHECK(pos + 1 < line.size());
    const char kind = line[pos + 1];
    pos += 2;
    const auto digits = [&](std::size_t count) {
      CHECK(line.size() - pos >= count);
      const unsigned long value = hexValue(line.substr(pos, count));
      pos += count;
      return value;
    };
    switch (kind) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': out += static_cast<char>(digits(2)); break;
      case 'u':
      case 'U': {
        const auto codePoint = static_cast<char32_t>(digits(kind == 'u' ? 4 : 8));
        // Only what would not stand raw is escaped this way.
        CHECK(codePoint >= 0x80 && codePoint <= 0x10FFFF && (kind == 'u') == (codePoint <= 0xFFFF));
        CHECK(!(codePoint >= 0xD800 && codePoint <= 0xDFFF));
        CHECK(!isLetterMarkNumberPunctuationSymbol(codePoint));
        appendUtf8(out, codePoint);
        break;
      }
      default: CHECK(false);
    }
  }
}

// A key or a value: quoted, or bare up to the next blank, "=" or line feed.
std::string token(std::string_view line, std::size_t& pos, bool& quoted) {
  CHECK(pos < line.size());
  quoted = line[pos] == '"';
  if (quoted) return unquote(line, pos);
  const std::size_t end = line.find_first_of(" =\n", pos);
  CHECK(end != std::string_view::npos);
  std::string bare(line.substr(pos, end - pos));
  pos = end;
  return bare;
}

struct Attr {
  std::string key;
  LogValue value;
};

std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

LogValue value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 11)) {
    case 0: return LogValue(in.ConsumeBool());
    case 1: return LogValue(in.ConsumeIntegral<int>());
    case 2: return LogValue(in.ConsumeIntegral<long>());
    case 3: return LogValue(in.ConsumeIntegral<long long>());
    case 4: return LogValue(in.ConsumeIntegral<unsigned>());
    case 5: return LogValue(in.ConsumeIntegral<unsigned long>());
    case 6: return LogValue(in.ConsumeIntegral<unsigned long long>());
    case 7: return LogValue(Error(text(in)));
    case 8: {
      Latest latest{text(in), text(in), text(in), text(in), text(in)};
      return LogValue(latest);
    }
    case 9: {
      Updates updates(in.ConsumeIntegralInRange(0, 3));
      for (UpdateEntry& entry : updates) {
        entry.Update = {text(in), text(in), text(in), text(in), text(in), text(in), in.ConsumeBool(), text(in)};
      }
      return LogValue(updates);
    }
    case 10: return LogValue(text(in).c_str());
    default: return LogValue(text(in));
  }
}

std::string render(const LocalTime& time, Level level, std::string_view message, const std::vector<Attr>& a) {
  switch (a.size()) {
    case 0: return renderLogLine(time, level, message, {});
    case 1: return renderLogLine(time, level, message, {{a[0].key, a[0].value}});
    case 2: return renderLogLine(time, level, message, {{a[0].key, a[0].value}, {a[1].key, a[1].value}});
    case 3:
      return renderLogLine(time, level, message,
                           {{a[0].key, a[0].value}, {a[1].key, a[1].value}, {a[2].key, a[2].value}});
    default:
      return renderLogLine(
          time, level, message,
          {{a[0].key, a[0].value}, {a[1].key, a[1].value}, {a[2].key, a[2].value}, {a[3].key, a[3].value}});
  }
}

// The stamp's fields read back from its fixed positions.
void checkStamp(std::string_view line, const LocalTime& t) {
  CHECK(line.size() >= 20);
  const auto field = [&](std::size_t at, std::size_t width, int expected) {
    int value = -1;
    const auto [end, error] = std::from_chars(line.data() + at, line.data() + at + width, value);
    CHECK(error == std::errc() && end == line.data() + at + width && value == expected);
  };
  field(0, 4, t.year);
  CHECK(line[4] == '/');
  field(5, 2, t.month);
  CHECK(line[7] == '/');
  field(8, 2, t.day);
  CHECK(line[10] == ' ');
  field(11, 2, t.hour);
  CHECK(line[13] == ':');
  field(14, 2, t.minute);
  CHECK(line[16] == ':');
  field(17, 2, t.second);
  CHECK(line[19] == ' ');
  for (std::size_t i = 0; i < 19; ++i) CHECK(line[i] != '-' && line[i] != '+');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const LocalTime time{in.ConsumeIntegralInRange(0, 9999), in.ConsumeIntegralInRange(1, 12),
                       in.ConsumeIntegralInRange(1, 31),   in.ConsumeIntegralInRange(0, 23),
                       in.ConsumeIntegralInRange(0, 59),   in.ConsumeIntegralInRange(0, 60)};
  const Level level = in.ConsumeBool() ? Level::Info : Level::Error;
  const std::string message = in.ConsumeRandomLengthString(256);
  std::vector<Attr> attrs;
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    std::string key = text(in);
    attrs.push_back({std::move(key), value(in)});
  }

  const std::string line = render(time, level, message, attrs);
  checkStamp(line, time);
  const std::string head = level == Level::Info ? "INFO " : "ERROR ";
  CHECK(line.compare(20, head.size(), head) == 0);
  CHECK(line.compare(20 + head.size(), message.size(), message) == 0);

  const std::string_view rest = std::string_view(line).substr(20 + head.size() + message.size());
  CHECK(validUtf8(rest));
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) CHECK(static_cast<unsigned char>(rest[i]) >= 0x20);
  std::size_t pos = 0;
  for (const Attr& attr : attrs) {
    CHECK(rest[pos++] == ' ');
    bool quoted = false;
    CHECK(token(rest, pos, quoted) == attr.key);
    CHECK(quoted == !needsNoQuotes(attr.key));
    CHECK(rest[pos++] == '=');
    const std::string shown = token(rest, pos, quoted);
    CHECK(shown == attr.value.text());
    if (attr.value.quotable()) {
      CHECK(quoted == !needsNoQuotes(attr.value.text()));
    } else {
      CHECK(!quoted);
    }
  }
  CHECK(rest.substr(pos) == "\n");

  if (message.find_first_of("\r\n") == std::string::npos) {
    CHECK(line.find('\n') == line.size() - 1 && line.find('\r') == std::string::npos);
  }
  if (validUtf8(message)) CHECK(validUtf8(line));

  // Integers and booleans are shown as they are and need no quotes.
  for (const Attr& attr : attrs) {
    if (attr.value.quotable()) continue;
    const std::string& shown = attr.value.text();
    if (shown == "true" || shown == "false") continue;
    long long signedValue = 0;
    unsigned long long unsignedValue = 0;
    const char* end = shown.data() + shown.size();
    CHECK((std::from_chars(shown.data(), end, signedValue).ptr == end) ||
          (std::from_chars(shown.data(), end, unsignedValue).ptr == end));
  }

  const std::string quoted = quoteIfNeeded(message);
  CHECK((quoted == message) == needsNoQuotes(message));

  const Error error(message);
  const std::string fatalLine = renderFatalLine(time, error);
  checkStamp(fatalLine, time);
  CHECK(fatalLine.compare(20, std::string::npos, message + "\n") == 0);
  return 0;
}
