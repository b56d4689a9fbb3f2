// The resumable download, the checksum verification and the archive
// extraction: everything that moves an archive's bytes, each streamed through
// a fixed buffer.

#include "helpers.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "console.hpp"
#include "digest.hpp"
#include "platform.hpp"
#include "pool.hpp"
#include "self_replace.hpp"
#include "settings.hpp"
#include "zip.hpp"

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

bool isSeparator(char c, char separator) { return c == '/' || c == separator; }

bool hasDriveName(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Splits on "/" and `separator`, drops empty and "." elements and lets each
// ".." cancel the element before it; a ".." with nothing before it stays.
std::vector<std::string_view> cleanElements(std::string_view path, char separator) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end], separator)) ++end;
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      // nothing
    } else if (element == ".." && !elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }
  return elements;
}

}  // namespace

Error checkDownloadPath(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
    return Error("refusing absolute file path \"" + std::string(path) + "\"");
  }
  if (hasDriveName(path)) {
    return Error("refusing file path with a drive name \"" + std::string(path) + "\"");
  }
  // The system ends a path at its first NUL byte, so what it opens is not
  // the path checked here ("a/..\0" would open "a/..").
  if (path.find('\0') != std::string_view::npos) {
    return Error("refusing file path with a NUL byte \"" + std::string(path) + "\"");
  }
  std::vector<std::string_view> elements = cleanElements(path, '\\');
  if (!elements.empty() && elements.front() == "..") {
    return Error("refusing file path outside the game folder \"" + std::string(path) + "\"");
  }
  return {};
}

std::string cleanEntryTarget(std::string_view name, char separator) {
  std::string cleaned;
  for (std::string_view element : cleanElements(name, separator)) {
    if (!cleaned.empty()) cleaned += separator;
    cleaned += element;
  }
  return cleaned.empty() ? "." : cleaned;
}

bool targetInside(std::string_view cleaned, char separator) {
  // The system ends a path at its first NUL byte, which can leave ".." of an
  // element such as "..\0x".
  if (cleaned.find('\0') != std::string_view::npos) return false;
  if (cleaned == "..") return false;
  if (cleaned.size() > 2 && cleaned.substr(0, 2) == ".." && isSeparator(cleaned[2], separator)) {
    return false;
  }
  if (!cleaned.empty() && isSeparator(cleaned[0], separator)) return false;
  return !hasDriveName(cleaned);
}

bool isDirectoryEntry(std::string_view name, std::uint8_t creatorHost,
                      std::uint32_t externalAttributes) {
  if (!name.empty() && name.back() == '/') return true;
  switch (creatorHost) {
    case 0:   // MS-DOS and Windows
    case 11:  // NTFS
    case 14:  // VFAT
      return (externalAttributes & 0x10) != 0;
    case 3:   // Unix
    case 19:  // macOS
      return ((externalAttributes >> 16) & 0xF000) == 0x4000;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Download
// ---------------------------------------------------------------------------

namespace {

// Writes the body into the file, then into the display, block by block, while
// a thread of its own hashes what the file holds as it grows.
class DownloadSink : public platform::HttpSink {
 public:
  // The hashing of the bytes already there starts at once, beside the
  // request: a large partial file on a slow disk neither delays the request
  // nor holds up the body once it flows (a server that waits that long on a
  // reader ends the transfer).
  DownloadSink(platform::File& file, const std::string& path, std::int64_t offset)
      : file_(file), offset_(offset), hasher_(path, offset, !releaseKeys().empty()) {}

  bool onResponse(int status, std::int64_t contentLength) override {
    status_ = status;
    display_ = ProgressDisplay::create(contentLength, "downloading game");
    spinner_ = contentLength < 0;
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
  std::int64_t offset_;
  int status_ = 0;
  bool spinner_ = false;
  std::int64_t written_ = 0;
  std::int64_t contentStart_ = 0;  // where the body lands in the file
  Error placeError_;
  std::unique_ptr<ProgressDisplay> display_;
  GrowingFileHasher hasher_;
};

}  // namespace

Error downloadFile(const std::string& path) {
  // Whatever happens to the file now, earlier digests no longer describe it.
  forgetDownloadedDigests();
  if (Error refusal = checkDownloadPath(path)) {
    logLine(Level::Error, "Refusing to download outside the game folder:", {{"file", refusal}});
    return refusal;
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

  DownloadSink sink(file, path, offset);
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

  if (!sink.accepted()) {
    logLine(Level::Error, "Server does not support resume:", {{"status", sink.status()}});
    return {};
  }
  sink.endCopy();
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

// ---------------------------------------------------------------------------
// Checksum
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Extraction
// ---------------------------------------------------------------------------

namespace {

std::int64_t totalSize(const std::vector<zip::Entry>& entries) {
  // The sizes are the archive's claims; a sum past the 64-bit range is held
  // at its maximum (the entries fail their length checks long before).
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  for (const zip::Entry& entry : entries) {
    total = entry.uncompressedSize > kMax - total ? kMax : total + entry.uncompressedSize;
  }
  return static_cast<std::int64_t>(total);
}

// Files are created 0666. On POSIX an entry that a Unix archiver recorded as
// executable also gets the execute bits, so that the client can be started;
// Windows has no such bits and ignores the mode.
unsigned fileMode(const zip::Entry& entry) {
  const bool unixHost = entry.creatorHost == 3 || entry.creatorHost == 19;
  const bool executable = ((entry.externalAttributes >> 16) & 0111) != 0;
  return unixHost && executable ? 0777 : 0666;
}

std::string parentOf(const std::string& target, char separator) {
  std::size_t slash = target.find_last_of(separator);
  return slash == std::string::npos ? "." : target.substr(0, slash);
}

Error copyEntry(zip::EntryReader& reader, platform::File& out, ProgressDisplay& display,
                std::vector<char>& buffer) {
  for (;;) {
    std::size_t got = 0;
    if (Error error = reader.read(buffer.data(), buffer.size(), got)) return error;
    if (got == 0) return {};
    if (Error error = out.write(buffer.data(), got)) return error;
    if (Error error = display.write(std::string_view(buffer.data(), got))) return error;
  }
}

// How one entry ended: no message on success, otherwise the log line's
// message and the error.
struct EntryOutcome {
  const char* message = nullptr;
  Error error;
};

EntryOutcome failed(const char* message, Error error) { return {message, std::move(error)}; }

Error openTarget(const std::string& target, const zip::Entry& entry, platform::File& out) {
  return platform::File::openReadWrite(target, true, fileMode(entry), out);
}

// Workers make folders one at a time. Where letter case is ignored above the
// kernel rather than in it (Wine on Linux), two workers making "Data" and
// "data" at the same moment would each find neither and make two folders.
void makeFolders(const std::string& path) {
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);
  platform::createDirectories(path, 0777);
}

// Everything one entry needs, in order, on whichever thread runs it: its
// data, the refusal of a target outside the folder, the folders, the file and
// the copy. Every file it opens is closed before it returns.
EntryOutcome extractEntry(zip::Archive& archive, std::size_t index, const std::string& target,
                          ProgressDisplay& display, std::vector<char>& buffer) {
  const char separator = platform::pathSeparator();
  const zip::Entry& entry = archive.entries()[index];
  zip::EntryReader reader;
  if (Error error = archive.openEntry(index, reader)) return failed("Error opening file:", error);

  if (!targetInside(target, separator)) {
    return failed("Refusing to extract outside the game folder:",
                  Error("refusing zip entry outside the game folder \"" + entry.name + "\""));
  }

  if (isDirectoryEntry(entry.name, entry.creatorHost, entry.externalAttributes)) {
    makeFolders(target);  // a real failure shows at the next file
    return {};
  }
  makeFolders(parentOf(target, separator));

  // The running launcher, when it is the target, is replaced only once its
  // successor is written whole.
  SelfReplacement replacing(target);
  platform::File out;  // closed before `replacing` removes an unfinished file
  if (Error error = openTarget(replacing.path(), entry, out)) return failed("Error creating file:", error);
  if (Error error = copyEntry(reader, out, display, buffer)) return failed("Error copying file:", error);
  out.close();
  if (Error error = replacing.commit()) return failed("Error creating file:", error);
  return {};
}

// An entry writes its target and makes the folders above it. Writing a path
// meets every other use of it; making the same folder twice does not.
Claims entryClaims(const zip::Entry& entry, const std::string& target, char separator) {
  const std::string identity = platform::pathIdentity(target);
  Claims claims;
  for (std::size_t at = identity.find(separator); at != std::string::npos;
       at = identity.find(separator, at + 1)) {
    claims.shared.push_back(identity.substr(0, at));
  }
  if (isDirectoryEntry(entry.name, entry.creatorHost, entry.externalAttributes)) {
    claims.shared.push_back(identity);
  } else {
    claims.exclusive.push_back(identity);
  }
  return claims;
}

}  // namespace

unsigned extractionWorkers(std::int64_t totalBytes) {
  if (totalBytes < extractionPoolMinBytes) return 1;
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(hardware, 1u, extractionMaxWorkers);
}

Error extractZip(const std::string& path) { return extractZipWith(path, 0); }

Error extractZipWith(const std::string& path, unsigned workers) {
  zip::Archive archive;
  if (Error error = zip::Archive::open(path, archive)) {
    logLine(Level::Error, "Error opening zip file:", {{"file", error}});
    return error;
  }

  const char separator = platform::pathSeparator();
  const std::vector<zip::Entry>& entries = archive.entries();
  const std::int64_t total = totalSize(entries);
  auto display = ProgressDisplay::create(total, "Extracing");
  if (workers == 0) workers = extractionWorkers(total);

  // Entries run in central-directory order, several at once where their paths
  // allow it. The first entry in that order that fails decides the result and
  // its line, as on one thread; entries after it may have been written
  // already, and no entry after it is started once the failure is seen.
  std::vector<EntryOutcome> outcomes(entries.size());
  std::atomic<bool> failure{false};
  {
    // The buffers outlive the pool, whose end waits for the last task.
    std::vector<std::vector<char>> buffers(workers, std::vector<char>(kBufferSize));
    OrderedPool pool(workers);
    for (std::size_t i = 0; i < entries.size() && !failure; ++i) {
      const std::string target = cleanEntryTarget(entries[i].name, separator);
      if (!targetInside(target, separator)) {
        // Refused only once every entry before it is done, and nothing after
        // it starts.
        pool.wait();
        if (!failure) outcomes[i] = extractEntry(archive, i, target, *display, buffers[0]);
        break;
      }
      pool.submit(entryClaims(entries[i], target, separator), [&, i, target](unsigned worker) {
        outcomes[i] = extractEntry(archive, i, target, *display, buffers[worker]);
        if (outcomes[i].message) failure = true;
      });
    }
  }

  for (EntryOutcome& outcome : outcomes) {
    if (!outcome.message) continue;
    logLine(Level::Error, outcome.message, {{"file", outcome.error}});
    return outcome.error;
  }
  return {};
}
