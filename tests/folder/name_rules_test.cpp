#include "folder/name_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  const char* name;
  const char* rule;  // a word the reason names, or "" when the name is stored
};

// Cleaned entry targets, "/" separated as on POSIX and "\" as on Windows.
const NameCase kWindowsCases[] = {
    {"data/readme.txt", ""},
    {"bin/client/Qv_client.exe", ""},
    {"a:b", "':'"},
    {"data/a<b", "'<'"},
    {"data/a>b", "'>'"},
    {"data/\"quoted\"", "'\"'"},
    {"data/a|b", "'|'"},
    {"data/what?", "'?'"},
    {"data/*.dat", "'*'"},
    {"data/tab\there", "control character"},
    {"data/line\x1f", "control character"},
    {"CON", "device name CON"},
    {"data/con", "device name CON"},
    {"nul.txt", "device name NUL"},
    {"Aux.tar.gz/x", "device name AUX"},
    {"prn", "device name PRN"},
    {"com1", "device name COM1"},
    {"COM9.log", "device name COM9"},
    {"lpt1/readme", "device name LPT1"},
    {"LPT9", "device name LPT9"},
    {"com0", "device name COM0"},
    {"LPT\xC2\xB9", "device name LPT"},
    {"nul .txt", "device name NUL"},
    {"com10", ""},
    {"lpt", ""},
    {"console.txt", ""},
    {"connect", ""},
    {"nullish/x", ""},
    {"data/trailing.", "ends with a dot or a blank"},
    {"data./x", "ends with a dot or a blank"},
    {"data/blank ", "ends with a dot or a blank"},
    {"...", "ends with a dot or a blank"},
    {".hidden", ""},
    {"data/a.b.c", ""},
    {"data/ leading blank", ""},
    {"\xC3\xA9t\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt", ""},
    {"data/\x7f", ""},
    {".", ""},
};

TEST(NameRules, WindowsRefusesWhatItCannotStoreAndNamesTheRule) {
  for (char separator : {'/', '\\'}) {
    for (const NameCase& c : kWindowsCases) {
      std::string name = c.name;
      for (char& ch : name) {
        if (ch == '/') ch = separator;
      }
      const std::string reason = unstorableNameReason(name, separator, NameRules::Windows);
      if (std::string(c.rule).empty()) {
        EXPECT_EQ(reason, "") << name;
      } else {
        EXPECT_NE(reason.find(c.rule), std::string::npos) << name << ": " << reason;
      }
    }
  }
}

TEST(NameRules, PosixStoresEveryNameWindowsRefuses) {
  for (const NameCase& c : kWindowsCases) {
    EXPECT_EQ(unstorableNameReason(c.name, '/', NameRules::Posix), "") << c.name;
  }
}

TEST(NameRules, TheReasonNamesTheComponent) {
  const std::string reason = unstorableNameReason("data/aux.dat/file", '/', NameRules::Windows);
  EXPECT_NE(reason.find("\"aux.dat\""), std::string::npos) << reason;
}

// Windows counts a name's length in UTF-16 units: one per character of the
// Basic Multilingual Plane, however many UTF-8 bytes it takes, and two for
// one beyond it.
TEST(NameRules, WindowsRefusesAnElementLongerThan255Utf16Units) {
  const auto times = [](const std::string& piece, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += piece;
    return text;
  };
  const std::string eAcute = "\xC3\xA9";            // one unit, two bytes
  const std::string grinning = "\xF0\x9F\x98\x80";  // two units, four bytes
  const struct {
    std::string element;
    const char* rule;
  } cases[] = {
      {times("x", 255), ""},
      {times("x", 256), "256 UTF-16 units long, more than the 255"},
      {times(eAcute, 255), ""},
      {times(eAcute, 256), "256 UTF-16 units"},
      {times(grinning, 127) + "x", ""},
      {times(grinning, 128), "256 UTF-16 units"},
  };
  for (const auto& c : cases) {
    const std::string name = "data/" + c.element + "/file.bin";
    const std::string reason = unstorableNameReason(name, '/', NameRules::Windows);
    if (std::string(c.rule).empty()) {
      EXPECT_EQ(reason, "") << c.element.size();
    } else {
      EXPECT_NE(reason.find(c.rule), std::string::npos) << reason;
    }
    EXPECT_EQ(unstorableNameReason(name, '/', NameRules::Posix), "");
  }
}

}  // namespace
