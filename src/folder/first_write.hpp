#pragma once

// The check that the game folder takes the run's writes, made once before the
// first write of any kind (a download, a repair, a file list, a removal, the
// state file) and once more after a write that was denied for a reason the
// first check could not foresee. The startup sequence registers it; the units
// that write into the folder call beforeFirstWrite and afterFailedWrite.

#include <functional>

#include "base/error.hpp"

// `afterDenial` is false for the check before the first write, true for the
// one after a denied write. Empty: nothing runs.
void setFolderWriteCheck(std::function<Error(bool afterDenial)> check);

// Runs the check before the run's first write; every later call returns at
// once with nothing. A failure it returns fails the write it was called for.
Error beforeFirstWrite();

// Called after a write into the folder failed: when some file operation of
// the run was denied access, runs the check (once per run) with the denial.
void afterFailedWrite();
