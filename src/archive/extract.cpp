// The extraction of an archive into the game folder, entries in
// central-directory order on a pool of workers.

#include "archive/extract.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "archive/zip.hpp"
#include "base/pool.hpp"
#include "base/settings.hpp"
#include "console/log.hpp"
#include "console/progress.hpp"
#include "folder/name_rules.hpp"
#include "folder/paths.hpp"
#include "folder/self_replace.hpp"
#include "folder/volume_limits.hpp"
#include "platform/platform.hpp"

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

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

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
  return platform::File::openReadWrite(target, true, entryFileMode(entry), out);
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
    // The launcher's own file, under whatever name, is written beside it and
    // swapped: two entries that lead to it never run at once.
    for (const std::string& name : selfReplacementNames(target)) {
      claims.exclusive.push_back(platform::pathIdentity(name));
    }
  }
  return claims;
}

// Entries the folder cannot hold as they are named or as large as they are:
// names the platform's file systems cannot store (on Windows "a:b" writes a
// hidden stream of "a", "nul.txt" writes to a device, "a." writes "a"), and
// files past the drive's largest. They are refused before anything of the
// archive is written, so that a release that cannot be installed leaves the
// folder as it was. Entries outside the folder are left to the ordered
// refusal of the extraction itself.
EntryOutcome checkEntriesFit(const std::vector<zip::Entry>& entries, char separator) {
  const NameRules rules = platform::nameRules();
  const std::string fileSystem = platform::fileSystemName(".");
  for (const zip::Entry& entry : entries) {
    const std::string target = cleanEntryTarget(entry.name, separator);
    if (!targetInside(target, separator)) continue;
    if (std::string reason = unstorableNameReason(target, separator, rules); !reason.empty()) {
      return failed("Refusing to extract a name the file system cannot store:",
                    Error("refusing zip entry \"" + entry.name + "\": " + reason));
    }
    if (isDirectoryEntry(entry.name, entry.creatorHost, entry.externalAttributes)) continue;
    if (Error error = checkFileFits(fileSystem, entry.uncompressedSize, "the zip entry \"" + entry.name + "\"")) {
      return failed("Refusing to extract a file the drive cannot store:", error);
    }
  }
  return {};
}

}  // namespace

unsigned entryFileMode(const zip::Entry& entry) {
  const bool unixHost = entry.creatorHost == 3 || entry.creatorHost == 19;
  const bool executable = ((entry.externalAttributes >> 16) & 0111) != 0;
  return unixHost && executable ? 0777 : 0666;
}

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
  if (EntryOutcome refusal = checkEntriesFit(entries, separator); refusal.message) {
    logLine(Level::Error, refusal.message, {{"file", refusal.error}});
    return refusal.error;
  }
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
