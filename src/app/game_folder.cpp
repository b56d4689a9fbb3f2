// Where the game folder may be and what it must allow.

#include "app/game_folder.hpp"

#include <cstdlib>

#include "base/settings.hpp"
#include "console/log.hpp"

// Only exact matches count: "--verify=1" or "-verify" is not "--verify". A null slot is passed
// over rather than compared.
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
  // An empty folder contains nothing. A path shorter than the folder, or not starting with it,
  // lies outside.
  if (folder.empty() || path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  // The character after the prefix must be a separator. So "C:\Windows\System32" is inside
  // "C:\Windows" and "C:\WindowsApps" is not. The last test covers a kept root: folder "/" and
  // path "/home" gives true.
  return path.size() == folder.size() || isSeparator(path[folder.size()]) || isSeparator(folder.back());
}

// Every failure to learn either folder gives an empty result. The check is then skipped, and the
// run is not refused.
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

FolderDecision decideFolder(const FolderFacts& facts, DenialCause& cause) {
  cause = DenialCause::None;
  // Write when neither the probe nor the folder's security denies anything.
  if (!facts.denied && !facts.access.deniedToUser) return FolderDecision::Write;
  if (!facts.canStartElevated) return FolderDecision::Write;
  // The order decides the cause. A network share is named first, even where its permissions also
  // deny the player.
  if (facts.access.network) {
    cause = DenialCause::Network;
  } else if (!facts.access.deniedToUser) {
    cause = DenialCause::NotTheFolderSecurity;
  } else if (!facts.access.allowedToAdministrator || facts.elevated || facts.restarted) {
    cause = DenialCause::EvenAdministrators;
  } else {
    return FolderDecision::Elevate;
  }
  return FolderDecision::Explain;
}

std::string elevatedRestartParameters(bool verify) {
  std::string parameters(elevatedRestartArgument);
  // With verify set, the parameters are "--elevated-restart --verify".
  if (verify) parameters += " --verify";
  return parameters;
}

namespace {

const char* explanation(DenialCause cause) {
  switch (cause) {
    case DenialCause::Network:
      return "the game folder is on a network share, where an administrator of this computer has no more rights "
             "than you: ask the share's owner for write access, or move the game to a folder on this computer";
    case DenialCause::NotTheFolderSecurity:
      return "the folder's permissions allow the write, so Controlled folder access (Windows Security) or a "
             "security program is likely blocking the launcher, and running it as administrator would not change "
             "that: allow the launcher in Windows Security (Virus & threat protection, Ransomware protection, "
             "Allow an app through Controlled folder access) or in the security program, or move the game to "
             "another folder";
    case DenialCause::EvenAdministrators:
      return "the folder's permissions deny this write to administrators too: give your account write access to "
             "the game folder, or move the game to another folder";
    case DenialCause::None:
      break;
  }
  // decideFolder returns Explain only after setting one of the three causes. The empty text is
  // therefore not reached from prepareFolderForWrites.
  return "";
}

}  // namespace

Error prepareFolderForWrites(ElevatedRestart& restart, bool afterDenial) {
  if (restart.settled) return {};
  FolderFacts facts;
  facts.elevated = platform::isElevated();
  facts.restarted = restart.restarted;
  facts.canStartElevated = platform::canStartElevated();
  // Where no prompt exists, whatever the folder says, it is not asked.
  if (!facts.canStartElevated) return {};
  if (afterDenial) {
    facts.denied = true;
  } else {
    Error why;
    // The probe's reason is discarded. Only a Denied result counts as a denial; every other
    // outcome counts as allowed.
    facts.denied = platform::probeNewFile(probeFileName, why) == platform::NewFile::Denied;
  }
  facts.access = platform::folderAccess(".", gameInfoFile);
  DenialCause cause = DenialCause::None;
  const FolderDecision decision = decideFolder(facts, cause);
  if (decision == FolderDecision::Write) return {};
  // A denial that elevation would not cure is explained once a write has
  // failed for it: before that, the writes may still find their way (a
  // folder that takes no new file may still take its files rewritten).
  if (decision == FolderDecision::Explain && !afterDenial) return {};
  // Set before the explanation or the start is tried. A failed start or a logged explanation is
  // therefore not repeated in this run.
  restart.settled = true;

  std::string folder;
  // On the Elevate path, a failure here skips the start and is returned as the write's error. On
  // the Explain path it is ignored, and the folder may be logged empty.
  Error error = platform::absolutePath(".", folder);
  if (decision == FolderDecision::Explain) {
    const std::string text = explanation(cause);
    logLine(Level::Error, "The game folder is not writable, and an elevated launcher would not change that:",
            {{"folder", folder}, {"cause", text}});
    return Error(text);
  }
  std::string program;
  if (!error) error = platform::programPath(program);
  if (!error) {
    // Runs only once the program path is known. If the start then fails, notStarted lets the
    // caller undo what beforeStart gave up.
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
  // The elevated launcher carries on the run, and this process ends with status 0.
  std::exit(0);
}
