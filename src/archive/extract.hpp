#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip.hpp"
#include "base/error.hpp"

// Unpacks the archive into the working directory, on several threads when it
// is large enough to gain from them.
Error extractZip(const std::string& path);

// The permission bits a file written from the entry is created with: 0666,
// and on POSIX the execute bits too for an entry that a Unix archiver
// recorded as executable, so that the client can be started. Windows has no
// such bits and ignores the mode.
unsigned entryFileMode(const zip::Entry& entry);

// --- pieces exposed for their tests ---

// The directory rule of the entry's name, creator host and external attributes.
bool isDirectoryEntry(std::string_view name, std::uint8_t creatorHost,
                      std::uint32_t externalAttributes);

// The extraction on this many workers (0: as many as extractZip would use).
Error extractZipWith(const std::string& path, unsigned workers);
// How many workers extractZip uses for an archive of this many bytes.
unsigned extractionWorkers(std::int64_t totalBytes);
