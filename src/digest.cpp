#include "digest.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kReadBufferSize = 256 * 1024;

// What the download hands to the hashing thread at a time, and how many such
// blocks may wait: enough to ride out a slow moment of either side.
constexpr std::size_t kHandOverBlock = 512 * 1024;
constexpr std::size_t kMaxWaitingBlocks = 4;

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

struct Remembered {
  std::string path;
  std::int64_t size = 0;
  ArchiveDigests digests;
};

// Written and read by the main thread only: the download, then the
// verification of the same archive.
std::optional<Remembered>& remembered() {
  static std::optional<Remembered> value;
  return value;
}

}  // namespace

ArchiveHasher::ArchiveHasher(bool withSha256) {
  if (withSha256) sha256_.emplace();
}

void ArchiveHasher::update(const char* data, std::size_t n) {
  md5_.update(data, n);
  if (sha256_) sha256_->update(data, n);
}

ArchiveDigests ArchiveHasher::finish() {
  ArchiveDigests digests{hexText(md5_.finish()), std::nullopt};
  if (sha256_) digests.sha256 = hexText(sha256_->finish());
  return digests;
}

BackgroundHasher::BackgroundHasher(bool withSha256) : hasher_(withSha256) {
  try {
    thread_ = std::thread([this] { hashBlocks(); });
  } catch (const std::system_error&) {
    // No thread: update() hashes on the caller's.
  }
}

BackgroundHasher::~BackgroundHasher() { stop(); }

void BackgroundHasher::update(const char* data, std::size_t n) {
  if (!thread_.joinable()) {
    hasher_.update(data, n);
    return;
  }
  while (n > 0) {
    if (filling_.capacity() < kHandOverBlock) filling_.reserve(kHandOverBlock);
    const std::size_t take = std::min(n, kHandOverBlock - filling_.size());
    filling_.insert(filling_.end(), data, data + take);
    data += take;
    n -= take;
    if (filling_.size() == kHandOverBlock) handOver();
  }
}

void BackgroundHasher::handOver() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return full_.size() < kMaxWaitingBlocks; });
  full_.push_back(std::move(filling_));
  filling_.clear();
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
}

void BackgroundHasher::hashBlocks() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return !full_.empty() || ending_; });
    if (full_.empty()) return;
    std::vector<char> block = std::move(full_.front());
    full_.pop_front();
    changed_.notify_all();
    lock.unlock();
    hasher_.update(block.data(), block.size());
    block.clear();
    lock.lock();
    spare_.push_back(std::move(block));
  }
}

void BackgroundHasher::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

ArchiveDigests BackgroundHasher::finish() {
  if (thread_.joinable() && !filling_.empty()) handOver();
  stop();
  return hasher_.finish();
}

namespace {

template <typename Hasher>
Error hashRest(platform::File& file, Hasher& hasher) {
  std::vector<char> buffer(kReadBufferSize);
  for (;;) {
    std::size_t got = 0;
    if (Error error = file.read(buffer.data(), buffer.size(), got)) return error;
    if (got == 0) return {};
    hasher.update(buffer.data(), got);
  }
}

}  // namespace

Error hashRestOfFile(platform::File& file, ArchiveHasher& hasher) { return hashRest(file, hasher); }
Error hashRestOfFile(platform::File& file, BackgroundHasher& hasher) { return hashRest(file, hasher); }

void rememberDownloadedDigests(const std::string& path, std::int64_t size, ArchiveDigests digests) {
  remembered() = Remembered{path, size, std::move(digests)};
}

void forgetDownloadedDigests() { remembered().reset(); }

std::optional<ArchiveDigests> downloadedDigests(const std::string& path, std::int64_t size) {
  const std::optional<Remembered>& value = remembered();
  if (!value || value->path != path || value->size != size) return std::nullopt;
  return value->digests;
}
