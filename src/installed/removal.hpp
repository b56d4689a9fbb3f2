#pragma once

// The files and folders that an update drops from the game folder. Its
// record lists them; they go once its archive is extracted, before its
// version is recorded, so that a step cut short is repeated whole by the next
// run (a path already gone is no failure).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct RemovalPlan {
  // Whether the record lists anything at all.
  bool listed = false;
  // Cleaned, with the platform's separator, in the order listed.
  std::vector<std::string> files;
  // Cleaned as the files; the deepest first, so that a folder emptied by the
  // removal of another goes too.
  std::vector<std::string> folders;
};

struct RemovalCount {
  std::size_t files = 0;
  std::size_t folders = 0;
};

// The cleaned path that may be removed for one listed path, or the refusal:
// outside the game folder, the folder itself, the state file, the launcher's
// own files, the running launcher, a name the file system cannot hold (a
// device name, one too long, on Windows). Names are compared as the file system
// compares them. `folder` says whether the path names a folder (ends in "/").
Error checkRemovalPath(std::string_view listed, std::string& cleaned, bool& folder);

// Checks every listed path before anything is touched. On a refusal logs it
// with the update's version and returns it; the plan is then empty.
Error planRemoval(const std::vector<std::string>& listed, const std::string& version, RemovalPlan& out);

// Refuses a plan that would remove a file that the update's own archive
// writes (the same name as the file system compares names: "data/map.bin"
// and "data/Map.bin" on Windows): the step would write the file and remove it
// again. Checked before the archive is extracted; on a refusal logs it with
// the update's version and returns it. An archive that cannot be read is left
// to its extraction.
Error checkRemovalAgainstArchive(const RemovalPlan& plan, const std::string& archive, const std::string& version);

// Removes the planned files, then each planned folder that is empty. The first
// that cannot be removed stops it: logged and returned. When the record listed
// anything, logs how many files and folders went.
Error removeDropped(const RemovalPlan& plan, const std::string& version, RemovalCount& removed);
