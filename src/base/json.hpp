#pragma once

// Decoding of the state file and the two manifests, and the writing of the
// state file.
//
// Reading: standard JSON only (no byte-order mark, comments or trailing
// commas, nothing but white space after the value); the top level is an
// object (an array for updates.json) or null; a key matches a field by its
// JSON key exactly, else under simple Unicode case folding; members apply in
// document order, so the last occurrence wins; unknown keys are ignored with
// their whole value at every depth; null gives a field its zero value; a value
// of another type than its field's is a failure; invalid UTF-8 and unpaired
// surrogates inside texts decode to U+FFFD. On failure the output holds the
// zero record (the empty list) and the error says what went wrong and where.
// The one number, the archive's "size", is a whole number from 0 to 2^63-1
// (null or absent: -1); any other number there is a failure.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/records.hpp"

namespace json {

Error decodeGame(std::string_view document, Game& out);
// With readSha256 the "sha256" key fills the records' Sha256 under the same
// rules; without it the key is unknown and ignored whatever its value.
Error decodeLatest(std::string_view document, Latest& out, bool readSha256 = false);
Error decodeUpdates(std::string_view document, Updates& out, bool readSha256 = false);

// The six-line layout of the state file, with no line feed after the brace.
std::string encodeGame(const Game& game);

}  // namespace json
