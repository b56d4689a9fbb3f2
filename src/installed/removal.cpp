// The removal of what an update drops.

#include "installed/removal.hpp"

#include <algorithm>
#include <unordered_set>

#include "archive/zip.hpp"
#include "base/settings.hpp"
#include "console/log.hpp"
#include "folder/first_write.hpp"
#include "folder/name_rules.hpp"
#include "folder/paths.hpp"
#include "folder/self_replace.hpp"
#include "platform/platform.hpp"

namespace {

// Two names count as one when platform::pathIdentity maps them to the same text, so the state file
// is matched however the listed path spells it.
bool sameName(const std::string& cleaned, const char* name) {
  return platform::pathIdentity(cleaned) == platform::pathIdentity(name);
}

// Counts separators, so a path with two separators is deeper than one with a single separator and
// sorts before it in planRemoval.
std::size_t depth(const std::string& cleaned, char separator) {
  return static_cast<std::size_t>(std::count(cleaned.begin(), cleaned.end(), separator));
}

}  // namespace

Error checkRemovalPath(std::string_view listed, std::string& cleaned, bool& folder) {
  const char separator = platform::pathSeparator();
  // Every refusal quotes the path as listed, not as cleaned, so the log shows what the record
  // gave.
  const auto refuse = [&](const char* why) {
    return Error("refusing to remove \"" + std::string(listed) + "\": " + why);
  };
  // The folder flag comes from the raw listed text, before cleanEntryTarget rewrites it.
  folder = !listed.empty() && listed.back() == '/';
  cleaned = cleanEntryTarget(listed, separator);
  // The checks run in this order and the first refusal wins: a path outside the folder is refused
  // as that even if it also names the state file.
  if (!targetInside(cleaned, separator)) return refuse("outside the game folder");
  if (cleaned == ".") return refuse("it names the game folder itself");
  if (sameName(cleaned, gameInfoFile)) return refuse("it is the state file");
  if (isLauncherOwnFile(cleaned)) return refuse("it is one of the launcher's own files");
  if (isRunningProgram(cleaned)) return refuse("it is the running launcher");
  // A name the file system cannot hold names no file there: on Windows
  // "data/nul" is a device, and its removal would fail at every start.
  if (std::string reason = unstorableNameReason(cleaned, separator, platform::nameRules()); !reason.empty()) {
    return Error("refusing to remove \"" + std::string(listed) + "\": " + reason);
  }
  return {};
}

Error planRemoval(const std::vector<std::string>& listed, const std::string& version, RemovalPlan& out) {
  // `out` is emptied first and receives the plan only after every path passes, so a refusal
  // part-way leaves no partial plan.
  out = RemovalPlan{};
  RemovalPlan plan;
  // An empty list gives a plan with `listed` false, which later skips beforeFirstWrite and the
  // summary line.
  plan.listed = !listed.empty();
  for (const std::string& path : listed) {
    std::string cleaned;
    bool folder = false;
    if (Error error = checkRemovalPath(path, cleaned, folder)) {
      logLine(Level::Error, "Refusing the update's list of files to remove:",
              {{"version", version}, {"file", error}});
      return error;
    }
    (folder ? plan.folders : plan.files).push_back(std::move(cleaned));
  }
  const char separator = platform::pathSeparator();
  // stable_sort keeps the listed order among folders of equal depth.
  std::stable_sort(plan.folders.begin(), plan.folders.end(), [&](const std::string& a, const std::string& b) {
    return depth(a, separator) > depth(b, separator);
  });
  out = std::move(plan);
  return {};
}

Error checkRemovalAgainstArchive(const RemovalPlan& plan, const std::string& archive, const std::string& version) {
  // Only files are compared with the archive; planned folders are never checked here.
  if (plan.files.empty()) return {};
  zip::Archive opened;
  // An archive that does not open fails its extraction right after, with
  // its own line.
  if (zip::Archive::open(archive, opened)) return {};
  const char separator = platform::pathSeparator();
  std::unordered_set<std::string> removed;
  // Keys go through pathIdentity so an entry differing from a listed file only as the file system
  // ignores still matches.
  for (const std::string& file : plan.files) removed.insert(platform::pathIdentity(file));
  for (const zip::Entry& entry : opened.entries()) {
    const std::string target = cleanEntryTarget(entry.name, separator);
    // Entry names are cleaned with the same separator as the planned paths, so the comparison is
    // like for like.
    if (!removed.contains(platform::pathIdentity(target))) continue;
    const Error error("refusing to remove \"" + target + "\": the update's own archive writes \"" + entry.name +
                      "\", which it would remove again");
    logLine(Level::Error, "Refusing the update's list of files to remove:", {{"version", version}, {"file", error}});
    return error;
  }
  return {};
}

Error removeDropped(const RemovalPlan& plan, const std::string& version, RemovalCount& removed) {
  removed = RemovalCount{};
  if (plan.listed) {
    if (Error error = beforeFirstWrite()) return error;
  }
  for (const std::string& file : plan.files) {
    bool gone = false;
    // `gone` stays false for a path already absent; that is no error, and only files actually
    // removed are counted.
    if (Error error = platform::removeFileIfPresent(file, gone)) {
      logLine(Level::Error, "Error removing a file the update drops:", {{"file", error}});
      // The first failure stops the run; later files and every folder are left untried.
      afterFailedWrite();
      return error;
    }
    if (gone) ++removed.files;
  }
  // Folders come after files, so a folder emptied by those removals can go too.
  for (const std::string& folder : plan.folders) {
    bool gone = false;
    if (Error error = platform::removeEmptyDirectory(folder, gone)) {
      logLine(Level::Error, "Error removing a folder the update drops:", {{"folder", error}});
      afterFailedWrite();
      return error;
    }
    if (gone) ++removed.folders;
  }
  if (plan.listed) {
    logLine(Level::Info, "Removed files dropped by the update:",
            {{"version", version},
             {"files", static_cast<long long>(removed.files)},
             {"folders", static_cast<long long>(removed.folders)}});
  }
  return {};
}
