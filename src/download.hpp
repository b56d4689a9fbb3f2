#pragma once

#include <string>

#include "error.hpp"

// Copies serverBaseURL + path into the local file at path, resuming a partial
// file with a Range request.
Error downloadFile(const std::string& path);
