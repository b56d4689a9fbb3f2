/*
 * Checks checkFileFits, which refuses a file of 4 GiB or more on a FAT file system and names the
 * file, its size, the limit and the file system in its error.
 */
#include "folder/volume_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(VolumeLimits, FatStoresNoFileOfFourGibibytesOrMore) {
  // 2^32 bytes; kLimit - 1 is the largest size that still fits.
  constexpr std::uint64_t kLimit = 4294967296;
  static_assert(fatFileSizeLimit == kLimit);
  // Only FAT32, fat32 and FAT are limited here. exFAT, NTFS, ReFS and an empty name accept sizes
  // past 4 GiB, and UINT64_MAX is still refused on FAT32.
  const struct {
    const char* fileSystem;
    std::uint64_t size;
    bool fits;
  } cases[] = {
      {"FAT32", 0, true},
      {"FAT32", kLimit - 1, true},
      {"FAT32", kLimit, false},
      {"FAT32", kLimit + 1, false},
      {"fat32", kLimit, false},
      {"FAT", kLimit, false},
      {"FAT", kLimit - 1, true},
      {"NTFS", kLimit, true},
      {"exFAT", kLimit * 4, true},
      {"ReFS", kLimit, true},
      {"", kLimit * 2, true},
      {"FAT32", UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    const Error error = checkFileFits(c.fileSystem, c.size, "the archive game.zip");
    EXPECT_EQ(!error, c.fits) << c.fileSystem << " " << c.size;
    if (error) {
      EXPECT_NE(error.message().find("the archive game.zip is " + std::to_string(c.size) + " bytes"),
                std::string::npos)
          << error.message();
      EXPECT_NE(error.message().find("4 GiB"), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(c.fileSystem), std::string::npos) << error.message();
    }
  }
}

}  // namespace
