#pragma once

// The digest of a downloaded archive. The download feeds it with every byte it
// puts in the file, so that the verification that follows need not read the
// whole archive a second time; the verification feeds the same type when it
// does have to read the file.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The same hashes on a thread of their own. update() copies the bytes into
// a block and hands full blocks over, so that the download goes on receiving
// and writing while earlier bytes are hashed; memory stays at a few blocks.
// Where no thread can be started, the hashing happens inside update().
class BackgroundHasher {
 public:
  explicit BackgroundHasher(bool withSha256);
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  void update(const char* data, std::size_t n);
  // Waits for every byte handed over to be hashed. Ends the content.
  ArchiveDigests finish();

 private:
  void handOver();
  void hashBlocks();
  void stop();

  ArchiveHasher hasher_;  // the hashing thread's alone while it runs
  std::vector<char> filling_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> spare_;
  bool ending_ = false;
  std::thread thread_;
};

// Feeds the hasher the file's bytes from its current position to its end,
// through a fixed buffer.
Error hashRestOfFile(platform::File& file, ArchiveHasher& hasher);
Error hashRestOfFile(platform::File& file, BackgroundHasher& hasher);

// What this run's download left: the digests of the whole content of the file
// at `path`, which then held `size` bytes. Only the last download is kept.
void rememberDownloadedDigests(const std::string& path, std::int64_t size, ArchiveDigests digests);
void forgetDownloadedDigests();
// The remembered digests when they cover the file at `path` as it is now, by
// its path and its size; nothing otherwise.
std::optional<ArchiveDigests> downloadedDigests(const std::string& path, std::int64_t size);
