// The resumable download of an archive, streamed through the file while a
// thread of its own hashes it.

#include "transfer/download.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "base/settings.hpp"
#include "console/log.hpp"
#include "console/progress.hpp"
#include "folder/paths.hpp"
#include "folder/volume_limits.hpp"
#include "platform/platform.hpp"
#include "transfer/digest.hpp"
#include "transfer/signature.hpp"

namespace {

// Writes the body into the file, then into the display, block by block, while
// a thread of its own hashes what the file holds as it grows.
class DownloadSink : public platform::HttpSink {
 public:
  // The hashing of the bytes already there starts at once, beside the
  // request: a large partial file on a slow disk neither delays the request
  // nor holds up the body once it flows (a server that waits that long on a
  // reader ends the transfer).
  DownloadSink(platform::File& file, const std::string& path, std::int64_t offset, std::string fileSystem,
               std::int64_t size, bool lengthRequired)
      : file_(file),
        what_("the archive " + path),
        offset_(offset),
        size_(size),
        lengthRequired_(lengthRequired),
        fileSystem_(std::move(fileSystem)),
        hasher_(path, offset, !releaseKeys().empty()) {}

  bool onResponse(int status, std::int64_t contentLength) override {
    status_ = status;
    if (accepted() && (lengthRequired_ && size_ < 0) && contentLength < 0) {
      sizeError_ = Error("the server declares no length for " + what_ + ", whose size is not known");
      return false;
    }
    if (accepted() && size_ >= 0 && contentLength >= 0 && (status == 206 ? offset_ : 0) + contentLength > size_) {
      sizeError_ = Error(tooLong());
      return false;
    }
    if (accepted() && contentLength >= 0) {
      // The size the file will have, known before a byte of the body is
      // written: one the drive cannot store fails now rather than at its
      // limit, on this run and every resumed one.
      const std::int64_t finalSize = (status == 206 ? offset_ : 0) + contentLength;
      sizeError_ = checkFileFits(fileSystem_, static_cast<std::uint64_t>(finalSize), what_);
      if (sizeError_) return false;
    }
    // The known size gives the bar its total when the server declares none.
    std::int64_t total = contentLength;
    if (total < 0 && size_ >= 0) total = size_ - (status == 206 ? offset_ : 0);
    display_ = ProgressDisplay::create(total, "downloading game");
    spinner_ = total < 0;
    if (!accepted()) return false;
    if (status == 206) {
      // The body continues the bytes already there, which come first in the
      // digest.
      placeError_ = file_.seek(offset_);
      contentStart_ = offset_;
    } else if (offset_ > 0) {
      // The server sends the whole file: start over from the first byte, so
      // that no stale tail of a longer earlier file survives, not even when
      // this copy breaks off. An empty file is left alone: on ext4 a file cut
      // to zero is flushed to disk when it is closed, which costs a fresh
      // download half a second per gigabyte.
      hasher_.restart();
      placeError_ = file_.truncate(0);
      if (!placeError_) placeError_ = file_.seek(0);
    }
    return true;
  }

  Error onBody(std::string_view block) override {
    if (placeError_) return placeError_;
    // A body of no declared length is held to the drive's limit as it grows.
    const auto grown = static_cast<std::uint64_t>(contentStart_ + written_) + block.size();
    if (size_ >= 0 && grown > static_cast<std::uint64_t>(size_)) {
      tooLong_ = true;
      return Error(tooLong());
    }
    if (Error error = checkFileFits(fileSystem_, grown, what_)) return error;
    if (Error error = file_.write(block.data(), block.size())) return error;
    written_ += static_cast<std::int64_t>(block.size());
    hasher_.grew(contentStart_ + written_);
    if (Error error = display_->write(block)) return error;
    return {};
  }

  bool accepted() const { return status_ == 200 || status_ == 206; }
  int status() const { return status_; }
  std::int64_t written() const { return written_; }
  const Error& placeError() const { return placeError_; }
  const Error& sizeError() const { return sizeError_; }
  bool bodyTooLong() const { return tooLong_; }

  // A spinner has no total to reach: finish it once the copy has ended, so
  // that it does not keep redrawing over later lines.
  void endCopy() {
    if (spinner_ && display_) display_->finish();
  }

  // Once the body has been copied whole, the digests of everything the file
  // holds are known, and the verification can use them.
  void rememberDigests(const std::string& path) {
    const std::int64_t size = contentStart_ + written_;
    if (std::optional<ArchiveDigests> digests = hasher_.finish(size)) {
      rememberDownloadedDigests(path, size, std::move(*digests));
    }
  }

 private:
  platform::File& file_;
  std::string what_;  // the file, as a refusal names it
  std::int64_t offset_;
  std::int64_t size_;  // -1: not known
  bool lengthRequired_;
  bool tooLong_ = false;
  std::string fileSystem_;
  Error sizeError_;
  int status_ = 0;
  bool spinner_ = false;
  std::int64_t written_ = 0;
  std::int64_t contentStart_ = 0;  // where the body lands in the file
  Error placeError_;
  std::unique_ptr<ProgressDisplay> display_;
  GrowingFileHasher hasher_;

  std::string tooLong() const {
    return "the server sends more than the " + std::to_string(size_) + " bytes of " + what_;
  }
};

std::function<Error()>& beforeFirstDownload() {
  static std::function<Error()> check;
  return check;
}

}  // namespace

void setBeforeFirstDownload(std::function<Error()> check) { beforeFirstDownload() = std::move(check); }

Error downloadFile(const std::string& path, std::int64_t size, bool lengthRequired) {
  // Whatever happens to the file now, earlier digests no longer describe it.
  forgetDownloadedDigests();
  if (Error refusal = checkDownloadPath(path)) {
    logLine(Level::Error, "Refusing to download outside the game folder:", {{"file", refusal}});
    return refusal;
  }
  // An empty name fails at its open below: no download is about to happen.
  if (std::function<Error()> check = path.empty() ? nullptr : std::exchange(beforeFirstDownload(), nullptr)) {
    if (Error error = check()) return error;
  }

  platform::File file;
  if (Error error = platform::File::openReadWrite(path, false, 0666, file)) {
    logLine(Level::Error, "Error opening file:", {{"file", error}});
    return error;
  }
  std::int64_t offset = 0;
  if (Error error = file.size(offset)) {
    logLine(Level::Error, "Error getting file info:", {{"file", error}});
    return error;
  }

  platform::HttpRequest request;
  request.url = serverBaseURL() + path;
  request.connectTimeout = archiveConnectLimit;
  request.stallTimeout = archiveStallLimit;
  if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

  if (size >= 0 && offset > size) {
    // A partial file longer than the archive is not a part of it.
    Error error("the file " + path + " holds " + std::to_string(offset) + " bytes, more than the archive's " +
                std::to_string(size));
    logLine(Level::Error, "Error copying file:", {{"file", error}});
    return error;
  }

  DownloadSink sink(file, path, offset, platform::fileSystemName("."), size, lengthRequired);
  platform::HttpResult result = platform::httpGet(request, sink);
  switch (result.stage) {
    case platform::HttpStage::BadRequest:
      logLine(Level::Error, "Error creating request:", {{"request", result.error}});
      return result.error;
    case platform::HttpStage::BeforeResponse:
      logLine(Level::Error, "Error performing request/download:", {{"request", result.error}});
      return result.error;
    case platform::HttpStage::Body:
    case platform::HttpStage::Done:
      break;
  }

  if (Error error = sink.sizeError()) {
    logLine(Level::Error, "Refusing a download the drive cannot store:", {{"file", error}});
    return error;
  }
  if (!sink.accepted()) {
    logLine(Level::Error, "Server does not support resume:", {{"status", sink.status()}});
    return {};
  }
  sink.endCopy();
  if (sink.bodyTooLong()) {
    // As a checksum mismatch: what came is not the archive named.
    logLine(Level::Error, "Archive is longer than the manifest says:", {{"file", result.error}});
    return result.error;
  }
  if (result.stage == platform::HttpStage::Body) {
    logLine(Level::Error, "Error copying file:", {{"file", result.error}});
    return result.error;
  }
  if (Error error = sink.placeError()) {
    logLine(Level::Error, "Error copying file:", {{"file", error}});
    return error;
  }
  sink.rememberDigests(path);
  logLine(Level::Info, "File downloaded:", {{"written", sink.written()}});
  return {};
}

