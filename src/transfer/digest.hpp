#pragma once

// The digest of a downloaded archive. The download feeds it with every byte it
// puts in the file, so that the verification that follows need not read the
// whole archive a second time; the verification feeds the same type when it
// does have to read the file.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "platform/platform.hpp"

// A digest as the text the manifests and lists give it in: lowercase
// hexadecimal digits, two a byte.
template <std::size_t N>
std::string hexText(const std::array<unsigned char, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * N);
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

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

// The same hashes of a file that a download is writing, on a thread of their
// own that reads the file back from its first byte as it grows. Nothing the
// caller does waits for that reading until finish(): a resumed download's
// existing bytes are hashed while the rest of the body is received, and the
// body's bytes soon after they are written, while they are still in memory.
// Memory is one read buffer.
class GrowingFileHasher {
 public:
  // Starts hashing the first `size` bytes of the file at `path`.
  GrowingFileHasher(const std::string& path, std::int64_t size, bool withSha256);
  // Abandons whatever is not yet hashed.
  ~GrowingFileHasher();
  GrowingFileHasher(const GrowingFileHasher&) = delete;
  GrowingFileHasher& operator=(const GrowingFileHasher&) = delete;

  // The file is about to be cut to zero and written anew: nothing hashed so
  // far counts. Called before the cut.
  void restart();
  // The file now holds `size` bytes of the content.
  void grew(std::int64_t size);
  // Waits until the first `size` bytes are hashed and gives their digests;
  // nothing when the file could not be read back, or no thread could start.
  // Ends the content.
  std::optional<ArchiveDigests> finish(std::int64_t size);
  // How many bytes of the content are hashed so far.
  std::int64_t hashed();

 private:
  void hashFile();
  void stop();

  const std::string path_;
  const bool withSha256_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Under lock_: what the thread may read, how far it got, and what it is told.
  std::int64_t limit_ = 0;
  std::int64_t existing_ = 0;  // hashed whole at once; the body in full reads
  std::int64_t hashed_ = 0;
  unsigned generation_ = 0;
  bool waiting_ = false;
  bool finishing_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  std::optional<ArchiveDigests> result_;
  std::thread thread_;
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
