// An update step applied through its patch archive.

#include "installed/patch_step.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "archive/extract.hpp"
#include "archive/zip.hpp"
#include "console/log.hpp"
#include "folder/paths.hpp"
#include "folder/self_replace.hpp"
#include "installed/file_list.hpp"
#include "installed/patch.hpp"
#include "platform/platform.hpp"
#include "transfer/digest.hpp"
#include "transfer/download.hpp"
#include "transfer/verify.hpp"

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

// The file's SHA-256 as text; nothing when it cannot be read.
std::optional<std::string> sha256Of(const std::string& path) {
  platform::File in;
  if (platform::File::openRead(path, in)) return std::nullopt;
  platform::Sha256 hash;
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    std::size_t got = 0;
    if (in.read(buffer.data(), buffer.size(), got)) return std::nullopt;
    if (got == 0) break;
    hash.update(buffer.data(), got);
  }
  return hexText(hash.finish());
}

// What the step does with one file that it changes.
enum class Work { Done, Patch, Whole, Fetch };

struct StepFile {
  const ListedFile* file = nullptr;  // in the newer list
  const ListedFile* old = nullptr;   // in the older list; null for an added file
  Work work = Work::Fetch;
};

// The files that the step changes: those of the newer list that the older one
// lacks or lists with another content, each with what it needs.
std::vector<StepFile> stepFiles(const FileList& newer, const FileList& older) {
  std::map<std::string, const ListedFile*> before;
  for (const ListedFile& file : older.files) before[platform::pathIdentity(file.target)] = &file;
  std::vector<StepFile> out;
  for (const ListedFile& file : newer.files) {
    const auto found = before.find(platform::pathIdentity(file.target));
    const ListedFile* old = found == before.end() ? nullptr : found->second;
    if (old != nullptr && old->sha256 == file.sha256 && old->size == file.size) continue;
    StepFile step{&file, old, Work::Fetch};
    const std::optional<std::string> now = sha256Of(file.target);
    if (now && *now == file.sha256) {
      step.work = Work::Done;
    } else if (old == nullptr || (now && *now == old->sha256)) {
      step.work = Work::Patch;  // an added file comes whole from the patch archive
    }
    out.push_back(step);
  }
  return out;
}

class EntryStream : public patch::Stream {
 public:
  explicit EntryStream(zip::EntryReader& reader) : reader_(reader) {}
  Error read(char* buffer, std::size_t n, std::size_t& got) override { return reader_.read(buffer, n, got); }

 private:
  zip::EntryReader& reader_;
};

class OldFileOnDisk : public patch::OldFile {
 public:
  explicit OldFileOnDisk(platform::File& file) : file_(file) {}
  Error readAt(std::uint64_t offset, char* buffer, std::size_t n, std::size_t& got) override {
    return file_.readAt(static_cast<std::int64_t>(offset), buffer, n, got);
  }

 private:
  platform::File& file_;
};

// The new content of one file: written beside it, checked against the newer
// list's size and SHA-256, and only then moved into its place.
class NewContent {
 public:
  explicit NewContent(const ListedFile& file) : file_(file), temporary_(file.target + ".patch") {}
  ~NewContent() {
    out_.close();
    if (opened_ && !committed_) platform::removeFile(temporary_);
  }
  NewContent(const NewContent&) = delete;
  NewContent& operator=(const NewContent&) = delete;

  Error open(unsigned mode) {
    const std::size_t slash = file_.target.find_last_of(platform::pathSeparator());
    if (slash != std::string::npos) platform::createDirectories(file_.target.substr(0, slash), 0777);
    if (Error error = platform::File::openReadWrite(temporary_, true, mode, out_)) return error;
    opened_ = true;
    return {};
  }

  Error write(std::string_view block) {
    if (block.size() > static_cast<std::uint64_t>(file_.size - written_)) {
      return Error("the new content is longer than the listed " + std::to_string(file_.size) + " bytes");
    }
    if (Error error = out_.write(block.data(), block.size())) return error;
    hash_.update(block.data(), block.size());
    written_ += static_cast<std::int64_t>(block.size());
    return {};
  }

  // keepModeOf: a file whose permission bits the new one takes.
  Error commit(const std::string& keepModeOf) {
    out_.close();
    if (written_ != file_.size) {
      return Error("the new content holds " + std::to_string(written_) + " bytes, not " + std::to_string(file_.size));
    }
    const std::string got = hexText(hash_.finish());
    if (got != file_.sha256) return Error("the new content has the SHA-256 " + got + ", not " + file_.sha256);
    if (!keepModeOf.empty()) platform::copyPermissions(keepModeOf, temporary_);
    if (Error error = platform::renameFile(temporary_, file_.target)) return error;
    committed_ = true;
    return {};
  }

 private:
  const ListedFile& file_;
  std::string temporary_;
  platform::File out_;
  platform::Sha256 hash_;
  std::int64_t written_ = 0;
  bool opened_ = false;
  bool committed_ = false;
};

// The patch archive's entries by name: the last of each name, as an
// extraction would leave it.
using EntryIndex = std::map<std::string, std::size_t>;

EntryIndex indexEntries(const zip::Archive& archive) {
  EntryIndex index;
  for (std::size_t i = 0; i < archive.entries().size(); ++i) index[archive.entries()[i].name] = i;
  return index;
}

Error applyPatch(zip::Archive& archive, const EntryIndex& index, const StepFile& step) {
  const ListedFile& file = *step.file;
  zip::EntryReader control, diff, extra;
  if (Error error = archive.openEntry(index.at(patch::controlEntry(file.name)), control)) return error;
  if (Error error = archive.openEntry(index.at(patch::diffEntry(file.name)), diff)) return error;
  if (Error error = archive.openEntry(index.at(patch::extraEntry(file.name)), extra)) return error;
  platform::File oldFile;
  if (Error error = platform::File::openRead(file.target, oldFile)) return error;
  NewContent content(file);
  if (Error error = content.open(0666)) return error;
  EntryStream controlStream(control), diffStream(diff), extraStream(extra);
  OldFileOnDisk old(oldFile);
  if (Error error = patch::apply(controlStream, diffStream, extraStream, old, static_cast<std::uint64_t>(step.old->size),
                                 static_cast<std::uint64_t>(file.size),
                                 [&content](std::string_view block) { return content.write(block); })) {
    return error;
  }
  oldFile.close();
  return content.commit(file.target);
}

Error copyWhole(zip::Archive& archive, std::size_t entryIndex, const StepFile& step) {
  zip::EntryReader reader;
  if (Error error = archive.openEntry(entryIndex, reader)) return error;
  NewContent content(*step.file);
  if (Error error = content.open(entryFileMode(archive.entries()[entryIndex]))) return error;
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    std::size_t got = 0;
    if (Error error = reader.read(buffer.data(), buffer.size(), got)) return error;
    if (got == 0) break;
    if (Error error = content.write(std::string_view(buffer.data(), got))) return error;
  }
  return content.commit(step.old != nullptr ? step.file->target : std::string());
}

// The empty folders the step adds, which no list names: the patch archive
// carries them as folder entries under "whole/".
void makeAddedFolders(const zip::Archive& archive) {
  const char separator = platform::pathSeparator();
  const std::string prefix = patch::wholeEntry("");
  for (const zip::Entry& entry : archive.entries()) {
    if (!entry.name.starts_with(prefix) || entry.name.size() == prefix.size() || entry.name.back() != '/') continue;
    const std::string target = cleanEntryTarget(entry.name.substr(prefix.size()), separator);
    if (targetInside(target, separator)) platform::createDirectories(target, 0777);
  }
}

bool parseSize(const std::string& text, std::int64_t& out) {
  const char* end = text.data() + text.size();
  const auto [at, problem] = std::from_chars(text.data(), end, out);
  return !text.empty() && problem == std::errc() && at == end && out >= 0;
}

// The patch archive downloaded and checked. A failed download is a failed
// step, as for an update archive; an archive that fails its checks is removed
// and the update archive serves.
PatchOutcome fetchPatchArchive(const UpdateRecord& update, bool signedRelease) {
  std::int64_t claimed = 0;
  if (!parseSize(update.PatchSize, claimed)) {
    logLine(Level::Error, "Refusing the patch archive:",
            {{"file", Error("\"patch_size\" is not a number of bytes: \"" + update.PatchSize + "\"")}});
    return PatchOutcome::NotUsed;
  }
  // An archive of the claimed size is one an earlier, cut-off run left whole:
  // the digests decide whether it serves.
  std::int64_t size = -1;
  if (platform::regularFileSize(update.PatchFile, size) || size != claimed) {
    if (Error error = downloadFile(update.PatchFile)) {
      logLine(Level::Error, "Error downloading file:", {{"file", error}});
      return PatchOutcome::Failed;
    }
  }
  const bool sizeHolds = !platform::regularFileSize(update.PatchFile, size) && size == claimed;
  const std::optional<std::string> sha256 = signedRelease ? std::optional(update.PatchSha256) : std::nullopt;
  if (!sizeHolds || !verifyChecksum(update.PatchFile, update.PatchChecksum, sha256)) {
    if (!sizeHolds) {
      logLine(Level::Error, "Refusing the patch archive:",
              {{"file", Error(update.PatchFile + " holds " + std::to_string(size) + " bytes, not " +
                              update.PatchSize)}});
    }
    platform::removeFile(update.PatchFile);
    return PatchOutcome::NotUsed;
  }
  return PatchOutcome::Applied;
}

}  // namespace

PatchStep applyPatchStep(const UpdateRecord& update, bool signedRelease, bool keepDownloads, ArchiveServer& server) {
  PatchStep result;
  if (update.PatchFile.empty() || update.Files.empty()) return result;
  if (signedRelease && update.PatchSha256.empty()) return result;
  const std::optional<FileList> older = keptFileList(update.AppliesTo);
  if (!older) return result;
  if (Error refusal = checkDownloadPath(update.PatchFile)) {
    logLine(Level::Error, "Refusing the patch archive:", {{"file", refusal}});
    return result;
  }

  FileList newer;
  if (Error error = fetchFileList(update.Version, {update.Files, update.FilesSha256}, newer, result.newListBody)) {
    logLine(Level::Error, "Error fetching file list:", {{"files", error}});
    return result;
  }

  std::vector<StepFile> files = stepFiles(newer, *older);
  std::size_t patched = 0, changed = 0;
  for (const StepFile& step : files) {
    if (step.old == nullptr) continue;
    if (isRunningProgram(step.file->target)) return result;  // replaced only by the extraction's swap
    ++patched;
    if (step.work == Work::Fetch) ++changed;
  }
  if (2 * changed > patched) return result;

  result.outcome = fetchPatchArchive(update, signedRelease);
  if (result.outcome != PatchOutcome::Applied) return result;

  zip::Archive archive;
  if (Error error = zip::Archive::open(update.PatchFile, archive)) {
    logLine(Level::Error, "Error opening zip file:", {{"file", error}});
    result.outcome = PatchOutcome::Failed;
    return result;
  }
  const EntryIndex index = indexEntries(archive);
  std::size_t appliedPatches = 0, wholeFiles = 0;
  std::vector<const ListedFile*> toFetch;
  bool failed = false;
  for (StepFile& step : files) {
    if (step.work == Work::Done) continue;
    const ListedFile& file = *step.file;
    if (step.work == Work::Patch) {
      const bool hasPatch = step.old != nullptr && index.count(patch::controlEntry(file.name)) &&
                            index.count(patch::diffEntry(file.name)) && index.count(patch::extraEntry(file.name));
      const auto whole = index.find(patch::wholeEntry(file.name));
      Error error;
      if (hasPatch) {
        error = applyPatch(archive, index, step);
        if (!error) ++appliedPatches;
      } else if (whole != index.end()) {
        error = copyWhole(archive, whole->second, step);
        if (!error) ++wholeFiles;
      } else {
        toFetch.push_back(&file);
        continue;
      }
      if (error) {
        logLine(Level::Error, "Error patching file:", {{"path", file.name}, {"error", error}});
        failed = true;
      }
      continue;
    }
    toFetch.push_back(&file);
  }
  makeAddedFolders(archive);
  archive.close();
  repairFiles(toFetch, server, keepDownloads);
  wholeFiles += toFetch.size();

  // All or nothing: the version is recorded only when every file holds it.
  for (const StepFile& step : files) {
    if (sha256Of(step.file->target) != step.file->sha256) failed = true;
  }
  if (failed) {
    result.outcome = PatchOutcome::Failed;
    return result;
  }
  logLine(Level::Info, "Update patched:",
          {{"version", update.Version}, {"patched", appliedPatches},
           {"whole", wholeFiles}});
  if (keepDownloads) {
    logLine(Level::Info, "keep_downloads is set to true, not removing downloaded file.", {{"keep_downloads", true}});
  } else if (Error error = platform::removeFile(update.PatchFile)) {
    logLine(Level::Error, "Error removing file:", {{"file", error}});
  }
  return result;
}
