#include "archive/zip_names.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace {

std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }

std::uint32_t crcOf(const std::string& bytes) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// An Info-ZIP Unicode Path extra field.
std::string unicodePath(std::uint32_t crc, const std::string& name, char version = 1) {
  const std::string body = std::string(1, version) + le32(crc) + name;
  return le16(0x7075) + le16(static_cast<std::uint16_t>(body.size())) + body;
}

std::string otherField() { return le16(0x5455) + le16(5) + std::string(5, 'T'); }

constexpr std::uint16_t kUtf8 = 0x0800;

TEST(ZipNames, DecodesFromTheFlagTheUnicodePathOrCodePage437) {
  const std::string cp437 = "caf\x82/na\x8bve.txt";  // café/naïve.txt in code page 437
  const std::string cafe = "caf\xc3\xa9/na\xc3\xafve.txt";
  const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xb3\x87\xe6\x96\x99.txt";  // 日本/資料.txt
  struct Case {
    const char* what;
    std::string raw;
    std::uint16_t flags;
    std::string extra;
    std::uint8_t host;
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "data/readme.txt", 0, "", 0, "data/readme.txt", true},
      {"ascii, flagged", "data/readme.txt", kUtf8, "", 0, "data/readme.txt", true},
      {"code page 437", cp437, 0, "", 0, cafe, true},
      {"utf-8 bytes without the flag are code page 437", "caf\xc3\xa9", 0, "", 0, "caf\xe2\x94\x9c\xe2\x8c\x90", true},
      {"control bytes and NUL stay", std::string("a\x01\x00z", 4), 0, "", 0, std::string("a\x01\x00z", 4), true},
      {"utf-8, flagged", cjk, kUtf8, "", 0, cjk, true},
      {"flagged but not utf-8", cp437, kUtf8, "", 0, cp437, false},
      {"flagged, overlong form", "\xc0\xaf", kUtf8, "", 0, "\xc0\xaf", false},
      {"flagged, surrogate", "\xed\xa0\x80", kUtf8, "", 0, "\xed\xa0\x80", false},
      {"flagged, cut short", "ab\xe6\x97", kUtf8, "", 0, "ab\xe6\x97", false},
      {"unicode path, matching crc", cp437, 0, unicodePath(crcOf(cp437), cjk), 0, cjk, true},
      {"unicode path after another field", cp437, 0, otherField() + unicodePath(crcOf(cp437), cjk), 0, cjk, true},
      {"unicode path, crc of other bytes", cp437, 0, unicodePath(crcOf("cafe/naive.txt"), cjk), 0, cafe, true},
      {"unicode path, unknown version", cp437, 0, unicodePath(crcOf(cp437), cjk, 2), 0, cafe, true},
      {"unicode path, field too short", cp437, 0, le16(0x7075) + le16(3) + std::string("\x01\x00\x00", 3), 0, cafe, true},
      {"unicode path, field runs past the extra", cp437, 0, unicodePath(crcOf(cp437), cjk).substr(0, 12), 0, cafe, true},
      {"unicode path is not read under the flag", cafe, kUtf8, unicodePath(crcOf(cafe), cjk), 0, cafe, true},
      // Other systems' archivers write their own names, UTF-8 today, unflagged.
      {"utf-8 from a unix host", cafe, 0, "", 3, cafe, true},
      {"utf-8 from a macOS host", cjk, 0, "", 19, cjk, true},
      {"utf-8 from an NTFS host is code page 437", "caf\xc3\xa9", 0, "", 11, "caf\xe2\x94\x9c\xe2\x8c\x90", true},
      {"not utf-8 from a unix host falls back to code page 437", cp437, 0, "", 3, cafe, true},
      {"unicode path wins on a unix host", cafe, 0, unicodePath(crcOf(cafe), cjk), 3, cjk, true},
      {"unicode path, not utf-8", cp437, 0, unicodePath(crcOf(cp437), "caf\x82"), 0, cp437, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name;
    EXPECT_EQ(zip::decodeName(c.raw, c.flags, c.extra, c.host, name), c.valid);
    EXPECT_EQ(name, c.name);
  }
}

// The whole upper half of the table, against the code page as published.
TEST(ZipNames, CodePage437UpperHalf) {
  std::string raw;
  for (int byte = 0x80; byte <= 0xFF; ++byte) raw += static_cast<char>(byte);
  const char* expected =
      "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
      "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";
  EXPECT_EQ(zip::cp437ToUtf8(raw), expected);
  std::string ascii;
  for (int byte = 0; byte < 0x80; ++byte) ascii += static_cast<char>(byte);
  EXPECT_EQ(zip::cp437ToUtf8(ascii), ascii);
}

}  // namespace
