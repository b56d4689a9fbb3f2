#pragma once

// Decoding of the state file and the two manifests, and the writing of the
// state file.
//
// Reading: standard JSON only (no byte-order mark, comments or trailing
// commas); the top level is an object (an array for updates.json) or null;
// a key matches a field by its JSON key exactly, else without regard to
// letter case, in document order, the last occurrence winning; unknown keys
// are ignored at every depth; a value of another type than its field's is a
// failure (null leaves the field as it was); invalid UTF-8 and unpaired
// surrogates inside texts decode to U+FFFD.

#include <string>
#include <string_view>

#include "error.hpp"
#include "records.hpp"

namespace json {

Error decodeGame(std::string_view document, Game& out);
Error decodeLatest(std::string_view document, Latest& out);
Error decodeUpdates(std::string_view document, Updates& out);

// The six-line layout of the state file, with no line feed after the brace.
std::string encodeGame(const Game& game);

}  // namespace json
