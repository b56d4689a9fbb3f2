#pragma once

// UTF-8 decoding shared by the log lines and the JSON reader and writer.

#include <cstddef>
#include <string_view>

namespace utf8 {

// The length of the valid UTF-8 sequence at text[pos] and its code point, or
// 0 when the byte there starts none (overlong forms, surrogates and code
// points above U+10FFFF are not valid).
inline std::size_t decode(std::string_view text, std::size_t pos, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t smallest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

// The same, when only the length matters.
inline std::size_t sequenceLength(std::string_view text, std::size_t pos) {
  char32_t ignored;
  return decode(text, pos, ignored);
}

}  // namespace utf8
