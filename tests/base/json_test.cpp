/*
 * Table-driven tests for the json module: decoding the state file into Game, latest.json into
 * Latest and updates.json into Updates, and encoding Game back to text. Each table pairs a
 * document with the expected record or with a fragment of the expected error text. Loops fill
 * their outputs with stray values or pre-sized lists first. A pass then also shows that success
 * overwrites the compared fields and that failure resets the record or empties the list. The
 * fields() overloads turn records into tuples for a single comparison, repeat() builds the very
 * large documents, and the encoder tests read their output back through decodeGame.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::string_literals;

// Packs a Game's four members into a tuple, so one EXPECT_EQ compares them all and gtest prints
// both tuples when they differ.
auto fields(const Game& g) { return std::make_tuple(g.Path, g.Version, g.KeepDownloads, g.NoLaunch); }
// Files, FilesSha256 and Size are not in this tuple; the tests that need them check those members
// one by one.
auto fields(const Latest& l) { return std::make_tuple(l.Version, l.File, l.Checksum, l.Server, l.Sha256); }
// Remove, Files, the patch members and Size are not in this tuple; later tests compare them
// directly.
auto fields(const UpdateRecord& u) {
  return std::make_tuple(u.AppliesTo, u.Version, u.File, u.Patchnotes, u.Checksum, u.Server, u.Enabled, u.Sha256);
}

// Appends count copies of unit after reserving the final length, so the string is not regrown on
// the way; repeat("[", 3) gives "[[[", and a count of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// A record that no decoder yields, to see that failures reset the output.
Game strayGame() { return {"stray", "stray", true, true}; }

// ---------------------------------------------------------------------------
// The state file: what decodes, and into what.

struct GameCase {
  // The raw text handed to decodeGame, surrounding whitespace included.
  std::string document;
  Game expected;
};

// Each document must decode without error into exactly the expected record. Keys that are absent,
// null or never matched must leave their field at its zero value rather than "stray". So the
// result is never a blend of the old record and the document.
TEST(JsonDecodeGame, AcceptsAndFills) {
  const std::vector<GameCase> cases = {
      {R"({"path":"p","version":"1","keep_downloads":true,"no_launch":true})", {"p", "1", true, true}},
      {" \t\r\n{ \"version\" : \"1\" } \r\n\t ", {"", "1", false, false}},
      {"{}", {}},
      {"null", {}},
      {" null\n", {}},
      // Keys match without regard to letter case.
      {R"({"Version":"1"})", {"", "1", false, false}},
      {R"({"PATH":"p","Keep_Downloads":true,"NO_LAUNCH":true})", {"p", "", true, true}},
      // Simple case folding: KELVIN SIGN is a k, LONG S an s, escaped or raw.
      {R"({"\u212Aeep_downloads":true})", {"", "", true, false}},
      {"{\"\xE2\x84\xAA" "eep_downloads\":true}", {"", "", true, false}},
      {R"({"ver\u017Fion":"1"})", {"", "1", false, false}},
      {"{\"ver\xC5\xBFion\":\"1\"}", {"", "1", false, false}},
      // Only the JSON keys count.
      {R"({"KeepDownloads":true,"NoLaunch":true,"Path ":"x","versíon":"1","\u212Aversion":"1"})", {}},
      // null gives a field its zero value.
      {R"({"path":null,"version":null,"keep_downloads":null,"no_launch":null})", {}},
      // The last occurrence wins, whatever its letter case.
      {R"({"version":"1","version":"2"})", {"", "2", false, false}},
      {R"({"version":"1","Version":"2"})", {"", "2", false, false}},
      {R"({"Version":"2","version":"1"})", {"", "1", false, false}},
      {R"({"keep_downloads":true,"KEEP_DOWNLOADS":false})", {}},
      {R"({"version":"1","version":null})", {}},
      // Unknown keys are skipped with their whole value, at every depth.
      {R"({"x":{"version":"bad","y":[1,{"z":null},[[]]]},"version":"3","arr":[[],{}],"n":-1.5e3})",
       {"", "3", false, false}},
      {R"({"a":"s","b":1,"c":true,"d":null,"e":[],"f":{},"no_launch":true})", {"", "", false, true}},
      // Numbers beyond a double's range are still valid JSON.
      {R"({"x":1e400,"y":-1E+999,"z":[0.5e309],"version":"4"})", {"", "4", false, false}},
      {"{\"x\":1" + std::string(400, '0') + ".5,\"version\":\"4\"}", {"", "4", false, false}},
      {R"({"x":1e-400,"y":0.0000e99999,"version":"4"})", {"", "4", false, false}},
      // A text may hold anything once escaped.
      {R"({"version":"a\u0000b"})", {"", "a\0b"s, false, false}},
      {"{\"version\":\"\x7F\"}", {"", "\x7F", false, false}},
  };
  for (const GameCase& c : cases) {
    // Because every field starts non-empty or true, an expected {} can pass only if each compared
    // field was reset.
    Game out = strayGame();
    const Error error = json::decodeGame(c.document, out);
    // The error text is streamed only when the check fails, so the report shows why a valid
    // document was refused.
    EXPECT_FALSE(error) << c.document << " -> " << error.message();
    EXPECT_EQ(fields(out), fields(c.expected)) << c.document;
  }
}

// Pairs a document with a piece of the expected message; a case can name a short phrase or a whole
// message.
struct FailureCase {
  std::string document;
  std::string message;  // a part of the error text
};

// Every document here must fail, and the record must come back as Game{}. Neither the stray values
// nor fields read before the fault may survive. The faults include a byte-order mark before the
// value, wrong member or top-level types, comments, trailing commas, raw control characters inside
// strings, bytes after the value and an HTML error page.
TEST(JsonDecodeGame, RejectsAndResets) {
  const std::vector<FailureCase> cases = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"\xEF\xBB\xBFnull", "byte-order mark"},
      {"", "unexpected end of input"},
      {" \n\t", "unexpected end of input"},
      // Types.
      {R"({"keep_downloads":"true"})", "type error at /keep_downloads: expected a boolean or null, found a string"},
      {R"({"keep_downloads":1})", "type error at /keep_downloads: expected a boolean or null, found a number"},
      {R"({"no_launch":{}})", "type error at /no_launch: expected a boolean or null, found an object"},
      {R"({"version":2})", "type error at /version: expected a string or null, found a number"},
      {R"({"version":{}})", "type error at /version: expected a string or null, found an object"},
      {R"({"Version":[]})", "type error at /Version: expected a string or null, found an array"},
      {R"({"path":false})", "type error at /path: expected a string or null, found a boolean"},
      {R"({"version":1e400})", "found a number"},
      // The top level.
      {"[]", "type error at the top level: expected an object or null, found an array"},
      {R"([{"version":"1"}])", "expected an object or null, found an array"},
      {R"("x")", "expected an object or null, found a string"},
      {"1", "expected an object or null, found a number"},
      {"true", "expected an object or null, found a boolean"},
      // Syntax.
      {"{} x", "expected end of input"},
      {"{}{}", "expected end of input"},
      {"null null", "expected end of input"},
      {"{}\0"s, "column 3: syntax error while parsing value - invalid literal; last read: '{}<U+0000>'; expected end of input"},
      {"{}\0{}"s, "invalid literal; last read: '{}<U+0000>'; expected end of input"},
      {"\0"s, "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+0000>'"},
      {"{\"version\":\"1\"\0}"s, "invalid literal; last read: '\"1\"<U+0000>'; expected '}'"},
      {"{\"version\":\"1\0\"}"s, "control character U+0000 (NUL) must be escaped"},
      {"{\"a\":\x01}", "invalid literal; last read: '\"a\":<U+0001>'"},
      {"// note\n{}", "invalid literal"},
      {"{/* note */}", "invalid literal"},
      {"{} // note", "invalid literal"},
      {"# note\n{}", "invalid literal"},
      {R"({"version":"1",})", "unexpected '}'"},
      {R"({"a":[1,],"version":"1"})", "unexpected ']'"},
      {"{\"version\":\"a\x01" "b\"}", "control character U+0001"},
      {"{\"version\":\"a\tb\"}", "control character U+0009"},
      {"{\"version\":\"a\nb\"}", "control character U+000A"},
      {"{\"\x1F\":1}", "control character U+001F"},
      {R"({'version':'1'})", "invalid literal"},
      {R"({version:"1"})", "invalid literal"},
      {R"({"version":"1")", "unexpected end of input"},
      {R"({"version":"1)", "missing closing quote"},
      {R"({"version":"\x41"})", "forbidden character after backslash"},
      {R"({"version":"\u12G4"})", "'\\u' must be followed by 4 hex digits"},
      {R"({"a":nul})", "invalid literal"},
      {R"({"a":NaN})", "invalid literal"},
      {R"({"a":01})", "expected '}'"},
      {R"({"a":-})", "expected digit after '-'"},
      {R"({"a":1.})", "expected digit after '.'"},
      {R"({"a":.5})", "invalid literal"},
      {R"({"a":+1})", "invalid literal"},
      {R"({"a":1e})", "expected '+', '-', or digit after exponent"},
      {R"({"a":1e400x})", "invalid literal"},
      {"<html><body>Not Found</body></html>", "invalid literal; last read: '<'"},
  };
  for (const FailureCase& c : cases) {
    Game out = strayGame();
    const Error error = json::decodeGame(c.document, out);
    ASSERT_TRUE(error) << c.document;
    // Substring match: "found a number" passes whatever path and prefix precede it in the message.
    EXPECT_NE(error.message().find(c.message), std::string::npos) << c.document << " -> " << error.message();
    // Fields read before the fault must not survive: in {"version":"1",} the version was already
    // read, yet it is gone after the error.
    EXPECT_EQ(fields(out), fields(Game{})) << c.document;
  }
}

// ---------------------------------------------------------------------------
// Texts.

struct TextCase {
  std::string body;  // between the quotes of "version"
  std::string expected;
};

TEST(JsonDecodeText, EscapesSurrogatesAndInvalidBytes) {
  // The UTF-8 bytes of U+FFFD, the replacement expected throughout.
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement is per byte, not per broken sequence: E2 82 followed by "(" yields two
  // replacements and then "(", and a five-byte lead gives five. A lone high surrogate followed by
  // another escape gives one replacement and the escape still decodes. An escaped backslash before
  // "ud800" leaves those letters as plain text.
  const std::vector<TextCase> cases = {
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates.
      {R"(\ud800)", fffd},
      {R"(\udc00)", fffd},
      {R"(\ud800x)", fffd + "x"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\ud800\n)", fffd + "\n"},
      {R"(\\ud800)", "\\ud800"},
      // Raw UTF-8 is kept; each byte that is not part of it becomes U+FFFD.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF\xE2\x80\xA8", "\xEF\xBF\xBF\xE2\x80\xA8"},
      {"\xFF", fffd},
      {"a\xC3", "a" + fffd},
      {"\xC3\x28", fffd + "("},
      {"\xE2\x82\x28", fffd + fffd + "("},
      {"\xE2\x82", fffd + fffd},
      {"\xC0\xAF", fffd + fffd},                      // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},           // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},           // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", repeat(fffd, 5)},
      {"\x80x\xBF", fffd + "x" + fffd},
      {"\xF0\x9F\x98", fffd + fffd + fffd},
      {"\xF0\x9F\x98\\\"x", fffd + fffd + fffd + "\"x"},
  };
  for (const TextCase& c : cases) {
    // A body of abc gives {"version":"abc"}.
    const std::string document = R"({"version":")" + c.body + R"("})";
    // A plain Game is enough here, since only Version is checked.
    Game out;
    const Error error = json::decodeGame(document, out);
    EXPECT_FALSE(error) << document << " -> " << error.message();
    EXPECT_EQ(out.Version, c.expected) << document;
  }
}

// A key with an invalid byte does not match version even though its other letters do, so it is
// skipped with its value. The same holds for the all-invalid key and its value. Only the last
// member sets Version, and its lone 0xFF becomes one U+FFFD.
TEST(JsonDecodeText, InvalidBytesInKeysAndUnknownTexts) {
  Game out;
  EXPECT_FALSE(json::decodeGame("{\"\xFF\":\"\xFE\",\"versio\xFF\":\"1\",\"version\":\"\xFF\"}", out));
  EXPECT_EQ(out.Version, "\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------
// Syntax error texts: line and column of the document as given, kept short.

TEST(JsonErrorText, PointsIntoTheDocument) {
  // Messages are matched whole. Columns count input bytes. In the third case, {"path":" takes
  // columns 1 to 9, the three 0xFF bytes 10 to 12, the closing quote 13 and the space 14, so x is
  // at column 15. That is the same as with abc, although the quoted read shows each bad byte as
  // three replacement bytes.
  const std::vector<FailureCase> cases = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"{\n  \"version\": \"1\",\n}",
       "parse error at line 3, column 1: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      // Bytes replaced by U+FFFD before the fault do not shift the column.
      {"{\"path\":\"\xFF\xFF\xFF\" x}",
       "parse error at line 1, column 15: syntax error while parsing object - invalid literal; "
       "last read: '\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\" x'; expected '}'"},
      {"{\"path\":\"abc\" x}",
       "parse error at line 1, column 15: syntax error while parsing object - invalid literal; "
       "last read: '\"abc\" x'; expected '}'"},
      {"\n\n  \xFF", "parse error at line 3, column 3: syntax error while parsing value - invalid literal; "
                     "last read: '<U+000A><U+000A>  \xEF\xBF\xBD'"},
  };
  for (const FailureCase& c : cases) {
    Game out;
    const Error error = json::decodeGame(c.document, out);
    ASSERT_TRUE(error) << c.document;
    EXPECT_EQ(error.message(), c.message);
  }
}

// After 5000 open brackets and an x, the message stays under 200 bytes. It quotes only the tail of
// what was read, marks the cut with a leading "..." and ends at the offending x.
TEST(JsonErrorText, QuotesOnlyTheEndOfALongRead) {
  Game out;
  const Error error = json::decodeGame("{\"x\":" + repeat("[", 5000) + "x", out);
  ASSERT_TRUE(error);
  EXPECT_LT(error.message().size(), 200u) << error.message();
  EXPECT_NE(error.message().find("last read: '...[[[[[[[[[["), std::string::npos) << error.message();
  EXPECT_TRUE(error.message().ends_with("[[[x'")) << error.message();
}

// ---------------------------------------------------------------------------
// Depth: the parser is iterative and skipped values cost no stack.

TEST(JsonDecodeDepth, HundredThousandLevels) {
  constexpr std::size_t kDepth = 100000;
  // 200,000 bytes: 100,000 "[" followed by as many "]".
  const std::string arrays = repeat("[", kDepth) + repeat("]", kDepth);
  // Each level adds the five bytes {"a": so the text is 500,000 + 4 + 100,000 = 600,004 bytes,
  // nesting 100,000 objects around null.
  const std::string objects = repeat("{\"a\":", kDepth) + "null" + repeat("}", kDepth);
  struct DepthCase {
    std::string document;
    bool ok;
    std::string version;
  };
  // A deep array at the top is a type error, and unterminated nesting ends in an end-of-input
  // error. Deep values under unknown keys are skipped whole and a version after them is still
  // read. A deep array given as the version value is a type error.
  const std::vector<DepthCase> gameCases = {
      {arrays, false, ""},
      {repeat("[", kDepth), false, ""},
      {objects, true, ""},
      {repeat("{\"a\":", kDepth), false, ""},
      {"{\"x\":" + arrays + ",\"version\":\"7\"}", true, "7"},
      {"{\"x\":" + objects + ",\"version\":\"7\"}", true, "7"},
      {"{\"version\":" + arrays + "}", false, ""},
  };
  for (const DepthCase& c : gameCases) {
    Game out;
    const Error error = json::decodeGame(c.document, out);
    // Only the first 20 bytes of each document are printed, so a failure does not dump hundreds of
    // kilobytes.
    EXPECT_EQ(!error, c.ok) << c.document.substr(0, 20) << " -> " << error.message();
    EXPECT_EQ(out.Version, c.version) << c.document.substr(0, 20);
  }
  Latest latest;
  // latest.json skips the same deep array and still reads the file member after it.
  EXPECT_FALSE(json::decodeLatest("{\"x\":" + arrays + ",\"file\":\"f\"}", latest));
  EXPECT_EQ(latest.File, "f");
  Updates updates;
  // Must fail: entries of updates.json are objects or null, and the first entry here is itself an
  // array.
  EXPECT_TRUE(json::decodeUpdates(arrays, updates));
  // An entry with a deep array under an unknown key, and an update holding only a deep unknown
  // object, still decode, to one record.
  EXPECT_FALSE(json::decodeUpdates("[{\"x\":" + arrays + ",\"update\":{\"x\":" + objects + "}}]", updates));
  EXPECT_EQ(updates.size(), 1u);
}

// ---------------------------------------------------------------------------
// latest.json

TEST(JsonDecodeLatest, FieldsExtraKeysAndMissingServer) {
  struct LatestCase {
    std::string document;
    Latest expected;
  };
  // The second case hides a server key inside an unknown nested value. Only the object's own
  // members count, so Server stays empty. Without the third argument sha256 is not read, so the
  // last element stays empty in every case.
  const std::vector<LatestCase> cases = {
      {R"({"version":"1.0","file":"game.zip","checksum":"0123","server":"eu"})", {"1.0", "game.zip", "0123", "eu", ""}},
      {R"({"version":"1.0","file":"game.zip","checksum":"0123","extra":{"a":[1,{"server":"x"}]},"n":3})",
       {"1.0", "game.zip", "0123", "", ""}},
      {R"({"FILE":"a.zip","Checksum":"c"})", {"", "a.zip", "c", "", ""}},
      {"null", {}},
  };
  for (const LatestCase& c : cases) {
    // All five tuple members start as "stray", so each expected empty string proves that field was
    // reset.
    Latest out{"stray", "stray", "stray", "stray", "stray"};
    const Error error = json::decodeLatest(c.document, out);
    EXPECT_FALSE(error) << c.document << " -> " << error.message();
    EXPECT_EQ(fields(out), fields(c.expected)) << c.document;
  }
  const std::vector<FailureCase> failures = {
      {R"({"version":1})", "type error at /version: expected a string or null, found a number"},
      {R"({"server":{}})", "type error at /server: expected a string or null, found an object"},
      {"[]", "type error at the top level: expected an object or null, found an array"},
      {"", "unexpected end of input"},
  };
  for (const FailureCase& c : failures) {
    Latest out{"stray", "stray", "stray", "stray", "stray"};
    const Error error = json::decodeLatest(c.document, out);
    ASSERT_TRUE(error) << c.document;
    EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    // On failure the whole Latest goes back to its defaults.
    EXPECT_EQ(fields(out), fields(Latest{}));
  }
}

// ---------------------------------------------------------------------------
// updates.json

TEST(JsonDecodeUpdates, KeepsDocumentOrder) {
  // The six entries include null, an entry whose update is null and one with no update key. Each
  // still takes a slot as an empty record, so positions match the document. The update nested
  // inside "note" is ignored, because only the entry's own member is read.
  const std::string document = R"([
    {"update": {"applies_to": "1", "version": "2", "file": "u2.zip", "patchnotes": "p2",
                "checksum": "c2", "server": "s2", "enabled": true, "extra": [1, 2]}, "note": {"update": 1}},
    {"update": {"applies_to": "0", "version": "1"}},
    null,
    {"update": null},
    {"other": "x"},
    {"Update": {"Applies_To": "2", "VERSION": "3", "Enabled": false}}
  ])";
  Updates out;
  const Error error = json::decodeUpdates(document, out);
  ASSERT_FALSE(error) << error.message();
  const std::vector<UpdateRecord> expected = {
      {"1", "2", "u2.zip", "p2", "c2", "s2", true, ""},
      {"0", "1", "", "", "", "", false, ""},
      {},
      {},
      {},
      {"2", "3", "", "", "", "", false, ""},
  };
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Records are compared by position; Update is the record held by each entry.
    EXPECT_EQ(fields(out[i].Update), fields(expected[i])) << "entry " << i;
  }
}

// A repeated update member replaces the earlier record whole: the first entry loses file "a", and
// a final update of null leaves an empty record.
TEST(JsonDecodeUpdates, LastUpdateKeyWins) {
  Updates out;
  ASSERT_FALSE(json::decodeUpdates(
      R"([{"update":{"version":"1","file":"a"},"update":{"version":"2"}},{"update":{"version":"1"},"update":null}])",
      out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(fields(out[0].Update), fields(UpdateRecord{"", "2", "", "", "", "", false, ""}));
  EXPECT_EQ(fields(out[1].Update), fields(UpdateRecord{}));
}

TEST(JsonDecodeUpdates, EmptyAndNull) {
  for (const std::string document : {"[]", " [ ] ", "null"}) {
    // The list starts with two records, so empty() shows that [] or null clears what the caller
    // passed in.
    Updates out(2);
    EXPECT_FALSE(json::decodeUpdates(document, out)) << document;
    EXPECT_TRUE(out.empty()) << document;
  }
}

TEST(JsonDecodeUpdates, Rejects) {
  // Paths are built from the entry index and the key as written, so /1/update/Version keeps the
  // capital V. The unknown keys with / and ~ are skipped before the fault and never appear in a
  // path.
  const std::vector<FailureCase> cases = {
      {"{}", "type error at the top level: expected an array or null, found an object"},
      {R"({"update":{}})", "type error at the top level: expected an array or null, found an object"},
      {R"("x")", "type error at the top level: expected an array or null, found a string"},
      {R"([{"update":{"enabled":"yes"}}])", "type error at /0/update/enabled: expected a boolean or null, found a string"},
      {R"([{},{"update":{"Version":2}}])", "type error at /1/update/Version: expected a string or null, found a number"},
      {R"([{"update":{"a/b~":1,"file":[]}}])", "type error at /0/update/file: expected a string or null, found an array"},
      {R"([{"update":[]}])", "type error at /0/update: expected an object or null, found an array"},
      {R"([{"update":"1"}])", "type error at /0/update: expected an object or null, found a string"},
      {R"([{"a/b~c":1,"update":true}])", "type error at /0/update: expected an object or null, found a boolean"},
      {R"([null,1])", "type error at /1: expected an object or null, found a number"},
      {R"([{},[]])", "type error at /1: expected an object or null, found an array"},
      {R"([{"update":{}},])", "unexpected ']'"},
      {"", "unexpected end of input"},
  };
  for (const FailureCase& c : cases) {
    // Three records go in, and the list must be empty afterwards, even when entries before the
    // fault decoded.
    Updates out(3);
    const Error error = json::decodeUpdates(c.document, out);
    ASSERT_TRUE(error) << c.document;
    EXPECT_NE(error.message().find(c.message), std::string::npos) << c.document << " -> " << error.message();
    EXPECT_TRUE(out.empty()) << c.document;
  }
}

// ---------------------------------------------------------------------------
// "sha256", read only by a launcher with release keys

TEST(JsonDecodeSha256, ReadUnderTheSameRulesWhenAsked) {
  // With the third argument true, sha256 follows the same rules as other texts, in latest.json and
  // in update records alike: any letter case matches, the last occurrence wins, and null empties
  // it.
  struct Case {
    std::string members;  // inside the latest.json object and the update record
    std::string sha256;
  };
  const std::vector<Case> cases = {
      {R"("sha256":"ab12")", "ab12"},
      {R"("SHA256":"ab12")", "ab12"},
      {R"("sha256":"x","sha256":"ab12")", "ab12"},
      {R"("sha256":"ab12","sha256":null)", ""},
      {R"("checksum":"c")", ""},
  };
  for (const Case& c : cases) {
    Latest latest;
    ASSERT_FALSE(json::decodeLatest("{" + c.members + "}", latest, true)) << c.members;
    EXPECT_EQ(latest.Sha256, c.sha256) << c.members;
    Updates updates;
    ASSERT_FALSE(json::decodeUpdates(R"([{"update":{)" + c.members + "}}]", updates, true)) << c.members;
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].Update.Sha256, c.sha256) << c.members;
  }

  Latest latest;
  // Once sha256 is read, a wrong type for it is an error naming its path.
  const Error latestError = json::decodeLatest(R"({"sha256":64})", latest, true);
  ASSERT_TRUE(latestError);
  EXPECT_NE(latestError.message().find("type error at /sha256: expected a string or null, found a number"),
            std::string::npos)
      << latestError.message();
  Updates updates;
  const Error updatesError = json::decodeUpdates(R"([{"update":{"sha256":[]}}])", updates, true);
  ASSERT_TRUE(updatesError);
  EXPECT_NE(updatesError.message().find("type error at /0/update/sha256"), std::string::npos)
      << updatesError.message();
}

// Without the third argument, sha256 is skipped like any unknown key. A number, array or object
// there is no error, and Sha256 stays empty.
TEST(JsonDecodeSha256, AnUnknownKeyOtherwise) {
  for (const std::string value : {R"("ab12")", "64", "[1,{}]", "{\"a\":1}"}) {
    Latest latest;
    EXPECT_FALSE(json::decodeLatest(R"({"file":"a.zip","sha256":)" + value + "}", latest)) << value;
    EXPECT_EQ(fields(latest), fields(Latest{"", "a.zip", "", "", ""})) << value;
    Updates updates;
    EXPECT_FALSE(json::decodeUpdates(R"([{"update":{"file":"a.zip","sha256":)" + value + "}}]", updates)) << value;
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].Update.Sha256, "") << value;
  }
}

// ---------------------------------------------------------------------------
// "files" and "files_sha256": read by every launcher, signed or not

TEST(JsonDecodeFileList, ReadUnderTheSameRulesWithOrWithoutKeys) {
  // files and files_sha256 decode identically whether the flag is false or true.
  struct Case {
    std::string members;  // inside the latest.json object and the update record
    std::string files;
    std::string filesSha256;
  };
  const std::vector<Case> cases = {
      {R"("files":"files-1.2.json","files_sha256":"ab12")", "files-1.2.json", "ab12"},
      {R"("FILES":"l.json","Files_SHA256":"cd")", "l.json", "cd"},
      {R"("files":"a","files":"b","files_sha256":null)", "b", ""},
      {R"("checksum":"c")", "", ""},
  };
  for (const bool signedLauncher : {false, true}) {
    for (const Case& c : cases) {
      Latest latest;
      ASSERT_FALSE(json::decodeLatest("{" + c.members + "}", latest, signedLauncher)) << c.members;
      EXPECT_EQ(latest.Files, c.files) << c.members;
      EXPECT_EQ(latest.FilesSha256, c.filesSha256) << c.members;
      Updates updates;
      ASSERT_FALSE(json::decodeUpdates(R"([{"update":{)" + c.members + "}}]", updates, signedLauncher))
          << c.members;
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].Update.Files, c.files) << c.members;
      EXPECT_EQ(updates[0].Update.FilesSha256, c.filesSha256) << c.members;
    }
  }

  Latest latest;
  // Their types are checked without the flag as well.
  const Error latestError = json::decodeLatest(R"({"files":["a"]})", latest);
  ASSERT_TRUE(latestError);
  EXPECT_NE(latestError.message().find("type error at /files: expected a string or null, found an array"),
            std::string::npos)
      << latestError.message();
  Updates updates;
  const Error updatesError = json::decodeUpdates(R"([{"update":{"files_sha256":1}}])", updates);
  ASSERT_TRUE(updatesError);
  EXPECT_NE(updatesError.message().find("type error at /0/update/files_sha256"), std::string::npos)
      << updatesError.message();
}

// ---------------------------------------------------------------------------
// "remove": the paths an update drops

TEST(JsonDecodeRemove, ArraysOfTextsUnderTheSameRules) {
  struct Case {
    std::string members;  // inside the update record
    std::vector<std::string> remove;
  };
  // Order, empty strings and repeats in the list are kept. A second remove replaces the first, and
  // null empties it. Escapes decode as in other texts, so the lone surrogate becomes U+FFFD.
  const std::vector<Case> cases = {
      {R"("file":"u.zip")", {}},
      {R"("remove":null)", {}},
      {R"("remove":[])", {}},
      {R"("remove":["data/old.pak","maps/retired/"])", {"data/old.pak", "maps/retired/"}},
      {R"("REMOVE":["a"])", {"a"}},
      {R"("remove":["a","b"],"remove":["c"])", {"c"}},
      {R"("remove":["a"],"remove":null)", {}},
      {R"("remove":["a\u00e9\ud800"])", {"a\xC3\xA9\xEF\xBF\xBD"}},
      {R"("remove":["",""])", {"", ""}},
  };
  // remove comes before version, so each case also shows that decoding resumes after the array and
  // still reads the next member. Both flag values must give the same list.
  for (const Case& c : cases) {
    for (const bool readSha256 : {false, true}) {
      Updates updates;
      ASSERT_FALSE(json::decodeUpdates(R"([{"update":{)" + c.members + R"(,"version":"2"}}])", updates, readSha256))
          << c.members;
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].Update.Remove, c.remove) << c.members;
      EXPECT_EQ(updates[0].Update.Version, "2") << c.members;
    }
  }

  // Each record has its own list; a later "update" replaces the earlier whole.
  Updates updates;
  // The middle entry's list is lost, because its second update, holding only version, replaces the
  // whole record.
  ASSERT_FALSE(json::decodeUpdates(
      R"([{"update":{"remove":["a"]}},{"update":{"remove":["b"]},"update":{"version":"3"}},{"update":{"remove":["c","d"]}}])",
      updates));
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].Update.Remove, std::vector<std::string>{"a"});
  EXPECT_TRUE(updates[1].Update.Remove.empty());
  EXPECT_EQ(updates[2].Update.Remove, (std::vector<std::string>{"c", "d"}));
}

TEST(JsonDecodeRemove, AnythingButAnArrayOfTextsFails) {
  // The whole value may be null, but its elements may not, so [null] fails at /0/update/remove/0.
  // An element's path ends in its index, e.g. /1/update/remove/1 for the second item of the second
  // entry.
  const std::vector<FailureCase> cases = {
      {R"([{"update":{"remove":"data/old.pak"}}])",
       "type error at /0/update/remove: expected an array of strings or null, found a string"},
      {R"([{"update":{"remove":{}}}])", "type error at /0/update/remove: expected an array of strings or null, found an object"},
      {R"([{"update":{"remove":true}}])", "type error at /0/update/remove: expected an array of strings or null, found a boolean"},
      {R"([{},{"update":{"remove":["a",2]}}])", "type error at /1/update/remove/1: expected a string, found a number"},
      {R"([{"update":{"remove":[null]}}])", "type error at /0/update/remove/0: expected a string, found null"},
      {R"([{"update":{"remove":[["a"]]}}])", "type error at /0/update/remove/0: expected a string, found an array"},
      {R"([{"update":{"remove":[{"a":"b"}]}}])", "type error at /0/update/remove/0: expected a string, found an object"},
      {R"([{"update":{"remove":["a",]}}])", "unexpected ']'"},
  };
  for (const FailureCase& c : cases) {
    // Three records go in; the list must be empty after any of these failures.
    Updates out(3);
    const Error error = json::decodeUpdates(c.document, out);
    ASSERT_TRUE(error) << c.document;
    EXPECT_NE(error.message().find(c.message), std::string::npos) << c.document << " -> " << error.message();
    EXPECT_TRUE(out.empty()) << c.document;
  }
}

// latest.json has no remove member, so a value that would fail in an update record is skipped here
// without error.
TEST(JsonDecodeRemove, AnUnknownKeyInLatest) {
  Latest latest;
  EXPECT_FALSE(json::decodeLatest(R"({"file":"a.zip","remove":[1,{"x":null}]})", latest));
  EXPECT_EQ(latest.File, "a.zip");
}

// ---------------------------------------------------------------------------
// The patch archive of an update step

TEST(JsonDecodePatch, TheUpdateRecordsKeys) {
  // PATCH_SIZE in capitals matches patch_size, and the size decodes as a 64-bit integer, 1234.
  const std::string record =
      R"({"version":"2","patch_file":"u.patches","PATCH_SIZE":1234,"patch_checksum":"ab","patch_sha256":"cd"})";
  // patch_sha256 is read with either flag value, unlike sha256.
  for (const bool readSha256 : {false, true}) {
    Updates updates;
    ASSERT_FALSE(json::decodeUpdates(R"([{"update":)" + record + "}]", updates, readSha256));
    ASSERT_EQ(updates.size(), 1u);
    const UpdateRecord& u = updates[0].Update;
    EXPECT_EQ(std::make_tuple(u.Version, u.PatchFile, u.PatchSize, u.PatchChecksum, u.PatchSha256),
              std::make_tuple("2", "u.patches", std::int64_t{1234}, "ab", "cd"));
  }
  Updates without;
  ASSERT_FALSE(json::decodeUpdates(R"([{"update":{"version":"2"}}])", without));
  EXPECT_TRUE(without[0].Update.PatchFile.empty());
  // With no patch_size the size is -1, the marker for none, not 0.
  EXPECT_EQ(without[0].Update.PatchSize, -1);

  // A size is a number of bytes, as "size" is: a text, a fraction or a
  // negative number is refused.
  for (const std::string value : {R"("1234")", "12.5", "-1"}) {
    // A quoted number, a fraction and -1 all fail, so the document itself can never set -1.
    Updates updates;
    const Error error = json::decodeUpdates(R"([{"update":{"patch_size":)" + value + "}}]", updates);
    ASSERT_TRUE(error) << value;
    EXPECT_NE(error.message().find("/0/update/patch_size"), std::string::npos) << error.message();
  }
}

// ---------------------------------------------------------------------------
// Writing the state file.

TEST(JsonEncodeGame, ExactLayout) {
  // Fixed layout: members in the order path, version, keep_downloads, no_launch, a two-space
  // indent, ": " after each key, and no newline after the closing brace.
  EXPECT_EQ(json::encodeGame(Game{"", "0.2", false, false}),
            "{\n"
            "  \"path\": \"\",\n"
            "  \"version\": \"0.2\",\n"
            "  \"keep_downloads\": false,\n"
            "  \"no_launch\": false\n"
            "}");
  // The backslash in the path is written doubled.
  EXPECT_EQ(json::encodeGame(Game{"C:\\game", "1", true, true}),
            "{\n"
            "  \"path\": \"C:\\\\game\",\n"
            "  \"version\": \"1\",\n"
            "  \"keep_downloads\": true,\n"
            "  \"no_launch\": true\n"
            "}");
}

TEST(JsonEncodeGame, Escapes) {
  struct EscapeCase {
    std::string text;
    std::string written;  // between the quotes
  };
  const std::vector<EscapeCase> cases = {
      {"<b>&amp;", R"(\u003cb\u003e\u0026amp;)"},
      {"\"\\/", R"(\"\\/)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"\x01\x1F\x0B"s + '\0', R"(\u0001\u001f\u000b\u0000)"},
      {"\x7F ~", "\x7F ~"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"(a\u2028b\u2029c)"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},
      {"\xFF", R"(\ufffd)"},
      {"a\xC3", R"(a\ufffd)"},
      {"\xE2\x80", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xC0\xAF" "x", R"(\ufffd\ufffdx)"},
  };
  for (const EscapeCase& c : cases) {
    const std::string file = json::encodeGame(Game{"", c.text, false, false});
    // Only the text between version's quotes varies; the rest of the layout must stay byte for
    // byte the same.
    EXPECT_EQ(file, "{\n  \"path\": \"\",\n  \"version\": \"" + c.written +
                        "\",\n  \"keep_downloads\": false,\n  \"no_launch\": false\n}");
  }
}

TEST(JsonEncodeGame, ReadsBackAsTheSameRecord) {
  const std::vector<Game> records = {
      {},
      {"", "0.2", false, false},
      {"some/where", "1.2.3-beta", true, false},
      {"\"quoted\" \\ back", "<&>", false, true},
      {"\x01\x02\b\f\n\r\t\x1F" + "\0"s, "\x7F", true, true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x80\xA8\xE2\x80\xA9", false, false},
      {repeat("long ", 20000), " ", true, false},
  };
  for (const Game& record : records) {
    const std::string file = json::encodeGame(record);
    // Lines end in \n only. Newlines inside values are escaped, so every record spans six lines
    // with five newline bytes, even the 100,000-byte path.
    EXPECT_EQ(file.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5);
    Game back = strayGame();
    const Error error = json::decodeGame(file, back);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(fields(back), fields(record));
  }
  // Bytes that are not UTF-8 come back as U+FFFD.
  Game back;
  ASSERT_FALSE(json::decodeGame(json::encodeGame(Game{"a\xFF", "\xC3", false, false}), back));
  EXPECT_EQ(fields(back), fields(Game{"a\xEF\xBF\xBD", "\xEF\xBF\xBD", false, false}));
}

}  // namespace

// ---------------------------------------------------------------------------
// The archive's size

TEST(JsonDecodeSize, AWholeNumberOfBytesInEitherManifest) {
  struct Case {
    const char* value;
    // -1 stands for a size that is absent or null in the document.
    std::int64_t size;  // -1: none
  };
  // INT64_MAX is the largest size accepted; one more is refused below.
  const Case accepted[] = {
      {"0", 0}, {"601614", 601614}, {"9223372036854775807", INT64_MAX}, {"null", -1},
  };
  for (const Case& c : accepted) {
    Latest latest;
    const std::string value = c.value;
    // The size is read from "size" in latest.json and, in any letter case, from an update record.
    EXPECT_FALSE(json::decodeLatest(R"({"file":"a.zip","size":)" + value + "}", latest)) << value;
    EXPECT_EQ(latest.Size, c.size) << value;
    Updates updates;
    EXPECT_FALSE(json::decodeUpdates(R"([{"update":{"SIZE":)" + value + "}}]", updates)) << value;
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].Update.Size, c.size) << value;
  }
  Latest none;
  EXPECT_FALSE(json::decodeLatest(R"({"file":"a.zip"})", none));
  // A missing size also gives -1.
  EXPECT_EQ(none.Size, -1);

  // Refused: a negative number, a fraction, 1e3 although it is whole, a number beyond a double's
  // range, INT64_MAX plus one, a string, a boolean and an array.
  for (const char* value : {"-1", "1.5", "1e3", "1e400", "9223372036854775808", "\"12\"", "true", "[1]"}) {
    Latest latest;
    const Error error = json::decodeLatest(std::string(R"({"size":)") + value + "}", latest);
    ASSERT_TRUE(error) << value;
    EXPECT_NE(error.message().find("/size: expected a whole number of bytes or null"), std::string::npos)
        << value << ": " << error.message();
    Updates updates;
    // Each refused value must fail in updates.json too.
    EXPECT_TRUE(json::decodeUpdates(std::string(R"([{"update":{"size":)") + value + "}}]", updates)) << value;
  }
}
