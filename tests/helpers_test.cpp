/*
 * Tests the launcher's helper checks. These are download paths that have to stay inside the
 * folder, the cleaning of archive entry names with the inside test on the result, and the rule
 * that marks an archive entry as a directory from its name, host and attributes. They also cover
 * checksum verification, which reads a file for MD5 and an optional SHA-256. Each test drives one
 * function through a table of cases and reports the failing case's input.
 */
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

TEST(DownloadPath, RefusesPathsThatLeaveTheFolder) {
  struct Case {
    const char* path;
    bool refused;
  };
  // Every refused case climbs above the folder or is rooted. Backslashes count as separators, so
  // "a\\..\\b.zip" is accepted and "c:\\x.zip" is refused.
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
      EXPECT_NE(error.message().find(c.path), std::string::npos) << error.message();
    }
  }
}

TEST(DownloadPath, RefusesPathsWithANulByte) {
  using namespace std::string_literals;
  // The s suffix builds std::string values that keep the NUL byte, and the error text has to
  // contain it too.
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
  // The expected target is the cleaned name joined again with the given separator. "a/b\\c" with
  // '\\' becomes "a\\b\\c", while "/etc/passwd" loses its root and stays inside.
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

TEST(EntryTarget, DirectoryRule) {
  struct Case {
    const char* name;
    int host;
    std::uint32_t attributes;
    bool directory;
  };
  // A trailing slash decides on its own. Otherwise hosts 0, 11 and 14 mark a directory with
  // attribute bit 0x10, and hosts 3 and 19 with the directory type 040000 in the upper 16 bits of
  // the Unix mode. Host 10 gives no mark either way, and a symbolic-link type counts as a file.
  const Case cases[] = {
      {"a/", 10, 0, true},              // the trailing slash always counts
      {"a/", 3, 0100644u << 16, true},  // even against a file mode
      {"a", 0, 0x10, true},             // MS-DOS directory bit
      {"a", 11, 0x10, true},
      {"a", 14, 0x10, true},
      {"a", 0, 0x20, false},
      {"a", 3, 040755u << 16, true},  // Unix directory type
      {"a", 19, 040755u << 16, true},
      {"a", 3, 0120777u << 16, false},  // a symbolic link is written as a file
      {"a", 3, 0x10, false},            // the DOS bit means nothing to a Unix host
      {"a", 10, 0x10, false},           // other hosts give no mark
      {"a", 10, 040755u << 16, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDirectoryEntry(c.name, static_cast<std::uint8_t>(c.host), c.attributes),
              c.directory)
        << c.name << " host " << c.host;
  }
}

TEST(VerifyChecksum, Sha256BesideMd5InOnePass) {
  // "abc": the digests of RFC 1321 and FIPS 180-2.
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "verify-checksum-abc";
  std::ofstream(path, std::ios::binary) << "abc";

  struct Case {
    const char* what;
    std::string md5;
    std::optional<std::string> sha256;
    bool verified;
  };
  // The uppercase copy holds the same digest, so its refusal shows that the SHA-256 comparison is
  // exact text and ignores no case.
  std::string upper = sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An absent SHA-256 (nullopt) passes on MD5 alone, but a present empty one fails. MD5 has to
  // match in every case, even when SHA-256 does.
  const Case cases[] = {
      {"MD5 only (an unsigned launcher)", md5, std::nullopt, true},
      {"both match", md5, sha256, true},
      {"SHA-256 differs", md5, std::string(64, '0'), false},
      {"SHA-256 missing or empty", md5, std::string(), false},
      {"SHA-256 in uppercase", md5, upper, false},
      {"SHA-256 with a line feed", md5, sha256 + "\n", false},
      {"MD5 differs", std::string(32, '0'), sha256, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyChecksum(path.string(), c.md5, c.sha256), c.verified) << c.what;
  }
  std::filesystem::remove(path);
}
