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

// What a launcher does about a game folder that its writes may not go into.
enum class FolderDecision {
  Write,    // write: nothing is denied, or nothing here could change it
  Elevate,  // hand the run to an elevated launcher
  Explain,  // one ERROR line with the likely cause and what the player can do
};

// Why elevation would not help, for the Explain line.
enum class DenialCause { None, Network, NotTheFolderSecurity, EvenAdministrators };

struct FolderFacts {
  bool denied = false;  // the probe, or a write of the run, was denied
  platform::FolderAccess access;
  bool elevated = false;     // this launcher runs elevated already
  bool restarted = false;    // this launcher was started by elevatedRestartArgument
  bool canStartElevated = false;
};

// Elevation only where the folder's own security denies the player what it
// allows an administrator, on a folder of this computer, for a launcher that
// can still ask for it. Other denials (Controlled folder access, a security
// program, a network share, permissions that deny administrators too) are
// explained instead; where no prompt exists at all (POSIX) the writes show
// the system's reason themselves. `cause` says why elevation would not help.
FolderDecision decideFolder(const FolderFacts& facts, DenialCause& cause);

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
  // Set once the run has asked for elevation or explained a denial: never a
  // second prompt, nor a second explanation, in one run.
  bool settled = false;
};

// Checks that the working directory takes what the run writes: before the
// first write of the run (`afterDenial` false) a new file is probed and the
// folder's security read; after a write that was denied (`afterDenial` true)
// the denial stands for the probe. Where decideFolder says Elevate, an
// elevated launcher is started in the same folder and this process ends with
// status 0. Explain logs one ERROR line, once a write has been denied. A
// declined prompt or a failed start is returned: the write it was for fails,
// and the run goes on as after any failed write. At most one prompt or one
// explanation in a run.
Error prepareFolderForWrites(ElevatedRestart& restart, bool afterDenial);
