#pragma once

// What every fuzz target checks with: CHECK names the broken condition on
// standard error, where a run of the input by hand shows it, and stops.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

[[noreturn]] inline void checkFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

#define CHECK(...)                                                     \
  do {                                                                 \
    if (!(__VA_ARGS__)) checkFailed(__FILE__, __LINE__, #__VA_ARGS__); \
  } while (false)

// Well-formed UTF-8 as RFC 3629 has it, written apart from the launcher's own
// decoder so that the checks do not lean on the code they check.
inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead < 0x80   ? 1
                    : lead < 0xC2 ? 0
                    : lead < 0xE0 ? 2
                    : lead < 0xF0 ? 3
                    : lead < 0xF5 ? 4
                                  : 0;
    if (n == 0 || s.size() - i < n) return false;
    const auto second = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0x80);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}
