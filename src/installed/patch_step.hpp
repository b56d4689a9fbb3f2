#pragma once

// An update step through its patch archive rather than its update archive.
//
// A record may name, beside its update archive, a patch archive of the step:
// for each file the step changes that the older version had, either a binary
// patch (installed/patch.hpp) or the file whole, and every file the step adds,
// whole. The step goes this way when the folder holds the older version's
// list and the record names the newer version's list; each changed file is
// then told apart by its SHA-256:
//
//   - the newer version's: done already (a run cut off part-way);
//   - the older version's: patched, or copied whole from the patch archive;
//   - neither (a mod, damage): fetched whole from the archive the newer list
//     names, through ranged requests, as a repair is.
//
// When more than half of the files that the step patches hold neither, the
// patch archive would save little: the update archive serves, as it does for
// a record without a patch archive and a folder without a list. The patch
// archive is opened only once its size, MD5 and (with release keys) SHA-256
// hold; one that fails them is removed and the update archive serves.

#include <string>

#include "base/records.hpp"
#include "installed/repair.hpp"

enum class PatchOutcome {
  NotUsed,  // nothing was changed: the step goes through its update archive
  Applied,  // every file of the step holds its new content
  Failed,   // logged; the step ends as a failed extraction does
};

struct PatchStep {
  PatchOutcome outcome = PatchOutcome::NotUsed;
  // The newer version's list, kept once the version is recorded.
  std::string newListBody;
};

// Applies the step through its patch archive when the record, the kept list
// and the folder allow it. Removals and the version's record are the
// caller's. One INFO line tells how many files were patched and how many
// fetched whole.
PatchStep applyPatchStep(const UpdateRecord& update, bool signedRelease, bool keepDownloads, ArchiveServer& server);
