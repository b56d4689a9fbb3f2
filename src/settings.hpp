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

// How long a file that another program holds without sharing it (a virus
// scanner, a client still closing) is waited for before the operation fails.
inline constexpr std::chrono::milliseconds heldFileWait{LAUNCHER_HELD_FILE_WAIT_MS};
