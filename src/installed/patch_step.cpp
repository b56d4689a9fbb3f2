// An update step applied through its patch archive.

#include "installed/patch_step.hpp"

#include <map>
#include <optional>
#include <vector>

#include "console/log.hpp"
#include "folder/paths.hpp"
#include "folder/self_replace.hpp"
#include "installed/file_list.hpp"
#include "installed/listed_file_writer.hpp"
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
  bool checked = false;  // its SHA-256 seen to be the newer list's in this run
};

// The files that the step changes: those of the newer list that the older one
// lacks or lists with another content, each with what it needs. The files
// both lists give alike go to `sameContent`: an item of the archive for one of
// them changes its executable mode alone.
std::vector<StepFile> stepFiles(const FileList& newer, const FileList& older, std::vector<StepFile>& sameContent) {
  std::map<std::string, const ListedFile*> before;
  for (const ListedFile& file : older.files) before[platform::pathIdentity(file.target)] = &file;
  std::vector<StepFile> out;
  for (const ListedFile& file : newer.files) {
    const auto found = before.find(platform::pathIdentity(file.target));
    const ListedFile* old = found == before.end() ? nullptr : found->second;
    if (old != nullptr && old->sha256 == file.sha256 && old->size == file.size) {
      sameContent.push_back({&file, old, Work::Patch});
      continue;
    }
    StepFile step{&file, old, Work::Fetch};
    const std::optional<std::string> now = sha256Of(file.target);
    if (now && *now == file.sha256) {
      step.work = Work::Done;
      step.checked = true;
    } else if (old == nullptr || (now && *now == old->sha256)) {
      step.work = Work::Patch;  // an added file comes whole from the patch archive
    }
    out.push_back(step);
  }
  return out;
}

constexpr const char* patchSuffix = ".patch";

unsigned modeOf(const patch::Item& item) { return item.executable ? 0777 : 0666; }

// One file's item of the archive applied: its new content written beside it,
// checked against the newer list, and moved into its place.
Error applyItem(patch::Reader& reader, const patch::Item& item, const StepFile& step) {
  const ListedFile& file = *step.file;
  if (item.newSize != static_cast<std::uint64_t>(file.size)) {
    return Error("the patch archive makes a file of " + std::to_string(item.newSize) + " bytes, not " +
                 std::to_string(file.size));
  }
  ListedFileWriter content(file, patchSuffix, "the new content");
  const patch::Sink sink = [&content](std::string_view block) { return content.write(block); };
  if (item.kind == patch::Kind::Whole) {
    if (Error error = content.open(modeOf(item))) return error;
    if (Error error = reader.write(sink)) return error;
    return content.commit();
  }
  if (step.old == nullptr || item.oldSize != static_cast<std::uint64_t>(step.old->size)) {
    return Error("the patch archive's patch is not from the listed older file");
  }
  platform::File oldFile;
  if (Error error = platform::File::openRead(file.target, oldFile)) return error;
  if (Error error = content.open(modeOf(item))) return error;
  patch::OldFileOnDisk old(oldFile);
  if (Error error = reader.write(old, sink)) return error;
  oldFile.close();
  return content.commit();
}

// An empty folder the step adds, which no list names.
void makeFolder(const std::string& name) {
  const char separator = platform::pathSeparator();
  const std::string target = cleanEntryTarget(name, separator);
  if (targetInside(target, separator)) platform::createDirectories(target, 0777);
}

// The patch archive downloaded and checked. A failed download is a failed
// step, as for an update archive; an archive that fails its checks is removed
// and the update archive serves.
PatchOutcome fetchPatchArchive(const UpdateRecord& update, bool signedRelease) {
  const std::int64_t claimed = update.PatchSize;
  if (claimed < 0) {
    logLine(Level::Error, "Refusing the patch archive:", {{"file", Error("the record gives no \"patch_size\"")}});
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
                              std::to_string(update.PatchSize))}});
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

  std::vector<StepFile> sameContent;
  std::vector<StepFile> files = stepFiles(newer, *older, sameContent);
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

  std::size_t appliedPatches = 0, wholeFiles = 0;
  std::vector<const ListedFile*> toFetch;
  bool failed = false;
  {
    patch::ArchiveFile archive;
    if (Error error = archive.open(update.PatchFile)) {
      logLine(Level::Error, "Error opening patch archive:", {{"file", error}});
      result.outcome = PatchOutcome::Failed;
      return result;
    }
    std::map<std::string, StepFile*> byName;
    for (StepFile& step : files) byName[step.file->name] = &step;
    for (StepFile& step : sameContent) byName.emplace(step.file->name, &step);
    patch::Reader& reader = archive.reader();
    for (;;) {
      patch::Item item;
      bool end = false;
      if (Error error = reader.next(item, end)) {
        logLine(Level::Error, "Error patching file:", {{"file", update.PatchFile}, {"error", error}});
        failed = true;
        break;
      }
      if (end) break;
      if (item.kind == patch::Kind::Folder) {
        makeFolder(item.name);
        continue;
      }
      const auto found = byName.find(item.name);
      // A file that needs nothing of the archive: done already, changed by
      // the player, or one the step does not change.
      if (found == byName.end() || found->second->work != Work::Patch) continue;
      StepFile& step = *found->second;
      step.work = Work::Done;
      // A new mode goes only to the content the lists give, never over a
      // file the player changed.
      const bool modeOnly = step.old != nullptr && step.old->sha256 == step.file->sha256;
      if (modeOnly && sha256Of(step.file->target) != step.file->sha256) continue;
      if (Error error = applyItem(reader, item, step)) {
        logLine(Level::Error, "Error patching file:", {{"path", step.file->name}, {"error", error}});
        failed = true;
        break;
      }
      step.checked = true;  // the writer held it to the list before moving it in
      ++(item.kind == patch::Kind::Patch ? appliedPatches : wholeFiles);
    }
  }
  // What the archive did not carry comes whole from the update archive.
  for (const StepFile& step : files) {
    if (step.work == Work::Patch || step.work == Work::Fetch) toFetch.push_back(step.file);
  }
  if (failed) toFetch.clear();
  repairFiles(toFetch, server, keepDownloads);
  wholeFiles += toFetch.size();

  // All or nothing: the version is recorded only when every file holds it.
  for (const StepFile& step : files) {
    if (!step.checked && sha256Of(step.file->target) != step.file->sha256) failed = true;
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
