#include "digest.hpp"

#include <utility>
#include <vector>

namespace {

constexpr std::size_t kReadBufferSize = 256 * 1024;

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
