#pragma once

#include <optional>
#include <string>

// True only when the file's MD5, as 32 lowercase hex digits, equals expected
// and, when expectedSha256 is given, its SHA-256 as 64 lowercase hex digits
// equals that. Both digests come from one read of the file.
bool verifyChecksum(const std::string& path, const std::string& expected,
                    const std::optional<std::string>& expectedSha256 = std::nullopt);
