// Where the game folder may be and what it must allow.

#include "app/game_folder.hpp"

#include <cstdlib>

#include "base/settings.hpp"
#include "console/log.hpp"

bool hasArgument(int argc, const char* const* argv, std::string_view argument) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argument == argv[i]) return true;
  }
  return false;
}

bool pathInside(std::string_view path, std::string_view folder, char separator) {
  const auto isSeparator = [separator](char c) { return c == separator || c == '/'; };
  // A folder written with a separator at its end ("C:\") ends there.
  while (folder.size() > 1 && isSeparator(folder.back())) folder.remove_suffix(1);
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  if (folder.empty() || path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  return path.size() == folder.size() || isSeparator(path[folder.size()]) || isSeparator(folder.back());
}

Error refuseWindowsFolder() {
  std::string windows;
  if (Error error = platform::windowsFolder(windows)) {
    // Where the Windows folder cannot be found, nothing can be compared.
    return {};
  }
  if (windows.empty()) return {};
  std::string folder;
  if (Error error = platform::absolutePath(".", folder)) return {};
  if (!pathInside(platform::pathIdentity(folder), platform::pathIdentity(windows), platform::pathSeparator())) {
    return {};
  }
  return Error("the game folder " + folder + " is inside the Windows folder " + windows +
               "; the game is never installed there: start the launcher from the game's own folder");
}

bool shouldRestartElevated(platform::NewFile probe, bool elevated, bool restarted, bool canStartElevated) {
  return probe == platform::NewFile::Denied && !elevated && !restarted && canStartElevated;
}

std::string elevatedRestartParameters(bool verify) {
  std::string parameters(elevatedRestartArgument);
  if (verify) parameters += " --verify";
  return parameters;
}

Error prepareFolderForDownloads(const ElevatedRestart& restart) {
  const bool elevated = platform::isElevated();
  const bool canStart = platform::canStartElevated();
  // Where no restart could follow, whatever the folder says, it is not asked.
  if (!shouldRestartElevated(platform::NewFile::Denied, elevated, restart.restarted, canStart)) return {};
  Error why;
  const platform::NewFile probe = platform::probeNewFile(probeFileName, why);
  if (!shouldRestartElevated(probe, elevated, restart.restarted, canStart)) {
    // Whatever else kept the probe out shows again, with its reason, at the
    // download itself.
    return {};
  }

  std::string program;
  std::string folder;
  Error error = platform::programPath(program);
  if (!error) error = platform::absolutePath(".", folder);
  if (!error) {
    if (restart.beforeStart) restart.beforeStart();
    error = platform::startElevated(program, elevatedRestartParameters(restart.verify), folder);
  }
  if (error) {
    logLine(Level::Error, "The game folder is not writable and the launcher could not restart elevated:",
            {{"error", error}});
    if (restart.notStarted) restart.notStarted();
    return error;
  }
  logLine(Level::Info, "The game folder is not writable, continuing in an elevated launcher.",
          {{"folder", folder}});
  if (restart.started) restart.started();
  std::exit(0);
}
