#pragma once

// Entry names as text. A name flagged as UTF-8 (general purpose bit 11) is
// taken as it is. Any other name is in IBM code page 437, unless the entry
// carries an Info-ZIP Unicode Path extra field written for exactly these
// bytes, whose UTF-8 name then wins. Archivers on other systems than MS-DOS
// and Windows write their system's names, today UTF-8, without the flag
// (Info-ZIP zip on Linux does): from such a host a name that is valid UTF-8
// is taken as UTF-8, and code page 437 is the fallback.

#include <cstdint>
#include <string>
#include <string_view>

namespace zip {

constexpr std::uint16_t kFlagUtf8Name = 0x0800;

// The UTF-8 name of an entry, from the name's bytes and the extra field as
// the central directory holds them. Returns false when a name that says it
// is UTF-8 is not; out then holds the bytes as they are, for messages.
bool decodeName(std::string_view raw, std::uint16_t flags, std::string_view extra, std::uint8_t creatorHost,
                std::string& out);

// Every byte is a character of code page 437; ASCII stays as it is.
std::string cp437ToUtf8(std::string_view raw);

}  // namespace zip
