#pragma once

// A binary patch from one version of a file to the next, and its application.
//
// A patch is three streams, which travel as three entries of a step's patch
// archive and are read side by side:
//
//   control  the header: the magic "LNPATCH" and the format version 1 (8
//            bytes), the new file's size and the old file's size (each 8
//            bytes, little-endian); then records of three 8-byte
//            little-endian numbers: add, copy and seek.
//   diff     per record, `add` bytes: each is added (modulo 256) to the old
//            file's byte at the same place.
//   extra    per record, `copy` bytes, written as they are.
//
// A record writes `add` bytes of old-plus-diff, reading the old file from the
// current old offset (which then moves past them), then `copy` bytes of extra,
// and finally moves the old offset by `seek` (two's complement, may go back).
// The old offset starts at 0; the records write the new file from its start
// to its end.
//
// The patch comes from the server, so every number in it is a claim: each is
// checked, in 64-bit arithmetic, before anything is read or written through
// it. A record that would read outside the old file, move the old offset
// outside it, or write past the new size is refused, and so is a patch whose
// streams hold more or fewer bytes than its records use. Memory is a few
// fixed buffers, whatever the files' sizes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace patch {

inline constexpr std::string_view kMagic{"LNPATCH\x01", 8};
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kRecordSize = 24;

// Where a patch archive keeps what it holds for the file at `path` (the file
// list's name, "/" separators): its patch as three entries, or the whole file.
std::string controlEntry(const std::string& path);
std::string diffEntry(const std::string& path);
std::string extraEntry(const std::string& path);
std::string wholeEntry(const std::string& path);

// One of a patch's streams, read from its start; got is 0 at its end.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Error read(char* buffer, std::size_t n, std::size_t& got) = 0;
};

// The old file, read at offsets; got is 0 at its end.
class OldFile {
 public:
  virtual ~OldFile() = default;
  virtual Error readAt(std::uint64_t offset, char* buffer, std::size_t n, std::size_t& got) = 0;
};

// Receives the new file's bytes in order.
using Sink = std::function<Error(std::string_view)>;

// Writes the new file of newSize bytes to the sink from the old file of
// oldSize bytes and the patch's streams. The header must name these sizes.
// The sink sees nothing past newSize; on a failure it may have seen part of
// the file.
Error apply(Stream& control, Stream& diff, Stream& extra, OldFile& old, std::uint64_t oldSize,
            std::uint64_t newSize, const Sink& sink);

}  // namespace patch
