#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

// Copies serverBaseURL + path into the local file at path, resuming a partial
// file with a Range request.
Error downloadFile(const std::string& path);

// True only when the file's MD5, as 32 lowercase hex digits, equals expected
// and, when expectedSha256 is given, its SHA-256 as 64 lowercase hex digits
// equals that. Both digests come from one read of the file.
bool verifyChecksum(const std::string& path, const std::string& expected,
                    const std::optional<std::string>& expectedSha256 = std::nullopt);

// Unpacks the archive into the working directory, on several threads when it
// is large enough to gain from them.
Error extractZip(const std::string& path);

// --- pieces exposed for their tests ---

// Empty when a download may use the path; a refusal otherwise (absolute, a
// drive or volume name, or ".." steps that lead out of the working directory,
// with "/" and "\" both taken as separators).
Error checkDownloadPath(std::string_view path);

// The entry name joined to "." and cleaned lexically, with "/" and `separator`
// both separating and `separator` in the result.
std::string cleanEntryTarget(std::string_view name, char separator);
// Whether a cleaned target stays inside the working directory; never for one
// that holds a NUL byte.
bool targetInside(std::string_view cleaned, char separator);
// The directory rule of the entry's name, creator host and external attributes.
bool isDirectoryEntry(std::string_view name, std::uint8_t creatorHost,
                      std::uint32_t externalAttributes);

// The extraction on this many workers (0: as many as extractZip would use).
Error extractZipWith(const std::string& path, unsigned workers);
// How many workers extractZip uses for an archive of this many bytes.
unsigned extractionWorkers(std::int64_t totalBytes);
