#pragma once

// Where the game folder may be and what it must allow: never inside the
// Windows folder, and writable before anything is downloaded into it (a
// folder the player cannot write is handed to an elevated launcher).

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/platform.hpp"

// The argument an elevated launcher is started with, so that it never starts
// another one in its turn.
inline constexpr std::string_view elevatedRestartArgument = "--elevated-restart";

// Whether `argument` is among the command line's arguments (argv[0] is the
// program, not an argument).
bool hasArgument(int argc, const char* const* argv, std::string_view argument);

// Whether `path` is `folder` or lies inside it: both are absolute paths in the
// same form (as platform::pathIdentity makes them), and `folder` is a prefix
// of `path` by whole components only.
bool pathInside(std::string_view path, std::string_view folder, char separator);

// A refusal when the working directory is inside the Windows folder (an
// elevated program started with no working directory begins in its System32);
// empty elsewhere, and always on POSIX.
Error refuseWindowsFolder();

// Whether a folder that refused a new file is handed to an elevated launcher.
bool shouldRestartElevated(platform::NewFile probe, bool elevated, bool restarted, bool canStartElevated);

// The parameters of the elevated launcher.
std::string elevatedRestartParameters(bool verify);

struct ElevatedRestart {
  bool restarted = false;  // this launcher was started by elevatedRestartArgument
  bool verify = false;     // --verify was given, and goes on to the elevated launcher
  // Runs before the elevated launcher is started: whatever it must be able
  // to take (the folder's lock) is given up here.
  std::function<void()> beforeStart;
  // Runs once the elevated launcher has started, just before this one exits.
  std::function<void()> started;
  // Runs when the elevated launcher could not be started: this one goes on.
  std::function<void()> notStarted;
};

// Checks, before the first download of the run, that the working directory
// takes a new file. When it does not and this launcher may start an elevated
// one, that one is started in the same folder and this process ends with
// status 0. A declined prompt or a failed start is logged and returned: the
// download it was for fails, and the run goes on as after a failed download.
Error prepareFolderForDownloads(const ElevatedRestart& restart);
