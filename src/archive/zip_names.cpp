#include "archive/zip_names.hpp"

#include <zlib.h>

#include <array>

#include "base/utf8.hpp"

namespace zip {

namespace {

constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
constexpr unsigned char kUnicodePathVersion = 1;

// The upper half of code page 437; the lower half is ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

void appendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}

std::uint32_t le32(const char* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}

// The name of the first Unicode Path field, when it is of the known version
// and was written for these name bytes: a tool that renamed the entry
// without updating the field leaves a CRC that no longer matches.
bool unicodePath(std::string_view raw, std::string_view extra, std::string_view& name) {
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra.data());
    const std::size_t length = le16(extra.data() + 2);
    if (length > extra.size() - 4) return false;
    const std::string_view field = extra.substr(4, length);
    extra.remove_prefix(4 + length);
    if (id != kUnicodePathExtraId) continue;
    if (field.size() < 5 || static_cast<unsigned char>(field[0]) != kUnicodePathVersion) return false;
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
    if (le32(field.data() + 1) != crc) return false;
    name = field.substr(5);
    return true;
  }
  return false;
}

// MS-DOS (FAT), OS/2 HPFS, Windows NTFS and VFAT, in Info-ZIP's numbering:
// their archivers write names in the OEM code page.
bool writtenOnDos(std::uint8_t creatorHost) {
  return creatorHost == 0 || creatorHost == 6 || creatorHost == 11 || creatorHost == 14;
}

}  // namespace

std::string cp437ToUtf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    appendUtf8(out, byte < 0x80 ? char16_t{byte} : kCp437High[byte - 0x80]);
  }
  return out;
}

bool decodeName(std::string_view raw, std::uint16_t flags, std::string_view extra, std::uint8_t creatorHost,
                std::string& out) {
  std::string_view utf8Name = raw;
  if (!(flags & kFlagUtf8Name) && !unicodePath(raw, extra, utf8Name)) {
    out = writtenOnDos(creatorHost) || !isUtf8(raw) ? cp437ToUtf8(raw) : std::string(raw);
    return true;
  }
  out.assign(utf8Name);
  if (isUtf8(utf8Name)) return true;
  // What the archive holds, so that a message can still show it.
  out.assign(raw);
  return false;
}

}  // namespace zip
