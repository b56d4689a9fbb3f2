#include "transfer/digest.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kReadBufferSize = 256 * 1024;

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

GrowingFileHasher::GrowingFileHasher(const std::string& path, std::int64_t size, bool withSha256)
    : path_(path), withSha256_(withSha256), limit_(size), existing_(size) {
  try {
    thread_ = std::thread([this] { hashFile(); });
  } catch (const std::system_error&) {
    // No thread: finish() gives nothing, and the verification reads the file.
  }
}

GrowingFileHasher::~GrowingFileHasher() { stop(); }

void GrowingFileHasher::restart() {
  std::lock_guard lock(lock_);
  ++generation_;
  limit_ = 0;
  existing_ = 0;
  hashed_ = 0;
  changed_.notify_all();
}

void GrowingFileHasher::grew(std::int64_t size) {
  std::lock_guard lock(lock_);
  limit_ = size;
  // The thread is woken for a full read only: a download writes far smaller
  // pieces than that.
  if (waiting_ && limit_ - hashed_ >= static_cast<std::int64_t>(kReadBufferSize)) changed_.notify_all();
}

std::optional<ArchiveDigests> GrowingFileHasher::finish(std::int64_t size) {
  if (!thread_.joinable()) return std::nullopt;
  std::optional<ArchiveDigests> result;
  {
    std::unique_lock lock(lock_);
    limit_ = size;
    finishing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return ended_; });
    result = std::move(result_);
  }
  thread_.join();
  return result;
}

std::int64_t GrowingFileHasher::hashed() {
  std::lock_guard lock(lock_);
  return hashed_;
}

void GrowingFileHasher::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void GrowingFileHasher::hashFile() {
  platform::File file;  // a handle of its own: the download keeps its position
  std::vector<char> buffer(kReadBufferSize);
  std::optional<ArchiveHasher> hasher(std::in_place, withSha256_);
  std::unique_lock lock(lock_);
  unsigned generation = generation_;
  for (;;) {
    waiting_ = true;
    changed_.wait(lock, [&] {
      return stopping_ || finishing_ || generation != generation_ ||
             limit_ - hashed_ >= static_cast<std::int64_t>(kReadBufferSize) ||
             (hashed_ < existing_ && hashed_ < limit_);
    });
    waiting_ = false;
    if (stopping_) break;
    if (generation != generation_) {
      generation = generation_;
      hasher.emplace(withSha256_);
      continue;
    }
    if (hashed_ >= limit_) {
      // Finishing, and everything asked for is read (more would mean the
      // content ended before bytes that were hashed: no digest then).
      if (hashed_ == limit_) result_ = hasher->finish();
      break;
    }
    const std::int64_t from = hashed_;
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit_ - from, static_cast<std::int64_t>(kReadBufferSize)));
    lock.unlock();
    Error error;
    std::size_t got = 0;
    if (!file.isOpen()) error = platform::File::openRead(path_, file);
    if (!error) error = file.readAt(from, buffer.data(), want, got);
    lock.lock();
    // Bytes read across a restart may be those of the cut content.
    if (generation != generation_) continue;
    // A file that cannot be read back, or that holds less than was written,
    // gives no digest: the verification reads it and says why.
    if (error || got == 0) break;
    lock.unlock();
    hasher->update(buffer.data(), got);
    lock.lock();
    if (generation == generation_) hashed_ = from + static_cast<std::int64_t>(got);
  }
  ended_ = true;
  changed_.notify_all();
}

Error hashRestOfFile(platform::File& file, ArchiveHasher& hasher) {
  std::vector<char> buffer(kReadBufferSize);
  for (;;) {
    std::size_t got = 0;
    if (Error error = file.read(buffer.data(), buffer.size(), got)) return error;
    if (got == 0) return {};
    hasher.update(buffer.data(), got);
  }
}

void rememberDownloadedDigests(const std::string& path, std::int64_t size, ArchiveDigests digests) {
  remembered() = Remembered{path, size, std::move(digests)};
}

void forgetDownloadedDigests() { remembered().reset(); }

std::optional<ArchiveDigests> downloadedDigests(const std::string& path, std::int64_t size) {
  const std::optional<Remembered>& value = remembered();
  if (!value || value->path != path || value->size != size) return std::nullopt;
  return value->digests;
}
