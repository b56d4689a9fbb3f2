// The removal of what an update drops.

#include "installed/removal.hpp"

#include <algorithm>

#include "base/settings.hpp"
#include "console/log.hpp"
#include "folder/paths.hpp"
#include "folder/self_replace.hpp"
#include "platform/platform.hpp"

namespace {

bool sameName(const std::string& cleaned, const char* name) {
  return platform::pathIdentity(cleaned) == platform::pathIdentity(name);
}

std::size_t depth(const std::string& cleaned, char separator) {
  return static_cast<std::size_t>(std::count(cleaned.begin(), cleaned.end(), separator));
}

}  // namespace

Error checkRemovalPath(std::string_view listed, std::string& cleaned, bool& folder) {
  const char separator = platform::pathSeparator();
  const auto refuse = [&](const char* why) {
    return Error("refusing to remove \"" + std::string(listed) + "\": " + why);
  };
  folder = !listed.empty() && listed.back() == '/';
  cleaned = cleanEntryTarget(listed, separator);
  if (!targetInside(cleaned, separator)) return refuse("outside the game folder");
  if (cleaned == ".") return refuse("it names the game folder itself");
  if (sameName(cleaned, gameInfoFile)) return refuse("it is the state file");
  if (isLauncherOwnFile(cleaned)) return refuse("it is one of the launcher's own files");
  if (isRunningProgram(cleaned)) return refuse("it is the running launcher");
  return {};
}

Error planRemoval(const std::vector<std::string>& listed, const std::string& version, RemovalPlan& out) {
  out = RemovalPlan{};
  RemovalPlan plan;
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
  std::stable_sort(plan.folders.begin(), plan.folders.end(), [&](const std::string& a, const std::string& b) {
    return depth(a, separator) > depth(b, separator);
  });
  out = std::move(plan);
  return {};
}

Error removeDropped(const RemovalPlan& plan, const std::string& version, RemovalCount& removed) {
  removed = RemovalCount{};
  for (const std::string& file : plan.files) {
    bool gone = false;
    if (Error error = platform::removeFileIfPresent(file, gone)) {
      logLine(Level::Error, "Error removing a file the update drops:", {{"file", error}});
      return error;
    }
    if (gone) ++removed.files;
  }
  for (const std::string& folder : plan.folders) {
    bool gone = false;
    if (Error error = platform::removeEmptyDirectory(folder, gone)) {
      logLine(Level::Error, "Error removing a folder the update drops:", {{"folder", error}});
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
