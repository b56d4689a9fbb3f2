// The fixed startup sequence: read the state, install the client when no
// version is recorded, walk the update chain, start the client. Every failure
// is logged and the next step runs; only a manifest that cannot be read ends
// the run early (with status 1, inside the fetch). A run that started no
// client asks for Enter before it ends when its console window would close
// with it.

#include <cstdlib>
#include <tuple>

#include "app/game.hpp"
#include "app/game_folder.hpp"
#include "app/launcher_lock.hpp"
#include "console/exit_wait.hpp"
#include "console/log.hpp"
#include "console/log_file.hpp"
#include "folder/first_write.hpp"
#include "folder/self_replace.hpp"
#include "installed/repair.hpp"
#include "platform/platform.hpp"
#include "transfer/download.hpp"

int main(int argc, char** argv) {
  platform::restrictLibrarySearch();
  platform::prepareStandardStreams();
  startSelfReplacement();

  // Nothing is ever installed into the Windows folder, where an elevated
  // start with no working directory begins; not even the log goes there.
  if (Error refusal = refuseWindowsFolder()) fatal(refusal);

  // One launcher per game folder, from before the first request to the end:
  // a second one leaves the folder to the first and starts nothing. Its lines
  // go to standard error alone: the log, and its rotation, are the first's.
  LauncherLock lock;
  if (!lock.take()) {
    waitForEnterBeforeExit();
    return 0;
  }
  openLogFile();
  clearReplacementLeftovers();
  // The lock is let go before a wait for Enter: a player who starts the
  // launcher again while this window stays open is not kept out.
  const auto finish = [&lock] {
    lock.release();
    waitForEnterBeforeExit();
    return 0;
  };

  // A folder whose security keeps the player's writes out is handed, before
  // the first write of any kind, to an elevated launcher started in it; this
  // one then exits with status 0.
  // "--verify" compares every listed file's SHA-256 rather than its size.
  const bool verify = hasArgument(argc, argv, "--verify");
  ElevatedRestart restart;
  restart.restarted = hasArgument(argc, argv, elevatedRestartArgument);
  restart.verify = verify;
  // The elevated launcher must be able to take the folder's lock; when it
  // does not start, this one takes the lock back and goes on.
  bool lockWasTaken = false;
  restart.beforeStart = [&] {
    lockWasTaken = lock.taken();
    lock.release();
  };
  restart.notStarted = [&] {
    if (lockWasTaken && !lock.take()) {
      waitForEnterBeforeExit();
      std::exit(0);
    }
  };
  restart.started = [] { markHandedOver(); };
  setFolderWriteCheck([&restart](bool afterDenial) { return prepareFolderForWrites(restart, afterDenial); });
  setBeforeFirstDownload([] { return beforeFirstWrite(); });

  bool installed = isInstalled();

  auto [firstGame, gameInfoError] = getGameInfo();
  if (gameInfoError) {
    logLine(Level::Error, "Error fetching gameInfo:", {{"gameInfo", gameInfoError}});
  }

  Latest latest;  // what the base installation installs, when it runs
  if (!installed) {
    Error latestError;
    std::tie(latest, latestError) = fetchLatestVersion();
    if (latestError) {
      logLine(Level::Error, "Error fetching latest version:", {{"version", latestError}});
    }
    // Runs even after a failed fetch: the empty file name then fails the
    // download before anything is sent, and no state file is written.
    downloadLatest(latest.Version, latest.File, latest.Checksum, latest.Sha256, firstGame.KeepDownloads, latest.Size);
  }

  // Read again: the base installation may just have written the file.
  Game game = getGameInfo().first;

  auto [updates, updatesError] = fetchUpdates();
  if (updatesError) {
    logLine(Level::Error, "Error fetching updates:", {{"updates", updatesError}});
  }

  if (!lock.keep()) return finish();
  logLine(Level::Info, "Starting update loop.");
  const bool settled = updateLoop(updates, game, game.KeepDownloads);
  logLine(Level::Info, "Finished update loop.");

  // The listed files of the installed version that are missing or differ come
  // back from their archives; a folder that a failed step may have left
  // between two versions is not repaired: the next run repeats the step.
  if (!lock.keep()) return finish();
  checkInstalledFiles(installed ? nullptr : &latest, updates, verify, game.KeepDownloads, settled);

  // NoLaunch comes from the read before the chain, not from its re-reads.
  if (game.NoLaunch) {
    logLine(Level::Info,
            "Finished update loop, but not launching game as no_launch is true. Goodbye! <3",
            {{"game", "not launched"}});
    return finish();
  }

  logLine(Level::Info, "Finished update loop, launching game.");
  if (Error launchError = launchGame()) {
    logLine(Level::Error, "Error launching game:", {{"game", launchError}});
  } else {
    markHandedOver();
  }
  logLine(Level::Info, "Finished launching game. Goodbye! <3", {{"game", "launched"}});
  return finish();
}
