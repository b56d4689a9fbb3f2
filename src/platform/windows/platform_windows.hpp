#pragma once

// Pieces of the Windows platform side that its own tests check directly.
// Only the files of this folder (through internal.hpp) and its test include
// this header; the rest of the program goes through platform.hpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::windows {

// Length, in UTF-16 units, of the first piece of `text` to hand to the console
// in one call: at most `limit` units, and never the first half of a surrogate
// pair without its second (unless `limit` leaves room for one unit only).
std::size_t consolePieceLength(std::wstring_view text, std::size_t limit);

// The name the system is given for the UTF-8 `path`: the path itself while its
// absolute form is short enough for every file call, and beyond that the
// absolute path in its "\\?\" form ("\\?\UNC\" for a share), which lifts
// MAX_PATH. Empty when the path has no UTF-16 form (a NUL, invalid UTF-8).
std::optional<std::wstring> systemPath(const std::string& path);

}  // namespace platform::windows
