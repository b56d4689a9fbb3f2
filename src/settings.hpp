#pragma once

// What is built into the launcher. The publisher sets these when building it
// (CMakeLists.txt passes them in); nothing at run time changes them.

#include <string>
#include <vector>

#include "signature.hpp"

// The update server's base URL, fixed when the launcher is built; an https URL
// that ends with "/".
inline const std::string& serverBaseURL() {
  static const std::string url = LAUNCHER_SERVER_BASE_URL;
  return url;
}

// The state file's path, relative to the working directory.
inline constexpr const char* gameInfoFile = "game.json";

// The ECDSA P-256 keys that release manifests must be signed with; any one of
// them may sign. Empty in an unsigned launcher, which asks for no signature.
// Defined in a source file that the build generates from the PEM file given
// as LAUNCHER_RELEASE_PUBLIC_KEY, compiled apart from the rest.
const std::vector<signature::PublicKey>& releaseKeys();
