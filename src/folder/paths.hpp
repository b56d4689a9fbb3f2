#pragma once

// The rules that keep what the server names inside the game folder: the
// download's file names and the archive's entry names.

#include <string>
#include <string_view>

#include "base/error.hpp"

// Empty when a download may use the path; a refusal otherwise (absolute, a
// drive or volume name, or ".." steps that lead out of the working directory,
// with "/" and "\" both taken as separators).
Error checkDownloadPath(std::string_view path);

// The entry name joined to "." and cleaned lexically, with "/" and `separator`
// both separating and `separator` in the result.
std::string cleanEntryTarget(std::string_view name, char separator);
// Whether a cleaned target stays inside the working directory; never for one
// that holds a NUL byte.
bool targetInside(std::string_view cleaned, char separator);

// Whether a cleaned target names one of the launcher's own files beside the
// state file (its log, its lock, its list of the installed files, its record
// of the release snapshot's sequence number), as the file system tells names
// apart. No release writes or removes them.
bool isLauncherOwnFile(std::string_view cleaned);
