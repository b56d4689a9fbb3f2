#pragma once

// What is built into the launcher. The publisher sets these when building it
// (CMakeLists.txt passes them in); nothing at run time changes them.

#include <string>

// The update server's base URL, fixed when the launcher is built; an https URL
// that ends with "/".
inline const std::string& serverBaseURL() {
  static const std::string url = LAUNCHER_SERVER_BASE_URL;
  return url;
}

// The state file's path, relative to the working directory.
inline constexpr const char* gameInfoFile = "game.json";

// Extraction runs on as many worker threads as the machine has hardware
// threads, up to this many: past it the disk, not the CPU, sets the pace.
inline constexpr unsigned extractionMaxWorkers = 8;

// Archives whose entries add up to fewer bytes than this are extracted on the
// caller's thread alone: starting workers would gain them nothing.
inline constexpr long long extractionPoolMinBytes = LAUNCHER_EXTRACTION_POOL_MIN_BYTES;
