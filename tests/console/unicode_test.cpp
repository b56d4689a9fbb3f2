// The general category table behind the log lines' quoting rule.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console/log.hpp"

#ifdef LAUNCHER_HAVE_ICU
#include <unicode/uchar.h>
#endif

namespace {

struct CategoryCase {
  char32_t codePoint;
  bool letterMarkNumberPunctuationSymbol;
  const char* what;
};

// Each range boundary and category kind that the quoting rule leans on.
const CategoryCase kCategoryCases[] = {
    {0x0000, false, "NUL (Cc)"},
    {0x0020, false, "space (Zs)"},
    {0x0021, true, "! (Po), first of printable ASCII"},
    {0x0041, true, "A (Lu)"},
    {0x007E, true, "~ (Sm), last of printable ASCII"},
    {0x007F, false, "DEL (Cc)"},
    {0x00A0, false, "no-break space (Zs)"},
    {0x00AD, false, "soft hyphen (Cf)"},
    {0x00E9, true, "e acute (Ll)"},
    {0x0300, true, "combining grave accent (Mn)"},
    {0x0378, false, "unassigned in Greek"},
    {0x0660, true, "Arabic-Indic digit zero (Nd)"},
    {0x200B, false, "zero width space (Cf)"},
    {0x2028, false, "line separator (Zl)"},
    {0x2588, true, "full block (So)"},
    {0x280B, true, "Braille pattern (So)"},
    {0x3000, false, "ideographic space (Zs)"},
    {0x4E00, true, "first CJK ideograph, start of a First/Last range"},
    {0x9FFF, true, "last CJK ideograph, end of a First/Last range"},
    {0xAC00, true, "first Hangul syllable"},
    {0xD800, false, "surrogate (Cs)"},
    {0xE000, false, "private use (Co)"},
    {0xFFFD, true, "replacement character (So)"},
    {0xFFFF, false, "noncharacter"},
    {0x1E030, true, "Cyrillic modifier letter, new in Unicode 15.0"},
    {0x1F600, true, "grinning face (So)"},
    {0x31350, true, "first of CJK Extension H, new in Unicode 15.0"},
    {0x323AF, true, "last of CJK Extension H"},
    {0x2EBF0, false, "CJK Extension I, not yet assigned in Unicode 15.0"},
    {0xE0001, false, "language tag (Cf)"},
    {0xE0100, true, "variation selector 17 (Mn)"},
    {0xF0000, false, "plane 15 private use (Co)"},
    {0x10FFFF, false, "last code point, noncharacter"},
};

TEST(UnicodeCategories, KnownCodePoints) {
  for (const CategoryCase& c : kCategoryCases) {
    EXPECT_EQ(isLetterMarkNumberPunctuationSymbol(c.codePoint), c.letterMarkNumberPunctuationSymbol)
        << c.what;
  }
}

TEST(UnicodeCategories, NothingBeyondTheLastCodePoint) {
  EXPECT_FALSE(isLetterMarkNumberPunctuationSymbol(0x110000));
  EXPECT_FALSE(isLetterMarkNumberPunctuationSymbol(0xFFFFFFFF));
}

#ifdef LAUNCHER_HAVE_ICU

TEST(UnicodeCategories, IcuCarriesUnicode15) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  EXPECT_EQ(version[0], 15);
  EXPECT_EQ(version[1], 0);
}

TEST(UnicodeCategories, EveryCodePointAgreesWithIcu) {
  const uint32_t kept = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = (U_MASK(u_charType(c)) & kept) != 0;
    if (isLetterMarkNumberPunctuationSymbol(static_cast<char32_t>(c)) != expected) {
      if (++mismatches <= 10) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
        ADD_FAILURE() << name << ": ICU category " << u_charType(c);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

#endif

}  // namespace
