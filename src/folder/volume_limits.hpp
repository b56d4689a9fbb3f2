#pragma once

// What the game folder's file system can hold: FAT volumes store no file of
// 4 GiB or more (a file's size is a 32-bit field there).

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

// The smallest size that the FAT file systems cannot store.
inline constexpr std::uint64_t fatFileSizeLimit = std::uint64_t{1} << 32;

// Empty when a file of `size` bytes fits on a volume whose file system has
// the name `fileSystem` (as the platform reports it; empty when unknown);
// otherwise a refusal that names `what` and the rule.
Error checkFileFits(std::string_view fileSystem, std::uint64_t size, std::string_view what);
