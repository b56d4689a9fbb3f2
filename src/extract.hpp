#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

// Unpacks the archive into the working directory, on several threads when it
// is large enough to gain from them.
Error extractZip(const std::string& path);

// --- pieces exposed for their tests ---

// The directory rule of the entry's name, creator host and external attributes.
bool isDirectoryEntry(std::string_view name, std::uint8_t creatorHost,
                      std::uint32_t externalAttributes);

// The extraction on this many workers (0: as many as extractZip would use).
Error extractZipWith(const std::string& path, unsigned workers);
// How many workers extractZip uses for an archive of this many bytes.
unsigned extractionWorkers(std::int64_t totalBytes);
