#pragma once

// What is built into the launcher. The publisher sets these when building it
// (CMakeLists.txt passes them in); nothing at run time changes them.

#include <chrono>
#include <string>

// The update server's base URL, fixed when the launcher is built; an https URL
// that ends with "/".
inline const std::string& serverBaseURL() {
  static const std::string url = LAUNCHER_SERVER_BASE_URL;
  return url;
}

// The state file's path, relative to the working directory.
inline constexpr const char* gameInfoFile = "game.json";

// The launcher's own files beside the state file: its log, its lock against a
// second launcher in the folder, the list of the installed version's files,
// the files of that list that could not be repaired, and the highest sequence
// number of a release snapshot it accepted. No release installs or removes any
// of them.
inline constexpr const char* logFileName = "launcher.log";
inline constexpr const char* lockFileName = "launcher.lock";
inline constexpr const char* fileListName = "launcher.files.json";
// The listed files whose repair the archive on the server cannot give.
inline constexpr const char* damagedFilesName = "launcher.damaged.json";
inline constexpr const char* sequenceFileName = "launcher.sequence";
// Made and removed at once to learn whether the folder takes new files; it
// is only ever made where no file has its name.
inline constexpr const char* probeFileName = "launcher.probe";

// An archive download gives up once the server has sent nothing for this
// long (a half-open connection, a network that has gone), so that the run
// goes on and the next one resumes. The test build makes it shorter.
inline constexpr std::chrono::seconds archiveStallLimit{LAUNCHER_STALL_SECONDS};

// How long an archive download waits for a connection and its TLS handshake.
// The test build makes it shorter.
inline constexpr std::chrono::seconds archiveConnectLimit{LAUNCHER_CONNECT_SECONDS};

// How long a file that another program holds without sharing it (a virus
// scanner, a client still closing) is waited for before the operation fails.
inline constexpr std::chrono::milliseconds heldFileWait{LAUNCHER_HELD_FILE_WAIT_MS};

// How long a new launcher that another program holds is waited for before
// the running one is moved aside for it: a virus scanner may take a while
// over a program just written. The test build makes it shorter.
inline constexpr std::chrono::milliseconds newLauncherWait{LAUNCHER_NEW_LAUNCHER_WAIT_MS};

// Extraction runs on as many worker threads as the machine has hardware
// threads, up to this many: past it the disk, not the CPU, sets the pace.
inline constexpr unsigned extractionMaxWorkers = 8;

// Archives whose entries add up to fewer bytes than this are extracted on the
// caller's thread alone: starting workers would gain them nothing.
inline constexpr long long extractionPoolMinBytes = LAUNCHER_EXTRACTION_POOL_MIN_BYTES;
