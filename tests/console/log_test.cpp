// Log lines: how a line and each kind of value look on the console.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console/log.hpp"

namespace {

// A fixed local time, so every rendered line starts the same way; the fields are year, month, day,
// hour, minute and second, and single-digit parts come out zero-padded, as in "03" and "05".
const LocalTime kMorning{2024, 3, 7, 9, 5, 2};

// The rendered attribute, without the date, time, level and message.
std::string renderAttr(std::string_view key, const LogValue& value) {
  // A line without attributes ends after the message; with attributes, one space follows the
  // message, so the attribute text starts right after this prefix.
  const std::string prefix = "2024/03/07 09:05:02 INFO m ";
  // Only one attribute is passed, so everything after the prefix and before the line feed belongs
  // to it.
  std::string line = renderLogLine(kMorning, Level::Info, "m", {{key, value}});
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.back(), '\n');
  // Drops the prefix and the trailing line feed; for key "version" and value "0.2" the line
  // "2024/03/07 09:05:02 INFO m version=0.2\n" yields "version=0.2".
  return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

// One table row: the label printed on failure, the key and value given to renderAttr, and the
// exact text expected back.
struct AttrCase {
  const char* what;
  std::string key;
  LogValue value;
  std::string rendered;
};

// Each record carries a SHA-256, which the renderings below never show.
constexpr const char* kSampleSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Latest sampleLatest() {
  // The positional fields are Version, File, Checksum, Server and the SHA-256; the expected
  // rendering lists only the first four.
  return Latest{"1.0", "client-1.0.zip", "9e107d9d372bb6826bd81d3542a419d6", "main", kSampleSha256};
}

Updates sampleUpdates() {
  // Two default entries whose Update parts are filled in afterwards; the first one's notes contain
  // a line break, and the second one's notes are empty.
  Updates updates(2);
  updates[0].Update = {"1.0", "1.1", "update-1.1.zip", "Fixes crashes\nNew map", "abc", "main",
                       true, kSampleSha256};
  // Empty notes render as "Patchnotes:" with nothing after it, not as a quoted empty string.
  updates[1].Update = {"1.1", "1.2", "update-1.2.zip", "", "def", "eu", false, kSampleSha256};
  return updates;
}

// A value stays bare unless it is empty or has a blank, an equals sign, a double quote, a control
// or unusual character, or invalid UTF-8; once quoted, backslashes are doubled and such characters
// are escaped.
TEST(LogLine, AttributeRendering) {
  const AttrCase cases[] = {
      {"empty text", "expected", std::string(), "expected=\"\""},
      {"version without blanks", "version", "0.2", "version=0.2"},
      {"digest", "got", "9e107d9d372bb6826bd81d3542a419d6",
       "got=9e107d9d372bb6826bd81d3542a419d6"},
      {"Windows path without blanks", "path", "C:\\Games\\Qv\\bin\\client\\Qv_client.exe",
       "path=C:\\Games\\Qv\\bin\\client\\Qv_client.exe"},
      {"Windows path with a blank", "path", "C:\\Program Files\\Qv\\Qv_client.exe",
       "path=\"C:\\\\Program Files\\\\Qv\\\\Qv_client.exe\""},
      {"text with a blank", "game", "not launched", "game=\"not launched\""},
      {"text without a blank", "game", "launched", "game=launched"},
      {"true", "keep_downloads", true, "keep_downloads=true"},
      {"false", "keep_downloads", false, "keep_downloads=false"},
      {"status code", "status", 404, "status=404"},
      {"byte count", "written", std::int64_t{1048576}, "written=1048576"},
      {"negative integer", "written", std::int64_t{-12}, "written=-12"},
      {"largest integer", "written", std::int64_t{9223372036854775807},
       "written=9223372036854775807"},
      {"equals sign", "version", "a=b", "version=\"a=b\""},
      {"double quote", "version", "say\"hi", "version=\"say\\\"hi\""},
      {"control characters", "version", "a\tb\nc\rd\a\b\f\v",
       "version=\"a\\tb\\nc\\rd\\a\\b\\f\\v\""},
      {"other control characters", "version", std::string("\x01x\x1f\0", 4),
       "version=\"\\x01x\\x1f\\x00\""},
      {"DEL alone stays bare", "version", "a\x7f", "version=a\x7f"},
      {"DEL inside quotes", "version", "a \x7f", "version=\"a \\x7f\""},
      {"non-ASCII letters and marks", "version", "caf\xc3\xa9-e\xcc\x81",
       "version=caf\xc3\xa9-e\xcc\x81"},
      {"no-break space", "version", "1.0\xc2\xa0" "beta", "version=\"1.0\\u00a0beta\""},
      {"line separator", "version", "a\xe2\x80\xa8", "version=\"a\\u2028\""},
      {"private use", "version", "x\xee\x80\x80", "version=\"x\\ue000\""},
      {"emoji is a symbol", "version", "\xf0\x9f\x98\x80", "version=\xf0\x9f\x98\x80"},
      {"private use above the BMP", "version", "\xf3\xb0\x80\x80", "version=\"\\U000f0000\""},
      {"unassigned above the BMP", "version", "\xf0\xae\xaf\xb0", "version=\"\\U0002ebf0\""},
      {"replacement character stays itself", "version", "a\xef\xbf\xbd",
       "version=\"a\xef\xbf\xbd\""},
      {"invalid byte", "version", "ab\xff" "c", "version=\"ab\\xff" "c\""},
      {"overlong form", "version", "\xc0\xaf", "version=\"\\xc0\\xaf\""},
      {"encoded surrogate", "version", "\xed\xa0\x80", "version=\"\\xed\\xa0\\x80\""},
      {"above U+10FFFF", "version", "\xf4\x90\x80\x80", "version=\"\\xf4\\x90\\x80\\x80\""},
      {"cut sequence before ASCII", "version", "\xe2\x82" "A", "version=\"\\xe2\\x82" "A\""},
      {"cut sequence at the end", "version", "x\xe2\x82", "version=\"x\\xe2\\x82\""},
      {"error with quoted URL", "request",
       Error("Get \"https://localhost:47443/latest.json\": connection refused"),
       "request=\"Get \\\"https://localhost:47443/latest.json\\\": connection refused\""},
      {"error without blanks", "error", Error("EOF"), "error=EOF"},
      {"Latest record", "version", sampleLatest(),
       "version=\"{Version:1.0 File:client-1.0.zip Checksum:9e107d9d372bb6826bd81d3542a419d6 "
       "Server:main}\""},
      {"Updates list with a line break", "version", sampleUpdates(),
       "version=\"[{Update:{AppliesTo:1.0 Version:1.1 File:update-1.1.zip Patchnotes:Fixes "
       "crashes\\nNew map Checksum:abc Server:main Enabled:true}} {Update:{AppliesTo:1.1 "
       "Version:1.2 File:update-1.2.zip Patchnotes: Checksum:def Server:eu Enabled:false}}]\""},
      {"empty Updates list", "version", Updates{}, "version=[]"},
      {"key with a blank", "odd key", "v", "\"odd key\"=v"},
  };
  // The key is checked too: the last case shows a key with a blank gets quoted just like a value.
  for (const AttrCase& c : cases) {
    EXPECT_EQ(renderAttr(c.key, c.value), c.rendered) << c.what;
  }
}

// Record fields are not escaped one by one; the record's blanks cause the whole value to be
// quoted, and only then do the quote in File and the backslash in Checksum get escaped, once each.
TEST(LogLine, RecordFieldsAreEscapedOnlyAsPartOfTheWholeValue) {
  Latest latest{"2.0", "a\"b.zip", "c\\d", "s", ""};
  EXPECT_EQ(renderAttr("version", latest),
            "version=\"{Version:2.0 File:a\\\"b.zip Checksum:c\\\\d Server:s}\"");
}

// Each expected line is built by hand, so a change to spacing, padding or order shows up as a
// plain string mismatch.
TEST(LogLine, WholeLines) {
  struct LineCase {
    const char* what;
    std::string rendered;
    std::string expected;
  };
  // The year 987 is padded to "0987", the message is copied verbatim even with "=" and quotes in
  // it, and the attributes keep the order of the call.
  const LineCase cases[] = {
      {"INFO without attributes",
       renderLogLine(kMorning, Level::Info, "Starting update loop.", {}),
       "2024/03/07 09:05:02 INFO Starting update loop.\n"},
      {"message verbatim, error quoted",
       renderLogLine({2023, 12, 31, 23, 59, 59}, Level::Error, "Error opening file: a=b \"x\":",
                     {{"file", Error("open game.json: No such file or directory")}}),
       "2023/12/31 23:59:59 ERROR Error opening file: a=b \"x\": file=\"open game.json: No such "
       "file or directory\"\n"},
      {"two attributes in call order",
       renderLogLine({987, 1, 2, 0, 0, 0}, Level::Error, "Checksum mismatch:",
                     {{"expected", ""}, {"got", "d41d8cd98f00b204e9800998ecf8427e"}}),
       "0987/01/02 00:00:00 ERROR Checksum mismatch: expected=\"\" "
       "got=d41d8cd98f00b204e9800998ecf8427e\n"},
      {"a value with a line break stays on one line",
       renderLogLine(kMorning, Level::Info, "Fetched updates:", {{"version", sampleUpdates()}}),
       "2024/03/07 09:05:02 INFO Fetched updates: version=\"[{Update:{AppliesTo:1.0 Version:1.1 "
       "File:update-1.1.zip Patchnotes:Fixes crashes\\nNew map Checksum:abc Server:main "
       "Enabled:true}} {Update:{AppliesTo:1.1 Version:1.2 File:update-1.2.zip Patchnotes: "
       "Checksum:def Server:eu Enabled:false}}]\"\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(c.rendered, c.expected) << c.what;
  }
}

// A backslash alone never forces quoting; with a blank the value is quoted and the backslash
// doubled; the empty string becomes two quote marks.
TEST(LogLine, QuoteIfNeededOnItsOwn) {
  EXPECT_EQ(quoteIfNeeded("a\\b"), "a\\b");
  EXPECT_EQ(quoteIfNeeded("a \\b"), "\"a \\\\b\"");
  EXPECT_EQ(quoteIfNeeded(""), "\"\"");
}

// A fatal line has no level and no key: the date, the time and then the error text, unquoted even
// though it has blanks and a quote.
TEST(FatalLine, DateTimeAndBareErrorText) {
  EXPECT_EQ(renderFatalLine({2024, 1, 5, 7, 8, 9},
                            Error("invalid character '\"' after object key:value pair")),
            "2024/01/05 07:08:09 invalid character '\"' after object key:value pair\n");
}

TEST(FatalLineDeathTest, ExitsWithStatusOne) {
  // The empty pattern accepts any stderr output, so only the exit status of 1 is checked.
  EXPECT_EXIT(fatal(Error("unexpected end of JSON input")), ::testing::ExitedWithCode(1), "");
}

}  // namespace
