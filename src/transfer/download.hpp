#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

// Copies serverBaseURL + path into the local file at path, resuming a partial
// file with a Range request.
Error downloadFile(const std::string& path);

// Runs once, before the first download of the run that is about to happen
// (its path accepted); a failure it returns fails that download without a
// request. Empty: nothing runs.
void setBeforeFirstDownload(std::function<Error()> check);
