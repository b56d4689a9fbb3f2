// The fixed startup sequence: read the state, install the client when no
// version is recorded, walk the update chain, start the client. Every failure
// is logged and the next step runs; only a manifest that cannot be read ends
// the run early (with status 1, inside the fetch). A run that started no
// client asks for Enter before it ends when its console window would close
// with it.

#include "exit_wait.hpp"
#include "log.hpp"
#include "log_file.hpp"
#include "game.hpp"
#include "platform.hpp"
#include "self_replace.hpp"

int main() {
  platform::prepareStandardStreams();
  openLogFile();
  startSelfReplacement();

  bool installed = isInstalled();

  auto [firstGame, gameInfoError] = getGameInfo();
  if (gameInfoError) {
    logLine(Level::Error, "Error fetching gameInfo:", {{"gameInfo", gameInfoError}});
  }

  if (!installed) {
    auto [latest, latestError] = fetchLatestVersion();
    if (latestError) {
      logLine(Level::Error, "Error fetching latest version:", {{"version", latestError}});
    }
    // Runs even after a failed fetch: the empty file name then fails the
    // download before anything is sent, and no state file is written.
    downloadLatest(latest.Version, latest.File, latest.Checksum, latest.Sha256, firstGame.KeepDownloads);
  }

  // Read again: the base installation may just have written the file.
  Game game = getGameInfo().first;

  auto [updates, updatesError] = fetchUpdates();
  if (updatesError) {
    logLine(Level::Error, "Error fetching updates:", {{"updates", updatesError}});
  }

  logLine(Level::Info, "Starting update loop.");
  updateLoop(updates, game, game.KeepDownloads);
  logLine(Level::Info, "Finished update loop.");

  // NoLaunch comes from the read before the chain, not from its re-reads.
  if (game.NoLaunch) {
    logLine(Level::Info,
            "Finished update loop, but not launching game as no_launch is true. Goodbye! <3",
            {{"game", "not launched"}});
    waitForEnterBeforeExit();
    return 0;
  }

  logLine(Level::Info, "Finished update loop, launching game.");
  if (Error launchError = launchGame()) {
    logLine(Level::Error, "Error launching game:", {{"game", launchError}});
  } else {
    markHandedOver();
  }
  logLine(Level::Info, "Finished launching game. Goodbye! <3", {{"game", "launched"}});
  waitForEnterBeforeExit();
  return 0;
}
