#pragma once

// The check of the installed files against the installed version's list, and
// the repair of those that are missing or differ: each comes back from its
// archive on the server, through Range requests for the archive's central
// directory and that entry's bytes only. Where that would fetch more than half
// of an archive, or the server ignores Range, the archive is downloaded whole
// instead, the files are taken from it, and it is removed.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/records.hpp"
#include "installed/file_list.hpp"
#include "platform/platform.hpp"

// The update server as the repair uses it; tests put a fake in its place.
class ArchiveServer {
 public:
  virtual ~ArchiveServer() = default;
  // A GET of the archive with the header "Range: bytes=<range>".
  virtual platform::HttpResult getRange(const std::string& archive, const std::string& range,
                                        platform::HttpSink& sink) = 0;
  // The archive downloaded whole into the game folder under its name,
  // resuming a partial file, as an update's archive is. It never grows past
  // `size` bytes; with a size of -1 only a body of declared length is taken.
  virtual Error downloadWhole(const std::string& archive, std::int64_t size) = 0;
};

// The server whose base URL the launcher was built with.
ArchiveServer& updateServer();

// After the update chain: the list of the installed version (see
// installedFileList), and the check and repair of its files. installedFrom is
// the latest.json record this run installed the client from, or null. With
// verify every file's SHA-256 is checked, otherwise its size. Unless settled
// (the update chain recorded every step it began), nothing is checked: a
// folder between two versions is left to the next run's repeated step, with
// one INFO line where a list would have been checked.
void checkInstalledFiles(const Latest* installedFrom, const Updates& updates, bool verify, bool keepDownloads,
                         bool settled = true);

// --- pieces exposed for their tests ---

// The listed files that are missing or of another size, or with verify whose
// SHA-256 differs; a mutable file only when it is missing. The running
// launcher is never one of them, nor a listed path where a folder stands
// (reported with one ERROR line).
std::vector<const ListedFile*> filesToRepair(const FileList& list, bool verify);

// Archive lengths in bytes that the manifests give, by archive name.
using ArchiveSizes = std::map<std::string, std::int64_t>;

// An archive on the server as an answer for it described it: its name, its
// length (the total of a ranged answer, the declared length of a whole one,
// else the manifest's size; -1 when none is known) and the validators the
// server sent with it.
struct ArchiveIdentity {
  std::string name;
  std::int64_t size = -1;
  platform::HttpValidators validators;

  bool operator==(const ArchiveIdentity&) const = default;
  // Whether `now` shows the same archive: its name and size, and every
  // validator the server reports now, as they were. An archive of unknown
  // size may have changed; a server that reports no validators leaves the
  // name and the size to decide.
  bool sameAs(const ArchiveIdentity& now) const {
    const auto same = [](const std::string& noted, const std::string& reported) {
      return reported.empty() || reported == noted;
    };
    return now.size >= 0 && name == now.name && size == now.size &&
           same(validators.etag, now.validators.etag) && same(validators.lastModified, now.validators.lastModified);
  }
};

// The listed files whose repair was refused (the archive's entry is not the
// listed file), each with its archive as the server described it then: such
// a file is not fetched again until the list, or that archive, changes. Kept
// in the game folder as damagedFilesName, for the list it was noted under.
struct DamagedFiles {
  std::map<std::string, ArchiveIdentity> files;  // by listed path
  bool retry = false;    // --verify: every file is tried again
  bool changed = false;  // since it was read

  void note(const std::string& path, const ArchiveIdentity& archive) {
    files[path] = archive;
    changed = true;
  }
  void forget(const std::string& path) { changed = files.erase(path) > 0 || changed; }
  bool stays(const std::string& path, const ArchiveIdentity& now) const {
    const auto found = files.find(path);
    return found != files.end() && found->second.sameAs(now);
  }
};

// The noted files for the list of this digest; none when the list changed.
DamagedFiles readDamagedFiles(const std::string& listSha256);
void writeDamagedFiles(const std::string& listSha256, const DamagedFiles& damaged);

// Repairs the files, archive by archive: one INFO line per file repaired, one
// ERROR line per file that could not be. An archive's size, when known,
// bounds its whole download.
void repairFiles(const std::vector<const ListedFile*>& files, ArchiveServer& server, bool keepDownloads,
                 const ArchiveSizes& sizes = {}, DamagedFiles* damaged = nullptr);

// Removes the "<file>.repair" that a broken-off repair left beside each
// listed file.
void clearRepairLeftovers(const FileList& list);

// Removes the listed archives that lie in the folder (a repair's whole
// download that broke off) when every file they hold matches the list.
void removeUnneededDownloads(const FileList& list);

// Parses "bytes <first>-<last>/<complete>".
bool parseContentRange(std::string_view value, std::uint64_t& first, std::uint64_t& last, std::uint64_t& complete);
