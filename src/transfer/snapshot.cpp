// The release snapshot: its reader, the rules a snapshot and the manifests
// must meet, and the folder's record of the highest sequence number taken.

#include "transfer/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdio>

#include "base/settings.hpp"
#include "platform/platform.hpp"
#include "transfer/digest.hpp"

namespace snapshot {

namespace {

using Json = nlohmann::json;

// An empty text passes too; readPublished checks for exactly 64 characters before it relies on
// this.
bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The member `key` of `object`; a failure names it by `where`.
Error member(const Json& object, const char* key, const std::string& where, const Json*& out) {
  // Callers only pass values they have already checked to be objects. `out` points into `object`,
  // so it stays valid only as long as that JSON does.
  const auto found = object.find(key);
  if (found == object.end()) return Error(where + " is missing");
  out = &*found;
  return {};
}

Error readCount(const Json& object, const char* key, const std::string& where, std::uint64_t& out) {
  const Json* value = nullptr;
  if (Error error = member(object, key, where, value)) return error;
  // nlohmann keeps a non-negative integer literal as unsigned, so -1, 7.0 and a number too big for
  // 64 bits all fail here rather than being converted.
  if (!value->is_number_unsigned()) return Error(where + " is not a whole number of 0 or more");
  out = value->get<std::uint64_t>();
  return {};
}

Error readPublished(const Json& manifests, const char* name, Published& out) {
  const std::string where = std::string("manifests/") + name;
  const Json* record = nullptr;
  if (Error error = member(manifests, name, where, record)) return error;
  if (!record->is_object()) return Error(where + " is not an object");
  if (Error error = readCount(*record, "size", where + "/size", out.size)) return error;
  const Json* sha256 = nullptr;
  if (Error error = member(*record, "sha256", where + "/sha256", sha256)) return error;
  // Uppercase digits are refused so that checkManifest can compare this text directly with
  // hexText's lowercase output.
  if (!sha256->is_string() || sha256->get_ref<const std::string&>().size() != 64 ||
      !isLowerHex(sha256->get_ref<const std::string&>())) {
    return Error(where + "/sha256 is not 64 lowercase hexadecimal digits");
  }
  out.sha256 = sha256->get<std::string>();
  return {};
}

Error readSnapshot(std::string_view document, Snapshot& out) {
  // The size is checked before parsing, so an oversized document costs no parse.
  if (document.size() > maxBytes) {
    return Error("the document is " + std::to_string(document.size()) + " bytes, more than " +
                 std::to_string(maxBytes));
  }
  // Only the document's own bytes: no byte-order mark, no comments.
  if (document.starts_with("\xEF\xBB\xBF")) return Error("the document starts with a byte-order mark");
  // With exceptions off, malformed input becomes a discarded value instead of a throw, and is
  // turned into an Error on the next line.
  const Json root = Json::parse(document.begin(), document.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Error("the document is not JSON");
  if (!root.is_object()) return Error("the top level is not an object");

  if (Error error = readCount(root, "sequence", "sequence", out.sequence)) return error;
  // Refusing 0 keeps every valid snapshot at or above the 0 that readAccepted assumes for an
  // unreadable sequence file.
  if (out.sequence == 0) return Error("sequence is 0; it starts at 1");

  const Json* expires = nullptr;
  if (Error error = member(root, "expires", "expires", expires)) return error;
  // A null leaves `expires` empty, since decode reads into a fresh Snapshot.
  if (!expires->is_null()) {
    if (!expires->is_string()) return Error("expires is neither a time nor null");
    out.expires = parseTime(expires->get_ref<const std::string&>());
    if (!out.expires) return Error("expires is not a time of the form YYYY-MM-DDTHH:MM:SSZ");
  }

  const Json* manifests = nullptr;
  if (Error error = member(root, "manifests", "manifests", manifests)) return error;
  if (!manifests->is_object()) return Error("manifests is not an object");
  // Only these two manifest names are read; any other member of "manifests" is ignored.
  if (Error error = readPublished(*manifests, "latest.json", out.latest)) return error;
  return readPublished(*manifests, "updates.json", out.updates);
}

// The digits of text[at, at + n) as a number; nullopt unless all are digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
  // Callers check the text's length beforehand, so [at, at + n) always lies inside it.
  int value = 0;
  const char* begin = text.data() + at;
  const auto [end, error] = std::from_chars(begin, begin + n, value);
  // from_chars accepts a leading '-', so "-1" in a month field would parse as -1 and reach its
  // end; the sign test refuses it, and '+' as well.
  if (error != std::errc() || end != begin + n || *begin == '+' || *begin == '-') return std::nullopt;
  return value;
}

}  // namespace

Error decode(std::string_view document, Snapshot& out) {
  Snapshot read;
  Error error = readSnapshot(document, read);
  // On failure, none of the partly read fields reach the caller.
  out = error ? Snapshot{} : std::move(read);
  return error;
}

std::string formatTime(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // Flooring to days rather than truncating keeps the time of day between 0 and 23:59:59, even for
  // times before 1970.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(time - day);
  char text[32];
  // %04d pads short years with zeros, so for years 0 to 9999 parseTime reads back exactly what
  // this writes.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<std::chrono::sys_seconds> parseTime(std::string_view text) {
  using namespace std::chrono;
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  // The fields sit at fixed offsets. For "2027-01-31T12:00:00Z" this gives y 2027, mo 1, d 31, h
  // 12, mi 0, s 0.
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // A second of 60 is refused, so a leap second cannot be written.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // ok() rejects impossible dates such as 2027-02-30 and months 0 or 13, which the digit checks
  // let through.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
}

Error checkFresh(const Snapshot& taken, const Accepted& accepted, std::chrono::sys_seconds now) {
  // A folder that has accepted nothing takes any sequence number. An equal number is also taken:
  // it is the same snapshot seen on a repeated run.
  if (accepted.any && taken.sequence < accepted.sequence) {
    return Error("sequence " + std::to_string(taken.sequence) + " is lower than " +
                 std::to_string(accepted.sequence) +
                 ", which this game folder accepted before: the server gives an older release");
  }
  // A snapshot counts as expired from its expiry second onward, not only after it.
  if (taken.expires && now >= *taken.expires) {
    return Error("snapshot " + std::to_string(taken.sequence) + " expired at " + formatTime(*taken.expires) +
                 "; this computer's clock reads " + formatTime(now));
  }
  return {};
}

Error checkManifest(const Snapshot& taken, std::string_view name, std::string_view body) {
  // Only the two manifests that the snapshot records can be checked; any other name fails.
  const Published* published = name == "latest.json"    ? &taken.latest
                               : name == "updates.json" ? &taken.updates
                                                        : nullptr;
  if (!published) return Error(std::string(name) + " is not in the snapshot");
  platform::Sha256 sha256;
  sha256.update(body.data(), body.size());
  const std::string got = hexText(sha256.finish());
  // Both the length and the digest must match. The size check alone would let a same-length
  // substitute through, so the digest is also required.
  if (body.size() == published->size && got == published->sha256) return {};
  return Error(std::string(name) + " has " + std::to_string(body.size()) + " bytes and SHA-256 " + got +
               "; snapshot " + std::to_string(taken.sequence) + " gives " + std::to_string(published->size) +
               " bytes and SHA-256 " + published->sha256);
}

Accepted readAccepted() {
  // When the stat call fails, the folder is treated as having accepted nothing.
  if (platform::statPath(sequenceFileName)) return {};
  Accepted accepted{true, 0};
  platform::File file;
  // When the file exists but cannot be opened or read, it counts as accepted with 0, which any
  // valid snapshot (1 or more) meets.
  if (platform::File::openRead(sequenceFileName, file)) return accepted;
  std::array<char, 32> buffer{};
  std::size_t got = 0;
  // A single read of at most 32 bytes; no sequence number fits in more than 20 digits.
  if (file.read(buffer.data(), buffer.size(), got)) return accepted;
  std::string_view text(buffer.data(), got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sequence);
  // Anything besides digits and trailing line ends, or a number past 64 bits, leaves the sequence
  // at 0.
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) accepted.sequence = sequence;
  return accepted;
}

Error recordAccepted(std::uint64_t sequence) {
  // Writes "7\n" for sequence 7; readAccepted strips the newline when it reads the file back.
  return platform::replaceFile(sequenceFileName, std::to_string(sequence) + "\n", 0644);
}

}  // namespace snapshot
