// The archive's checksums, from the download's own digests where they still
// describe the file, otherwise from one read of it.

#include "transfer/verify.hpp"

#include <optional>
#include <utility>

#include "console/log.hpp"
#include "platform/platform.hpp"
#include "transfer/digest.hpp"

namespace {

// The digests of the whole file, from this run's download of it when that
// covered the file as it is now (and every digest asked for), otherwise by
// reading it.
Error fileDigests(const std::string& path, platform::File& file, bool withSha256, ArchiveDigests& out) {
  std::int64_t size = 0;
  if (file.size(size).ok()) {
    std::optional<ArchiveDigests> known = downloadedDigests(path, size);
    if (known && (!withSha256 || known->sha256)) {
      out = std::move(*known);
      return {};
    }
  }
  ArchiveHasher hasher(withSha256);
  if (Error error = hashRestOfFile(file, hasher)) return error;
  out = hasher.finish();
  return {};
}

}  // namespace

bool verifyChecksum(const std::string& path, const std::string& expected,
                    const std::optional<std::string>& expectedSha256) {
  platform::File file;
  if (Error error = platform::File::openRead(path, file)) {
    logLine(Level::Error, "Error opening file for checksum verification:", {{"file", error}});
    return false;
  }

  ArchiveDigests digests;
  if (Error error = fileDigests(path, file, expectedSha256.has_value(), digests)) {
    logLine(Level::Error, "Error calculating checksum:", {{"error", error}});
    return false;
  }

  if (digests.md5 != expected) {
    logLine(Level::Error, "Checksum mismatch:", {{"expected", expected}, {"got", digests.md5}});
    return false;
  }
  // A missing or empty SHA-256 text never equals a digest.
  if (expectedSha256) {
    const std::string sha256 = digests.sha256.value_or("");
    if (sha256 != *expectedSha256) {
      logLine(Level::Error, "Checksum mismatch:", {{"expected", *expectedSha256}, {"got", sha256}});
      return false;
    }
  }
  logLine(Level::Info, "Checksum verified successfully");
  return true;
}

