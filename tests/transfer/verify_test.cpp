/*
 * Checks verifyChecksum on a file holding "abc" against pairs of MD5 and optional SHA-256 text:
 * with no SHA-256 only the MD5 decides, and a given SHA-256 must match exactly in lowercase, so an
 * empty, uppercase or line-feed-ended value fails.
 */
#include "transfer/verify.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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
  std::string upper = sha256;
  // The cast to unsigned char keeps each argument to std::toupper within its defined range.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
