#pragma once

// The digest of a downloaded archive. The download feeds it with every byte it
// puts in the file, so that the verification that follows need not read the
// whole archive a second time; the verification feeds the same type when it
// does have to read the file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "platform.hpp"

// The digest texts of one content, each as lowercase hexadecimal digits.
struct ArchiveDigests {
  std::string md5;
  // Only where the hasher was asked for it.
  std::optional<std::string> sha256;
};

// Every hash an archive is checked with, fed together block by block. A hash
// that joins MD5 is added here and in ArchiveDigests, nowhere else.
class ArchiveHasher {
 public:
  // SHA-256 joins MD5 where the archive is checked with it too (a launcher
  // built with release keys).
  explicit ArchiveHasher(bool withSha256);
  void update(const char* data, std::size_t n);
  // Ends the content: the hasher is not fed again afterwards.
  ArchiveDigests finish();

 private:
  platform::Md5 md5_;
  std::optional<platform::Sha256> sha256_;
};

// Feeds the hasher the file's bytes from its current position to its end,
// through a fixed buffer.
Error hashRestOfFile(platform::File& file, ArchiveHasher& hasher);

// What this run's download left: the digests of the whole content of the file
// at `path`, which then held `size` bytes. Only the last download is kept.
void rememberDownloadedDigests(const std::string& path, std::int64_t size, ArchiveDigests digests);
void forgetDownloadedDigests();
// The remembered digests when they cover the file at `path` as it is now, by
// its path and its size; nothing otherwise.
std::optional<ArchiveDigests> downloadedDigests(const std::string& path, std::int64_t size);
