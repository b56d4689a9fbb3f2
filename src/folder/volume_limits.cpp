// What the game folder's file system can hold.

#include "folder/volume_limits.hpp"

#include <string>

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Windows names FAT32 volumes "FAT32" and FAT12 and FAT16 ones "FAT"; all of
// them keep a file's size in 32 bits.
bool isFat(std::string_view fileSystem) { return sameLetters(fileSystem, "FAT32") || sameLetters(fileSystem, "FAT"); }

}  // namespace

Error checkFileFits(std::string_view fileSystem, std::uint64_t size, std::string_view what) {
  if (size < fatFileSizeLimit || !isFat(fileSystem)) return {};
  return Error(std::string(what) + " is " + std::to_string(size) + " bytes, but the game folder is on a " +
               std::string(fileSystem) + " drive, which stores no file of 4 GiB (4294967296 bytes) or more");
}
