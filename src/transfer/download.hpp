#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"

// Copies serverBaseURL + path into the local file at path, resuming a partial
// file with a Range request. With a size (not -1), the archive's length as
// the manifest gives it, the file never grows past it: a longer body fails the
// download before its extra bytes reach the disk, and the progress bar has its
// total whatever the server declares. With lengthRequired, a body of no
// declared length is refused before it is read.
Error downloadFile(const std::string& path, std::int64_t size = -1, bool lengthRequired = false);

// Runs once, before the first download of the run that is about to happen
// (its path accepted); a failure it returns fails that download without a
// request. Empty: nothing runs.
void setBeforeFirstDownload(std::function<Error()> check);
