/*
 * Checks two guards that keep paths inside the game folder. checkDownloadPath refuses a download
 * path that climbs out, is rooted, names a drive or share, or holds a NUL byte, and quotes the
 * path in its error. cleanEntryTarget normalises an archive entry name for a given separator, and
 * targetInside decides whether the cleaned result stays inside. Each entry-name case pairs the
 * cleaned form with its verdict, so a change to cleaning shows up in both expectations.
 */
#include "folder/paths.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(DownloadPath, RefusesPathsThatLeaveTheFolder) {
  struct Case {
    const char* path;
    bool refused;
  };
  // Backslash counts as a separator for download paths whatever the separator of the platform, so
  // "a\\..\\..\\x.zip" is refused. A drive letter is refused with or without a separator after it,
  // and the empty path is accepted.
  const Case cases[] = {
      {"x.zip", false},         {"a/b/x.zip", false},     {"a/../b.zip", false},
      {"a\\..\\b.zip", false},  {"./x.zip", false},       {"", false},
      {"../x.zip", true},       {"a/../../x.zip", true},  {"a\\..\\..\\x.zip", true},
      {"..", true},             {"/x.zip", true},         {"\\x.zip", true},
      {"C:x.zip", true},        {"c:\\x.zip", true},      {"\\\\server\\share\\x.zip", true},
      {"a/./../../x.zip", true}, {"a//..//..//x.zip", true},
  };
  for (const Case& c : cases) {
    Error error = checkDownloadPath(c.path);
    EXPECT_EQ(static_cast<bool>(error), c.refused) << c.path << ": " << error.message();
    if (error) {
      // The message has to quote the refused path so that the log shows which one it was.
      EXPECT_NE(error.message().find(c.path), std::string::npos) << error.message();
    }
  }
}

TEST(DownloadPath, RefusesPathsWithANulByte) {
  using namespace std::string_literals;
  // The s suffix builds std::string values that keep the embedded NUL, where a char pointer would
  // end at it and hide the byte; the error has to quote the whole path, NUL included.
  for (const std::string& path : {"..\0a.zip"s, "a/..\0"s, "x.zip\0"s, "\0"s}) {
    Error error = checkDownloadPath(path);
    ASSERT_TRUE(error) << "accepted a path with a NUL byte";
    EXPECT_NE(error.message().find(path), std::string::npos) << error.message();
  }
}

TEST(EntryTarget, CleansWithBothSeparators) {
  struct Case {
    const char* name;
    char separator;
    const char* target;
    bool inside;
  };
  // Cleaning drops a leading root, "." and empty parts and a trailing separator, and resolves ".."
  // against earlier parts. A ".." left at the front survives, as in "a/../../x" -> "../x", and
  // targetInside then says false. "..x" is an ordinary name.
  const Case cases[] = {
      {"a/b.txt", '/', "a/b.txt", true},
      {"/etc/passwd", '/', "etc/passwd", true},
      {"a/../b", '/', "b", true},
      {"a//./b/", '/', "a/b", true},
      {"../x", '/', "../x", false},
      {"a/../../x", '/', "../x", false},
      {"..", '/', "..", false},
      {"", '/', ".", true},
      {"a\\..\\..\\x", '\\', "..\\x", false},
      {"a/b\\c", '\\', "a\\b\\c", true},
      {"\\\\server\\share\\x", '\\', "server\\share\\x", true},
      {"C:x", '\\', "C:x", false},
      {"..x/y", '/', "..x/y", true},
      // On POSIX a backslash is part of a name, not a separator.
      {"a\\..\\..\\x", '/', "a\\..\\..\\x", true},
  };
  for (const Case& c : cases) {
    std::string target = cleanEntryTarget(c.name, c.separator);
    EXPECT_EQ(target, c.target) << c.name;
    EXPECT_EQ(targetInside(target, c.separator), c.inside) << c.name;
  }
}

// The system takes a path only up to its first NUL byte: "..\0x/y" would be
// opened as "..", so a target that holds one is never inside.
TEST(EntryTarget, TargetWithANulByteIsNeverInside) {
  using namespace std::string_literals;
  const std::string names[] = {"..\0x/y"s, "..\0"s, "a\0b"s, "a/..\0/b"s, "\0"s};
  for (const std::string& name : names) {
    for (const char separator : {'/', '\\'}) {
      const std::string target = cleanEntryTarget(name, separator);
      EXPECT_NE(target.find('\0'), std::string::npos);
      EXPECT_FALSE(targetInside(target, separator)) << target << " with " << separator;
    }
  }
}
