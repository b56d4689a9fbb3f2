// The check of the installed files against their list, and their repair from
// the archives on the server.

#include "installed/repair.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "archive/extract.hpp"
#include "archive/zip.hpp"
#include "base/json.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "console/log.hpp"
#include "folder/first_write.hpp"
#include "folder/paths.hpp"
#include "folder/self_replace.hpp"
#include "installed/listed_file_writer.hpp"
#include "transfer/digest.hpp"
#include "transfer/download.hpp"

namespace {

// The end record with the longest comment, and the ZIP64 locator and record
// before it: every archive's directory is found from these last bytes.
constexpr std::uint64_t kTailBytes = 22 + 0xFFFF + 20 + 56;
// A central directory that is not in the last bytes is fetched on its own;
// a stub before the archive can need a second look.
constexpr int kDirectoryFetches = 3;
// The most a central directory fetched on its own may take: more than half a
// million entries' worth.
constexpr std::uint64_t kDirectoryCeiling = 64 * 1024 * 1024;
constexpr std::size_t kBufferSize = 256 * 1024;

// ---------------------------------------------------------------------------
// The check

// Where a file's new content is written before it takes the file's place.
constexpr const char* repairSuffix = ".repair";

// Whether something other than a regular file stands at the path (a folder).
bool isNoFile(const std::string& path) {
  std::int64_t size = 0;
  return !platform::statPath(path) && platform::regularFileSize(path, size);
}

std::string lastElement(const std::string& path) {
  const std::size_t at = path.find_last_of(std::string("/") + platform::pathSeparator());
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Only a file of the program's own name can be the program: the others are
// told apart without asking the file system.
bool isTheRunningProgram(const std::string& target) {
  static const std::string programName = platform::pathIdentity(lastElement(runningProgramPath()));
  return !programName.empty() && platform::pathIdentity(lastElement(target)) == programName &&
         isRunningProgram(target);
}

bool matches(const ListedFile& file, bool verify) {
  // The size from the file's status: opening thousands of files costs more.
  std::int64_t size = 0;
  if (platform::regularFileSize(file.target, size) || size != file.size) return false;
  if (!verify) return true;
  platform::File in;
  if (platform::File::openRead(file.target, in)) return false;
  platform::Sha256 hash;
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    std::size_t got = 0;
    if (in.read(buffer.data(), buffer.size(), got)) return false;
    if (got == 0) break;
    hash.update(buffer.data(), got);
  }
  return hexText(hash.finish()) == file.sha256;
}

// ---------------------------------------------------------------------------
// One file's new content from an archive's entry: written beside it, checked
// against the list, and moved into its place.

class Replacement : public ListedFileWriter {
 public:
  explicit Replacement(const ListedFile& file) : ListedFileWriter(file, repairSuffix, "the archive's entry") {}

  // The entry's size is held to the list before anything is written.
  Error open(const zip::Entry& entry) {
    if (entry.uncompressedSize != static_cast<std::uint64_t>(file_.size)) {
      return refuse(Error(what() + " holds " + std::to_string(entry.uncompressedSize) + " bytes, not " +
                          std::to_string(file_.size)));
    }
    return ListedFileWriter::open(entryFileMode(entry));
  }
};

// ---------------------------------------------------------------------------
// Ranged requests

// A range as asked for: the archive's last `first` bytes (a suffix), or its
// bytes from `first` to `last`. `complete`, when not 0, is the archive's
// length as an earlier answer gave it.
struct Range {
  bool suffix = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t complete = 0;

  std::string text() const {
    return suffix ? "-" + std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
  }
  // Whether "bytes <gotFirst>-<gotLast>/<gotComplete>" answers this range, as
  // a server cuts a range that reaches past the archive's end.
  bool answeredBy(std::uint64_t gotFirst, std::uint64_t gotLast, std::uint64_t gotComplete) const {
    if (complete != 0 && gotComplete != complete) return false;
    if (suffix) return gotLast + 1 == gotComplete && gotFirst == gotComplete - std::min(first, gotComplete);
    return gotFirst == first && gotLast == std::min(last, gotComplete - 1);
  }
};

// A validator as the note of damaged files can hold it: JSON text is UTF-8,
// so each byte that starts no valid sequence becomes '?', alike on every run.
std::string notable(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t n = utf8::sequenceLength(value, i);
    out.append(n == 0 ? std::string_view("?") : value.substr(i, n));
    i += std::max<std::size_t>(n, 1);
  }
  return out;
}

// Reads a 206 answer only when its Content-Range is the range asked for, and
// then no byte past that range's length.
class RangeSink : public platform::HttpSink {
 public:
  explicit RangeSink(const Range& asked) : asked_(asked) {}

  void onContentRange(std::string_view value) override { contentRange_ = value; }
  void onValidators(const platform::HttpValidators& value) override {
    validators = {notable(value.etag), notable(value.lastModified)};
  }
  bool onResponse(int responseStatus, std::int64_t contentLength) override {
    status = responseStatus;
    // A server that ignores Range sends the whole archive: not read here.
    if (status != 206) {
      declaredLength = contentLength;
      return false;
    }
    if (!parseContentRange(contentRange_, first, last, complete) || !asked_.answeredBy(first, last, complete)) {
      refusal = Error("the server answered the range " + asked_.text() + " with Content-Range: \"" + contentRange_ +
                      "\"");
      return false;
    }
    return true;
  }
  Error onBody(std::string_view block) override {
    const std::uint64_t room = length() - received;
    const std::string_view inside = block.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), room)));
    received += inside.size();
    if (Error error = take(inside)) return error;
    // What follows the part this sink needs is not waited for.
    if (enough()) {
      stoppedEarly = true;
      return Error("the rest of the range is not needed");
    }
    if (inside.size() < block.size()) {
      return Error("the server sends more than the " + std::to_string(length()) + " bytes of the range " +
                   asked_.text());
    }
    return {};
  }

  std::string range() const { return asked_.text(); }
  std::uint64_t length() const { return last - first + 1; }
  // The archive as this answer describes it; `knownSize` stands in for a
  // length the answer does not give.
  ArchiveIdentity identity(const std::string& archive, std::int64_t knownSize) const {
    std::int64_t size = -1;
    if (status == 206 && !refusal) size = static_cast<std::int64_t>(complete);
    if (status == 200) size = declaredLength;
    return {archive, size >= 0 ? size : knownSize, validators};
  }

  int status = 0;
  std::uint64_t first = 0, last = 0, complete = 0;
  std::int64_t declaredLength = -1;  // of an answer other than 206
  platform::HttpValidators validators;
  std::uint64_t received = 0;
  bool stoppedEarly = false;
  Error refusal;

 protected:
  virtual Error take(std::string_view block) = 0;
  virtual bool enough() const { return false; }

 private:
  Range asked_;
  std::string contentRange_;
};

class CollectRange : public RangeSink {
 public:
  using RangeSink::RangeSink;
  std::string body;

 protected:
  Error take(std::string_view block) override {
    body.append(block);
    return {};
  }
};

// How one ranged request ended.
enum class Answer { Ranged, WholeFile, Failed };

// A Ranged answer holds the whole range, or all that the sink needed of it.
Answer judge(const std::string& archive, const platform::HttpResult& result, const RangeSink& sink,
             Error& error) {
  const bool stoppedEarly = result.stage == platform::HttpStage::Body && sink.stoppedEarly;
  if (result.stage != platform::HttpStage::Done && !stoppedEarly) {
    error = result.error;
    return Answer::Failed;
  }
  if (sink.refusal) {
    error = sink.refusal;
    return Answer::Failed;
  }
  if (sink.status == 200) return Answer::WholeFile;
  if (sink.status != 206) {
    error = Error("the server answered " + archive + " with status " + std::to_string(sink.status));
    return Answer::Failed;
  }
  if (!stoppedEarly && sink.received != sink.length()) {
    error = Error("the server's answer for " + archive + " ends before the range " + sink.range() + " does");
    return Answer::Failed;
  }
  return Answer::Ranged;
}

// The archive's central directory, from its last bytes and, when it lies
// before them, one more request for the bytes from its start.
struct RemoteDirectory {
  zip::TailDirectory directory;
  std::uint64_t size = 0;
  ArchiveIdentity identity;  // as the answer for the last bytes gave it
};

Answer fetchDirectory(const std::string& archive, ArchiveServer& server, std::int64_t knownSize, RemoteDirectory& out,
                      Error& error) {
  CollectRange tail(Range{true, kTailBytes});
  const Answer answer = judge(archive, server.getRange(archive, tail.range(), tail), tail, error);
  out.identity = tail.identity(archive, knownSize);
  if (answer != Answer::Ranged) return answer;
  out.size = tail.complete;

  std::string bytes = std::move(tail.body);
  std::uint64_t start = tail.first;
  for (int fetch = 0;; ++fetch) {
    std::uint64_t needFrom = 0;
    error = zip::readTailDirectory(archive, bytes, start, out.size, out.directory, needFrom);
    if (!error) return Answer::Ranged;
    if (needFrom >= start || fetch == kDirectoryFetches) return Answer::Failed;
    // A directory that takes most of the archive is as well read from a copy
    // of the whole of it.
    if (out.size - needFrom > out.size / 2) return Answer::WholeFile;
    if (start - needFrom > kDirectoryCeiling) {
      error = Error("the central directory of " + archive + " would take " + std::to_string(start - needFrom) +
                    " bytes, more than the " + std::to_string(kDirectoryCeiling) + " a directory may take");
      return Answer::Failed;
    }
    CollectRange more(Range{false, needFrom, start - 1, out.size});
    const Answer moreAnswer = judge(archive, server.getRange(archive, more.range(), more), more, error);
    if (moreAnswer != Answer::Ranged) return moreAnswer;
    bytes.insert(0, more.body);
    start = needFrom;
  }
}

// The entry that an extraction of the archive leaves at the file's place: the
// last one of that name.
std::optional<std::size_t> entryFor(const std::vector<zip::Entry>& entries, const ListedFile& file) {
  const char separator = platform::pathSeparator();
  const std::string identity = platform::pathIdentity(file.target);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    if (platform::pathIdentity(cleanEntryTarget(entry.name, separator)) == identity) found = i;
  }
  return found;
}

// Where each entry's bytes end: at the next local header in the file, or at
// the central directory.
std::uint64_t entryEnd(const zip::TailDirectory& directory, std::size_t index) {
  const std::uint64_t start = directory.entries[index].localHeaderOffset;
  std::uint64_t end = directory.dataLimit;
  for (const zip::Entry& other : directory.entries) {
    if (other.localHeaderOffset > start && other.localHeaderOffset < end) end = other.localHeaderOffset;
  }
  return end;
}

// Stops reading once the entry's data has been decoded whole.
class EntrySink : public RangeSink {
 public:
  EntrySink(const Range& asked, const zip::Entry& entry, Replacement& replacement)
      : RangeSink(asked), stream_(entry), replacement_(replacement) {}
  bool done() const { return stream_.done(); }

 protected:
  Error take(std::string_view block) override {
    return stream_.feed(block, [this](std::string_view data) { return replacement_.write(data); });
  }
  bool enough() const override { return stream_.done(); }

 private:
  zip::EntryStream stream_;
  Replacement& replacement_;
};

Answer fetchEntry(const std::string& archive, const RemoteDirectory& remote, std::size_t index,
                  const ListedFile& file, ArchiveServer& server, Error& error, bool& refused) {
  const zip::Entry& entry = remote.directory.entries[index];
  const std::uint64_t start = entry.localHeaderOffset;
  const std::uint64_t end = entryEnd(remote.directory, index);
  // The sizes the directory gives are checked before a byte is fetched.
  Replacement replacement(file);
  const auto fail = [&] {
    refused = replacement.refused();
    return Answer::Failed;
  };
  if ((error = replacement.open(entry))) return fail();
  EntrySink sink(Range{false, start, end - 1, remote.size}, entry, replacement);
  const Answer answer = judge(archive, server.getRange(archive, sink.range(), sink), sink, error);
  if (answer == Answer::Failed) return fail();
  if (answer != Answer::Ranged) return answer;
  if (!sink.done()) {
    error = Error("the server's answer for " + file.name + " in " + archive + " ends before its entry does");
    return Answer::Failed;
  }
  if ((error = replacement.commit())) return fail();
  return Answer::Ranged;
}

// ---------------------------------------------------------------------------
// Repairs of one archive's files

// What became of each file, said and noted: a file whose archive entry is
// refused is noted as damaged beside the archive as the server described
// it, and one repaired is no longer.
struct Outcomes {
  Outcomes(const std::string& archiveName, DamagedFiles* noted) : damaged(noted) { archive.name = archiveName; }

  void repaired(const ListedFile& file) {
    logLine(Level::Info, "Repaired file:", {{"path", file.name}});
    if (damaged != nullptr) damaged->forget(file.name);
  }
  void failed(const ListedFile& file, const Error& error, bool refused = false) {
    logLine(Level::Error, "Error repairing file:", {{"path", file.name}, {"error", error}});
    if (damaged != nullptr && refused) damaged->note(file.name, archive);
    afterFailedWrite();
  }
  // Whether every one of the files was noted as damaged from this archive,
  // and none is to be tried again regardless.
  bool allNoted(const std::vector<const ListedFile*>& files) const {
    const auto noted = [this](const ListedFile* file) {
      const auto found = damaged->files.find(file->name);
      return found != damaged->files.end() && found->second.name == archive.name;
    };
    return damaged != nullptr && !damaged->retry && std::all_of(files.begin(), files.end(), noted);
  }
  // The files worth fetching from the archive as it is now: not those whose
  // entry was refused from the same archive.
  std::vector<const ListedFile*> worthFetching(const std::vector<const ListedFile*>& files) const {
    std::vector<const ListedFile*> out;
    for (const ListedFile* file : files) {
      if (damaged != nullptr && !damaged->retry && damaged->stays(file->name, archive)) {
        logLine(Level::Info, "File stays damaged until its list or archive changes:", {{"path", file->name}});
      } else {
        out.push_back(file);
      }
    }
    return out;
  }

  ArchiveIdentity archive;
  DamagedFiles* damaged;
};

Error fromLocalArchive(zip::Archive& archive, const ListedFile& file, bool& refused) {
  const auto index = entryFor(archive.entries(), file);
  if (!index) return Error("the archive has no entry " + file.name);
  zip::EntryReader reader;
  if (Error error = archive.openEntry(*index, reader)) return error;
  Replacement replacement(file);
  Error error = replacement.open(archive.entries()[*index]);
  std::vector<char> buffer(kBufferSize);
  while (!error) {
    std::size_t got = 0;
    if ((error = reader.read(buffer.data(), buffer.size(), got)) || got == 0) break;
    error = replacement.write(std::string_view(buffer.data(), got));
  }
  if (!error) error = replacement.commit();
  refused = replacement.refused();
  return error;
}

// The archive downloaded whole, the files taken from it, and the archive
// removed; a download that broke off stays to be resumed. The download never
// grows past `size` (the archive's length as the manifest or an earlier
// ranged answer gave it); with no size known, only a body of declared length
// is taken.
void repairFromWholeArchive(const std::string& name, std::int64_t size, const std::vector<const ListedFile*>& files,
                            ArchiveServer& server, bool keepDownloads, Outcomes& outcomes) {
  if (files.empty()) return;
  if (Error error = server.downloadWhole(name, size)) {
    for (const ListedFile* file : files) outcomes.failed(*file, error);
    return;
  }
  zip::Archive archive;
  if (Error error = zip::Archive::open(name, archive)) {
    for (const ListedFile* file : files) outcomes.failed(*file, error);
  } else {
    for (const ListedFile* file : files) {
      bool refused = false;
      if (Error error = fromLocalArchive(archive, *file, refused)) {
        outcomes.failed(*file, error, refused);
      } else {
        outcomes.repaired(*file);
      }
    }
    archive.close();
  }
  if (!keepDownloads) platform::removeFile(name);
}

// What the server says of the archive now, from the answer for its first
// byte (or the headers of a whole one, from a server that ignores Range).
bool probeArchive(const std::string& name, ArchiveServer& server, std::int64_t knownSize, ArchiveIdentity& out) {
  CollectRange first(Range{false, 0, 0});
  Error error;
  if (judge(name, server.getRange(name, first.range(), first), first, error) == Answer::Failed) return false;
  out = first.identity(name, knownSize);
  return true;
}

void repairFromArchive(const std::string& name, const std::vector<const ListedFile*>& allFiles,
                       ArchiveServer& server, bool keepDownloads, std::int64_t knownSize, DamagedFiles* damaged) {
  Outcomes outcomes(name, damaged);
  // Files that all stayed damaged from this archive are not worth its
  // directory: one byte of it tells whether it changed.
  std::vector<const ListedFile*> files = allFiles;
  bool sifted = false;
  if (outcomes.allNoted(files) && probeArchive(name, server, knownSize, outcomes.archive)) {
    files = outcomes.worthFetching(files);
    sifted = true;
    if (files.empty()) return;
  }
  RemoteDirectory remote;
  Error error;
  const Answer answer = fetchDirectory(name, server, knownSize, remote, error);
  outcomes.archive = remote.identity;
  if (answer == Answer::Failed) {
    for (const ListedFile* file : files) outcomes.failed(*file, error);
    return;
  }
  if (!sifted) files = outcomes.worthFetching(files);
  if (answer == Answer::WholeFile) {
    return repairFromWholeArchive(name, knownSize, files, server, keepDownloads, outcomes);
  }
  // The manifest's size, when it gives one, is the archive's; else the total
  // of the first ranged answer.
  const std::int64_t size = knownSize >= 0 ? knownSize : static_cast<std::int64_t>(remote.size);

  std::vector<std::pair<const ListedFile*, std::size_t>> wanted;
  std::uint64_t bytes = 0;
  for (const ListedFile* file : files) {
    if (const auto index = entryFor(remote.directory.entries, *file)) {
      wanted.emplace_back(file, *index);
      bytes += entryEnd(remote.directory, *index) - remote.directory.entries[*index].localHeaderOffset;
    } else {
      outcomes.failed(*file, Error(name + " has no entry " + file->name));
    }
  }
  if (wanted.empty()) return;
  if (bytes > remote.size / 2) {
    std::vector<const ListedFile*> rest;
    for (const auto& [file, index] : wanted) rest.push_back(file);
    return repairFromWholeArchive(name, size, rest, server, keepDownloads, outcomes);
  }

  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& [file, index] = wanted[i];
    bool refused = false;
    switch (fetchEntry(name, remote, index, *file, server, error, refused)) {
      case Answer::Ranged:
        outcomes.repaired(*file);
        break;
      case Answer::Failed:
        outcomes.failed(*file, error, refused);
        break;
      case Answer::WholeFile: {
        // The server has stopped honouring Range: the rest comes from a copy
        // of the whole archive.
        std::vector<const ListedFile*> rest;
        for (std::size_t j = i; j < wanted.size(); ++j) rest.push_back(wanted[j].first);
        return repairFromWholeArchive(name, size, rest, server, keepDownloads, outcomes);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The update server

class UpdateServer : public ArchiveServer {
 public:
  platform::HttpResult getRange(const std::string& archive, const std::string& range,
                                platform::HttpSink& sink) override {
    if (Error refusal = checkDownloadPath(archive)) return {platform::HttpStage::BadRequest, refusal};
    platform::HttpRequest request;
    request.url = serverBaseURL() + archive;
    request.connectTimeout = archiveConnectLimit;
    request.stallTimeout = archiveStallLimit;
    request.headers.emplace_back("Range", "bytes=" + range);
    return platform::httpGet(request, sink);
  }
  Error downloadWhole(const std::string& archive, std::int64_t size) override {
    return downloadFile(archive, size, /*lengthRequired=*/size < 0);
  }
};

// The installed version, read without a word: the sequence has already said
// what it found in the state file.
std::string installedVersion() {
  platform::File file;
  if (platform::File::openRead(gameInfoFile, file)) return {};
  std::string content;
  char buffer[4096];
  for (;;) {
    std::size_t got = 0;
    if (file.read(buffer, sizeof buffer, got) || got == 0) break;
    content.append(buffer, got);
  }
  Game game;
  if (json::decodeGame(content, game)) return {};
  return game.Version;
}

}  // namespace

bool parseContentRange(std::string_view value, std::uint64_t& first, std::uint64_t& last, std::uint64_t& complete) {
  if (!value.starts_with("bytes ")) return false;
  value.remove_prefix(6);
  const auto number = [&value](std::uint64_t& out, char end) {
    const char* stop = value.data() + value.size();
    const auto [at, problem] = std::from_chars(value.data(), stop, out);
    if (problem != std::errc() || at == value.data()) return false;
    value.remove_prefix(static_cast<std::size_t>(at - value.data()));
    if (end == '\0') return value.empty();
    if (value.empty() || value.front() != end) return false;
    value.remove_prefix(1);
    return true;
  };
  return number(first, '-') && number(last, '/') && number(complete, '\0') && first <= last && last < complete;
}

ArchiveServer& updateServer() {
  static UpdateServer server;
  return server;
}

std::vector<const ListedFile*> filesToRepair(const FileList& list, bool verify) {
  std::vector<const ListedFile*> out;
  for (const ListedFile& file : list.files) {
    if (isTheRunningProgram(file.target)) continue;
    // A file the game or the player changes only comes back when it is gone.
    if (file.isMutable ? static_cast<bool>(platform::statPath(file.target)) : !matches(file, verify)) {
      if (!file.isMutable && isNoFile(file.target)) {
        logLine(Level::Error, "Listed file is not a file, not repaired:", {{"path", file.name}});
        continue;
      }
      out.push_back(&file);
    }
  }
  return out;
}

void repairFiles(const std::vector<const ListedFile*>& files, ArchiveServer& server, bool keepDownloads,
                 const ArchiveSizes& sizes, DamagedFiles* damaged) {
  // A folder that takes none of the repairs' writes has been explained, or
  // declined elevation, by now.
  if (!files.empty() && beforeFirstWrite()) return;
  // Archive by archive, in the order the list first names them.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const ListedFile*>> byArchive;
  for (const ListedFile* file : files) {
    auto& group = byArchive[file->archive];
    if (group.empty()) order.push_back(file->archive);
    group.push_back(file);
  }
  for (const std::string& archive : order) {
    const auto size = sizes.find(archive);
    repairFromArchive(archive, byArchive[archive], server, keepDownloads, size == sizes.end() ? -1 : size->second,
                      damaged);
  }
}

void clearRepairLeftovers(const FileList& list) {
  for (const ListedFile& file : list.files) {
    bool removed = false;
    platform::removeFileIfPresent(file.target + repairSuffix, removed);
  }
}

void removeUnneededDownloads(const FileList& list) {
  // Only the files of an archive that is still in the folder are looked at:
  // most runs find none there, and measure no file a second time.
  std::map<std::string, bool> whole;  // archive: in the folder, and all its files match
  for (const ListedFile& file : list.files) {
    const auto [at, first] = whole.try_emplace(file.archive, true);
    bool& matching = at->second;
    if (first) {
      std::int64_t size = 0;
      matching = !platform::regularFileSize(file.archive, size);
    }
    if (matching && !file.isMutable && !isTheRunningProgram(file.target) && !matches(file, false)) matching = false;
  }
  for (const auto& [archive, matching] : whole) {
    if (!matching) continue;
    if (Error error = platform::removeFile(archive)) {
      logLine(Level::Error, "Error removing file:", {{"file", error}});
    } else {
      logLine(Level::Info, "Removed an archive download that is no longer needed:", {{"file", archive}});
    }
  }
}

// The digest of the kept list, as the damaged files are noted under it.
std::string keptListSha256() {
  platform::File file;
  if (platform::File::openRead(fileListName, file)) return {};
  platform::Sha256 hash;
  char buffer[64 * 1024];
  for (std::size_t got = 0; !file.read(buffer, sizeof buffer, got) && got > 0;) hash.update(buffer, got);
  return hexText(hash.finish());
}

ArchiveSizes archiveSizes(const Latest* installedFrom, const Updates& updates) {
  ArchiveSizes sizes;
  if (installedFrom != nullptr && installedFrom->Size >= 0) sizes.emplace(installedFrom->File, installedFrom->Size);
  for (const UpdateEntry& entry : updates) {
    if (entry.Update.Size >= 0) sizes.emplace(entry.Update.File, entry.Update.Size);
  }
  return sizes;
}

DamagedFiles readDamagedFiles(const std::string& listSha256) {
  DamagedFiles damaged;
  std::string body;
  platform::File file;
  if (platform::File::openRead(damagedFilesName, file)) return damaged;
  char buffer[16 * 1024];
  for (std::size_t got = 0; !file.read(buffer, sizeof buffer, got) && got > 0;) {
    if (got > fileListCeiling - body.size()) return damaged;
    body.append(buffer, got);
  }
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || parsed.value("list", std::string()) != listSha256) return damaged;
  const auto files = parsed.find("files");
  if (files == parsed.end() || !files->is_array()) return damaged;
  // Validators are noted only where the server sent them.
  const auto text = [](const nlohmann::json& item, const char* key) {
    const auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  for (const nlohmann::json& item : *files) {
    if (!item.is_object()) continue;
    const auto path = item.find("path"), archive = item.find("archive"), size = item.find("size");
    if (path == item.end() || archive == item.end() || size == item.end() || !path->is_string() ||
        !archive->is_string() || !size->is_number_integer()) {
      continue;
    }
    damaged.files[path->get<std::string>()] = {archive->get<std::string>(), size->get<std::int64_t>(),
                                               {text(item, "etag"), text(item, "last_modified")}};
  }
  return damaged;
}

void writeDamagedFiles(const std::string& listSha256, const DamagedFiles& damaged) {
  if (damaged.files.empty()) {
    bool removed = false;
    platform::removeFileIfPresent(damagedFilesName, removed);
    return;
  }
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [path, from] : damaged.files) {
    nlohmann::json item = {{"path", path}, {"archive", from.name}, {"size", from.size}};
    if (!from.validators.etag.empty()) item["etag"] = from.validators.etag;
    if (!from.validators.lastModified.empty()) item["last_modified"] = from.validators.lastModified;
    files.push_back(std::move(item));
  }
  const nlohmann::json document = {{"list", listSha256}, {"files", files}};
  platform::replaceFile(damagedFilesName, document.dump(1) + "\n", 0644);
}

void checkInstalledFiles(const Latest* installedFrom, const Updates& updates, bool verify, bool keepDownloads,
                         bool settled) {
  const std::string version = installedVersion();
  if (version.empty()) return;
  const std::optional<FileListReference> reference = fileListReference(version, installedFrom, updates);
  if (!settled) {
    // Said only where a list would have been checked.
    if (reference || installedFileList(version, std::nullopt)) {
      logLine(Level::Info, "Game files not checked: an update did not complete, the next start repeats it.");
    }
    return;
  }
  const std::optional<FileList> list = installedFileList(version, reference);
  if (!list) return;
  clearRepairLeftovers(*list);
  const std::vector<const ListedFile*> damaged = filesToRepair(*list, verify);
  logLine(Level::Info, verify ? "Game files verified:" : "Game files checked:",
          {{"files", list->files.size()}, {"repair", damaged.size()}});
  const std::string listSha256 = keptListSha256();
  DamagedFiles noted = readDamagedFiles(listSha256);
  noted.retry = verify;
  // A file noted once that is no longer damaged needs no note.
  for (auto it = noted.files.begin(); it != noted.files.end();) {
    const bool stillDamaged = std::any_of(damaged.begin(), damaged.end(), [&](const ListedFile* file) {
      return file->name == it->first;
    });
    if (stillDamaged) {
      ++it;
    } else {
      it = noted.files.erase(it);
      noted.changed = true;
    }
  }
  repairFiles(damaged, updateServer(), keepDownloads, archiveSizes(installedFrom, updates), &noted);
  if (noted.changed) writeDamagedFiles(listSha256, noted);
  if (!keepDownloads) removeUnneededDownloads(*list);
}
