#pragma once

// What the files of the POSIX platform side share. Only they include this
// header; the rest of the program goes through platform.hpp.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform::posix {

// "<operation> <path>: <the system's text for code>".
Error systemError(std::string_view operation, const std::string& path, int code);

// Writes every byte, going on after short writes and interrupted calls.
// Returns 0, or the errno of the write that failed.
int writeAll(int fd, const char* data, std::size_t n);

}  // namespace platform::posix
