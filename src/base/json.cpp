#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

// nlohmann's SAX parser does the syntax: it is iterative, so nesting depth
// costs memory but never stack, and it reports every member in document
// order, duplicates included. A small pass in front of it turns what it would
// reject but these documents must accept (bytes that are not UTF-8 and
// unpaired surrogate escapes inside texts, numbers beyond the range of a
// double) into what it accepts, and a small state machine behind it fills the
// records.

namespace json {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = utf8::sequenceLength(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The pass in front of the parser.

struct Prepared {
  std::string text;
  // Offsets in text where one input byte became the three bytes of U+FFFD;
  // every other change keeps its length, so these map positions back.
  std::vector<std::size_t> widened;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a \uXXXX escape at s[i], or -1.
long escapedUnit(std::string_view s, std::size_t i) {
  if (i > s.size() || s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    if (!isHex(c)) return -1;
    unit = unit * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies the text that opens at in[i]; returns the offset after its closing
// quote (or the end). What the parser rejects for its own reasons (raw
// control characters, bad escapes, a missing quote) is left for it to report.
std::size_t copyText(std::string_view in, std::size_t i, Prepared& out) {
  out.text += in[i++];
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      out.text += c;
      return i + 1;
    }
    if (c == '\\') {
      const long unit = escapedUnit(in, i);
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(in, i + 6))) {
        out.text.append(in.substr(i, 12));
        i += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        out.text += "\\ufffd";
        i += 6;
      } else {
        const std::size_t n = std::min<std::size_t>(unit >= 0 ? 6 : 2, in.size() - i);
        out.text.append(in.substr(i, n));
        i += n;
      }
    } else if (const std::size_t n = utf8::sequenceLength(in, i)) {
      out.text.append(in.substr(i, n));
      i += n;
    } else {
      out.widened.push_back(out.text.size());
      out.text.append(kReplacement);
      ++i;
    }
  }
  return i;
}

// Length of the JSON number at s[i], or 0 when the characters there are not
// exactly one. Sets huge when its magnitude may lie beyond what a double
// holds, which the parser reports as an overflow.
std::size_t numberLength(std::string_view s, std::size_t i, bool& huge) {
  const auto digitsFrom = [&](std::size_t k) {
    while (k < s.size() && isDigit(s[k])) ++k;
    return k;
  };
  std::size_t k = i;
  if (s[k] == '-') ++k;
  if (k >= s.size() || !isDigit(s[k])) return 0;
  const std::size_t intBegin = k;
  const std::size_t intEnd = s[k] == '0' ? k + 1 : digitsFrom(k);
  k = intEnd;
  std::size_t fracBegin = k;
  std::size_t fracEnd = k;
  if (k < s.size() && s[k] == '.') {
    fracBegin = k + 1;
    fracEnd = digitsFrom(fracBegin);
    if (fracEnd == fracBegin) return 0;
    k = fracEnd;
  }
  long long exponent = 0;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    bool negative = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
    if (k >= s.size() || !isDigit(s[k])) return 0;
    for (; k < s.size() && isDigit(s[k]); ++k) {
      exponent = std::min(exponent * 10 + (s[k] - '0'), 1'000'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  if (k < s.size() && std::string_view("0123456789+-.eE").find(s[k]) != std::string_view::npos) {
    return 0;
  }
  // Decimal exponent of the leading significant digit.
  const auto firstInt = std::find_if(s.begin() + intBegin, s.begin() + intEnd, [](char c) { return c != '0'; });
  const auto firstFrac = std::find_if(s.begin() + fracBegin, s.begin() + fracEnd, [](char c) { return c != '0'; });
  long long magnitude = 0;
  if (firstInt != s.begin() + intEnd) {
    magnitude = static_cast<long long>(s.begin() + intEnd - firstInt) - 1 + exponent;
  } else if (firstFrac != s.begin() + fracEnd) {
    magnitude = exponent - static_cast<long long>(firstFrac - (s.begin() + fracBegin)) - 1;
  }
  huge = magnitude > 300;
  return k - i;
}

Prepared prepare(std::string_view in) {
  Prepared out;
  out.text.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    const bool afterSeparator = i == 0 || std::string_view(" \t\r\n[{,:").find(in[i - 1]) != std::string_view::npos;
    if (c == '"') {
      i = copyText(in, i, out);
    } else if ((c == '-' || isDigit(c)) && afterSeparator) {
      bool huge = false;
      const std::size_t n = std::max<std::size_t>(numberLength(in, i, huge), 1);
      // A fraction of the same width serves as well: the one field that holds
      // a number takes whole numbers only. (A huge number has more than three
      // characters.)
      if (huge) {
        out.text += "0.0";
        out.text.append(n - 3, ' ');
      } else {
        out.text.append(in.substr(i, n));
      }
      i += n;
    } else {
      // The parser takes a NUL for the end of the input and would accept
      // whatever follows it; any other control character fails as it should.
      out.text += c == '\0' ? '\x01' : c;
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Syntax errors.

std::size_t originalPosition(const Prepared& prepared, std::size_t position) {
  std::size_t shift = 0;
  for (const std::size_t at : prepared.widened) {
    if (position <= at) break;
    shift += std::min<std::size_t>(position - at - 1, 2);
  }
  return position - shift;
}

// The parser quotes everything read since its last text, number or literal,
// which after a run of brackets can be the whole document.
std::string shortenLastRead(std::string detail, const std::string& token) {
  constexpr std::size_t kKeep = 40;
  const std::string quoted = "; last read: '" + token + "'";
  const std::size_t at = detail.find(quoted);
  if (at == std::string::npos || token.size() <= kKeep) return detail;
  std::size_t begin = token.size() - kKeep;
  while (begin < token.size() && (static_cast<unsigned char>(token[begin]) & 0xC0) == 0x80) ++begin;
  detail.replace(at, quoted.size(), "; last read: '..." + token.substr(begin) + "'");
  return detail;
}

// The parser's own message, with its line and column counted in the
// document as given rather than in the prepared copy.
std::string syntaxMessage(std::string_view document, const Prepared& prepared, std::size_t position,
                          const std::string& token, const std::string& what) {
  std::string detail = what;
  if (detail.starts_with("[json.exception.")) {
    const std::size_t end = detail.find("] ");
    if (end != std::string::npos) detail.erase(0, end + 2);
  }
  if (detail.starts_with("parse error at line ")) {
    const std::size_t colon = detail.find(": ");
    if (colon != std::string::npos) detail.erase(0, colon + 2);
  }
  detail = shortenLastRead(std::move(detail), token);

  const std::size_t read = std::min(originalPosition(prepared, position), document.size() + 1);
  const std::string_view before = document.substr(0, std::min(read, document.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lastFeed = before.rfind('\n');
  const std::size_t column = lastFeed == std::string_view::npos ? read : read - lastFeed - 1;
  if (read >= 1 && read <= document.size() && document[read - 1] == '\0') {
    const std::size_t standIn = detail.rfind("<U+0001>'");
    if (standIn != std::string::npos) detail.replace(standIn, 8, "<U+0000>");
  }
  return replaceInvalidUtf8("parse error at line " + std::to_string(line) + ", column " +
                            std::to_string(column) + ": " + detail);
}

// ---------------------------------------------------------------------------
// Keys.

// Simple case folding as far as it concerns keys of ASCII letters and
// underscores: ASCII letters of either case, and the two characters outside
// ASCII that fold into it, KELVIN SIGN to k and LONG S to s.
bool equalFolded(std::string_view key, std::string_view lowerKey) {
  std::size_t i = 0;
  for (const char want : lowerKey) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != want) return false;
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

struct Field {
  std::string_view key;
  std::string* text = nullptr;  // exactly one of text, flag, texts and bytes is set
  bool* flag = nullptr;
  std::vector<std::string>* texts = nullptr;  // an array of strings
  std::int64_t* bytes = nullptr;              // a whole number of bytes; null gives -1
};

const char* expected(const Field& field) {
  if (field.text) return "a string or null";
  if (field.flag) return "a boolean or null";
  if (field.bytes) return "a whole number of bytes or null";
  return "an array of strings or null";
}

const Field* findField(std::span<const Field> fields, std::string_view key) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields) {
    if (equalFolded(key, field.key)) return &field;
  }
  return nullptr;
}

// The "sha256" field comes last, so that leaving it out is a shorter span.
constexpr std::size_t kUpdateFieldCount = 16;

std::array<Field, kUpdateFieldCount> updateFields(UpdateRecord& r) {
  return {{{"applies_to", &r.AppliesTo},
           {"version", &r.Version},
           {"file", &r.File},
           {"patchnotes", &r.Patchnotes},
           {"checksum", &r.Checksum},
           {"server", &r.Server},
           {"enabled", nullptr, &r.Enabled},
           {"files", &r.Files},
           {"files_sha256", &r.FilesSha256},
           {"remove", nullptr, nullptr, &r.Remove},
           {"size", nullptr, nullptr, nullptr, &r.Size},
           {"patch_file", &r.PatchFile},
           {"patch_size", nullptr, nullptr, nullptr, &r.PatchSize},
           {"patch_checksum", &r.PatchChecksum},
           {"patch_sha256", &r.PatchSha256},
           {"sha256", &r.Sha256}}};
}

// ---------------------------------------------------------------------------
// The state machine behind the parser.

enum class Found { Null, Boolean, Number, String, Object, Array, Binary };

const char* describe(Found found) {
  switch (found) {
    case Found::Null: return "null";
    case Found::Boolean: return "a boolean";
    case Found::Number: return "a number";
    case Found::String: return "a string";
    case Found::Object: return "an object";
    case Found::Array: return "an array";
    case Found::Binary: return "binary data";
  }
  return "a value";
}

class Filler {
 public:
  // The top level is one record.
  explicit Filler(std::span<const Field> fields) : topFields_(fields) {}
  // The top level is a list of entries.
  Filler(Updates& list, bool readSha256)
      : list_(&list), updateFieldCount_(readSha256 ? kUpdateFieldCount : kUpdateFieldCount - 1) {}

  bool null() { return scalar(Found::Null); }
  bool boolean(bool value) {
    flag_ = value;
    return scalar(Found::Boolean);
  }
  bool number_integer(Json::number_integer_t) {
    whole_ = false;
    return scalar(Found::Number);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    whole_ = value <= static_cast<Json::number_unsigned_t>(INT64_MAX);
    number_ = static_cast<std::int64_t>(whole_ ? value : 0);
    return scalar(Found::Number);
  }
  bool number_float(Json::number_float_t, const std::string&) {
    whole_ = false;
    return scalar(Found::Number);
  }
  bool string(std::string& value) {
    text_ = &value;
    return scalar(Found::String);
  }
  bool binary(Json::binary_t&) { return scalar(Found::Binary); }
  bool start_object(std::size_t) { return open(Found::Object); }
  bool start_array(std::size_t) { return open(Found::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    if (ignoredDepth_ > 0) return true;
    Frame& frame = frames_.back();
    key_ = key;
    if (frame.kind == Frame::Record) field_ = findField(frame.fields, key);
    if (frame.kind == Frame::Entry) updateKey_ = findField(kUpdateKey, key) != nullptr;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    syntaxError_ = true;
    position_ = position;
    token_ = token;
    what_ = error.what();
    return false;
  }

  bool syntaxError() const { return syntaxError_; }
  std::size_t position() const { return position_; }
  const std::string& token() const { return token_; }
  const std::string& what() const { return what_; }
  const std::string& typeError() const { return typeError_; }

 private:
  struct Frame {
    enum Kind { Record, List, Entry, Texts } kind;
    std::span<const Field> fields;  // of a Record
    std::string pointer;            // where it sits in the document
    std::vector<std::string>* texts = nullptr;  // of Texts
  };

  // What the next value is for.
  enum class Slot { TopRecord, TopList, Entry, Update, Field, Text, Ignored };

  static constexpr std::array<Field, 1> kUpdateKey{{{"update"}}};

  Slot slot() const {
    if (frames_.empty()) return list_ ? Slot::TopList : Slot::TopRecord;
    switch (frames_.back().kind) {
      case Frame::List: return Slot::Entry;
      case Frame::Entry: return updateKey_ ? Slot::Update : Slot::Ignored;
      case Frame::Texts: return Slot::Text;
      case Frame::Record: break;
    }
    return field_ ? Slot::Field : Slot::Ignored;
  }

  bool scalar(Found found) {
    if (ignoredDepth_ > 0) return true;
    const Slot target = slot();
    if (target == Slot::Ignored) return true;
    if (target == Slot::Text) {
      // Inside an array a null is no text either.
      if (found != Found::String) return mismatch("a string", found);
      frames_.back().texts->push_back(std::move(*text_));
      return true;
    }
    if (target == Slot::Field) {
      if (field_->text && found == Found::String) {
        *field_->text = std::move(*text_);
      } else if (field_->flag && found == Found::Boolean) {
        *field_->flag = flag_;
      } else if (field_->bytes && found == Found::Number && whole_) {
        *field_->bytes = number_;
      } else if (found == Found::Null) {
        if (field_->text) field_->text->clear();
        if (field_->flag) *field_->flag = false;
        if (field_->texts) field_->texts->clear();
        if (field_->bytes) *field_->bytes = -1;
      } else {
        return mismatch(expected(*field_), found);
      }
      return true;
    }
    if (found != Found::Null) return mismatch(target == Slot::TopList ? "an array or null" : "an object or null", found);
    if (target == Slot::Entry) list_->emplace_back();
    if (target == Slot::Update) list_->back().Update = UpdateRecord{};
    return true;
  }

  bool open(Found found) {
    if (ignoredDepth_ > 0) {
      ++ignoredDepth_;
      return true;
    }
    switch (slot()) {
      case Slot::Ignored:
        ignoredDepth_ = 1;
        return true;
      case Slot::TopRecord:
        if (found != Found::Object) return mismatch("an object or null", found);
        frames_.push_back({Frame::Record, topFields_, ""});
        return true;
      case Slot::TopList:
        if (found != Found::Array) return mismatch("an array or null", found);
        frames_.push_back({Frame::List, {}, ""});
        return true;
      case Slot::Entry: {
        if (found != Found::Object) return mismatch("an object or null", found);
        std::string pointer = here();
        list_->emplace_back();
        frames_.push_back({Frame::Entry, {}, std::move(pointer)});
        return true;
      }
      case Slot::Update:
        if (found != Found::Object) return mismatch("an object or null", found);
        // A later "update" replaces an earlier one whole.
        list_->back().Update = UpdateRecord{};
        updateFields_ = updateFields(list_->back().Update);
        frames_.push_back({Frame::Record, std::span<const Field>(updateFields_).first(updateFieldCount_), here()});
        return true;
      case Slot::Field:
        if (field_->texts && found == Found::Array) {
          // A later occurrence of the key replaces an earlier one whole.
          field_->texts->clear();
          frames_.push_back({Frame::Texts, {}, here(), field_->texts});
          return true;
        }
        return mismatch(expected(*field_), found);
      case Slot::Text:
        return mismatch("a string", found);
    }
    return true;
  }

  bool close() {
    if (ignoredDepth_ > 0) {
      --ignoredDepth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  // The path of the value being read, as a JSON pointer (keys that could
  // need its escapes never get this far: they match no field).
  std::string here() const {
    if (frames_.empty()) return "";
    const Frame& frame = frames_.back();
    if (frame.kind == Frame::List) return frame.pointer + "/" + std::to_string(list_->size());
    if (frame.kind == Frame::Texts) return frame.pointer + "/" + std::to_string(frame.texts->size());
    return frame.pointer + "/" + key_;
  }

  bool mismatch(const char* expected, Found found) {
    const std::string where = frames_.empty() ? "the top level" : here();
    typeError_ = "type error at " + where + ": expected " + expected + ", found " + describe(found);
    typeError_ = replaceInvalidUtf8(typeError_);
    return false;
  }

  std::span<const Field> topFields_;
  Updates* list_ = nullptr;
  std::size_t updateFieldCount_ = 0;
  std::array<Field, kUpdateFieldCount> updateFields_{};
  std::vector<Frame> frames_;
  std::size_t ignoredDepth_ = 0;  // > 0 inside a value that no field takes
  std::string key_;               // the last key, as written
  const Field* field_ = nullptr;  // the field that key_ names, if any
  bool updateKey_ = false;        // key_ is "update" inside an entry
  std::string* text_ = nullptr;
  bool flag_ = false;
  std::int64_t number_ = 0;
  bool whole_ = false;  // number_ holds the last number: whole, 0 to INT64_MAX

  bool syntaxError_ = false;
  std::size_t position_ = 0;
  std::string token_;
  std::string what_;
  std::string typeError_;
};

Error run(std::string_view document, Filler& filler) {
  // The parser would skip a byte-order mark silently.
  if (document.starts_with("\xEF\xBB\xBF")) {
    return Error("parse error at line 1, column 1: a byte-order mark is not allowed before the JSON value");
  }
  const Prepared prepared = prepare(document);
  const bool ok = Json::sax_parse(prepared.text, &filler, Json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (ok) return {};
  if (filler.syntaxError()) {
    return Error(syntaxMessage(document, prepared, filler.position(), filler.token(), filler.what()));
  }
  return Error(filler.typeError());
}

}  // namespace

Error decodeGame(std::string_view document, Game& out) {
  Game record;
  const std::array<Field, 4> fields{{{"path", &record.Path},
                                     {"version", &record.Version},
                                     {"keep_downloads", nullptr, &record.KeepDownloads},
                                     {"no_launch", nullptr, &record.NoLaunch}}};
  Filler filler(fields);
  Error error = run(document, filler);
  out = error ? Game{} : std::move(record);
  return error;
}

Error decodeLatest(std::string_view document, Latest& out, bool readSha256) {
  Latest record;
  const std::array<Field, 8> fields{{{"version", &record.Version},
                                     {"file", &record.File},
                                     {"checksum", &record.Checksum},
                                     {"server", &record.Server},
                                     {"files", &record.Files},
                                     {"files_sha256", &record.FilesSha256},
                                     {"size", nullptr, nullptr, nullptr, &record.Size},
                                     {"sha256", &record.Sha256}}};
  Filler filler(std::span<const Field>(fields).first(readSha256 ? 8 : 7));
  Error error = run(document, filler);
  out = error ? Latest{} : std::move(record);
  return error;
}

Error decodeUpdates(std::string_view document, Updates& out, bool readSha256) {
  Updates list;
  Filler filler(list, readSha256);
  Error error = run(document, filler);
  out = error ? Updates{} : std::move(list);
  return error;
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

void appendText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Kept out so that the file is safe to embed in HTML.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else if (byte < 0x80) {
          out += c;
        } else if (const std::size_t n = utf8::sequenceLength(text, i)) {
          // Line and paragraph separators end lines in JavaScript.
          const std::string_view sequence = text.substr(i, n);
          if (sequence == "\xE2\x80\xA8") {
            out += "\\u2028";
          } else if (sequence == "\xE2\x80\xA9") {
            out += "\\u2029";
          } else {
            out += sequence;
          }
          i += n;
          continue;
        } else {
          out += "\\ufffd";
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

std::string encodeGame(const Game& game) {
  std::string out = "{\n  \"path\": ";
  appendText(out, game.Path);
  out += ",\n  \"version\": ";
  appendText(out, game.Version);
  out += ",\n  \"keep_downloads\": ";
  out += game.KeepDownloads ? "true" : "false";
  out += ",\n  \"no_launch\": ";
  out += game.NoLaunch ? "true" : "false";
  out += "\n}";
  return out;
}

}  // namespace json
