#pragma once

// The release snapshot: a small document the publisher signs with every
// publication. It binds the two manifests to one another and to a moment: a
// sequence number that only grows, an expiry time, and the size and SHA-256 of
// latest.json and updates.json as they were published together. A launcher
// built with release keys takes a manifest only when its bytes match the
// snapshot, never goes back to a lower sequence number than one the folder
// accepted, and refuses a snapshot past its expiry. Old signed files served
// again (a frozen server, a rolled-back one, or old and new manifests mixed)
// are so refused, where their signatures alone would hold for ever.
//
// The document, with no other form accepted for these keys (others are
// ignored):
//
//   {"sequence": 7, "expires": "2027-01-31T12:00:00Z",
//    "manifests": {"latest.json": {"size": 412, "sha256": "<64 hex digits>"},
//                  "updates.json": {"size": 1893, "sha256": "<64 hex digits>"}}}
//
// "expires" is null for a snapshot that never expires.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace snapshot {

// Its name beside the manifests; its signature is this name with ".sig".
inline constexpr const char* fileName = "snapshot.json";

// A document larger than this is refused unread.
inline constexpr std::size_t maxBytes = 64 * 1024;

// A manifest as published: its size and SHA-256 (64 lowercase hex digits).
struct Published {
  std::uint64_t size = 0;
  std::string sha256;
};

struct Snapshot {
  std::uint64_t sequence = 0;  // 1 or more
  std::optional<std::chrono::sys_seconds> expires;
  Published latest;
  Published updates;
};

// Reads the document above. On failure `out` is the zero snapshot and the
// error says which key is wrong and how.
Error decode(std::string_view document, Snapshot& out);

// "YYYY-MM-DDTHH:MM:SSZ", the one form of a time in the snapshot.
std::string formatTime(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> parseTime(std::string_view text);

// What the game folder remembers of the snapshots it accepted: nothing, or
// the highest sequence number.
struct Accepted {
  bool any = false;
  std::uint64_t sequence = 0;
};

// Empty when the snapshot may be taken now in a folder that accepted
// `accepted`: its sequence number is not lower, and it has not expired by
// `now`. The same number again is a run that repeats, and is taken.
Error checkFresh(const Snapshot& taken, const Accepted& accepted, std::chrono::sys_seconds now);

// Empty when `body` is the manifest `name` (latest.json or updates.json) as
// the snapshot gives it, byte for byte.
Error checkManifest(const Snapshot& taken, std::string_view name, std::string_view body);

// The sequence file (sequenceFileName, one of the launcher's own files): a
// decimal number. A file that does not hold one still counts as an accepted
// snapshot, of a number that any snapshot reaches.
Accepted readAccepted();
// Written whole (replaced), never partly.
Error recordAccepted(std::uint64_t sequence);

}  // namespace snapshot
