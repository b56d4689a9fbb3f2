#pragma once

// A small ZIP reader over zlib: the central directory in order, ZIP64 sizes
// and offsets, stored and deflated entries, names as UTF-8 text. Every size and offset is checked
// against the file, so a malformed archive is an error, never a crash or a
// read outside the file; memory is bounded by the central directory and a
// fixed buffer per entry being read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace zip {

struct Entry {
  // The name as UTF-8, decoded from what the archive holds (zip_names.hpp).
  std::string name;
  std::uint64_t uncompressedSize = 0;
  std::uint8_t creatorHost = 0;  // the high byte of "version made by"
  std::uint32_t externalAttributes = 0;
  // What the reader needs to find and check the data.
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t localHeaderOffset = 0;  // where it lies in the file
  // False when the name claims to be UTF-8 and is not; the entry then does
  // not open.
  bool nameIsText = true;
};

class EntryReader;

class Archive {
 public:
  Archive();
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;

  // Fails for a file that is not a valid ZIP archive; out is then empty.
  // Bytes after the archive are ignored, and an archive behind a stub (a
  // self-extractor) is read even when its offsets count from its own start.
  static Error open(const std::string& path, Archive& out);
  // In central-directory order.
  const std::vector<Entry>& entries() const;
  // Fails for a name that is not valid UTF-8, for a method other than stored
  // (0) and deflated (8), for encrypted entries, and for a local header that
  // is broken or whose data does not lie inside the archive. Entries may be
  // opened, and their readers read, on several threads at once.
  Error openEntry(std::size_t index, EntryReader& out);
  // Readers opened before keep working until they are destroyed.
  void close();

 private:
  friend class EntryReader;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads one entry's uncompressed data. The length and the CRC-32 are checked
// by the time the end is reached: a mismatch is a read failure. A reader holds
// its buffers only while it is being read, so many open readers cost little.
class EntryReader {
 public:
  EntryReader();
  ~EntryReader();
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;

  // got is 0 once the entry's data has been read whole and checked. A failure
  // is final: every later call returns it again. n must not be 0.
  Error read(char* buffer, std::size_t n, std::size_t& got);

 private:
  friend class Archive;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The central directory of an archive on a server, read from its last bytes.
struct TailDirectory {
  std::vector<Entry> entries;  // in central-directory order
  // Where the entries' bytes end: the file offset of the central directory.
  std::uint64_t dataLimit = 0;
};

// Reads the central directory of the archive `name` of fileSize bytes from
// `tail`, its bytes from tailStart to its end. When the directory (or a record
// that leads to it) lies before tailStart, fails with needFrom set to the
// offset from which the bytes are needed; otherwise needFrom is fileSize. The
// checks are those of Archive::open.
Error readTailDirectory(const std::string& name, const std::string& tail, std::uint64_t tailStart,
                        std::uint64_t fileSize, TailDirectory& out, std::uint64_t& needFrom);

// Decodes one entry from the archive's bytes as they arrive, starting at its
// local header: the data goes to the sink block by block, its length and
// CRC-32 checked at the end as EntryReader checks them. Bytes after the
// entry's data are ignored. A failure is final.
class EntryStream {
 public:
  using Sink = std::function<Error(std::string_view)>;
  explicit EntryStream(const Entry& entry);
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  Error feed(std::string_view bytes, const Sink& sink);
  // The data has been decoded whole and passed its checks.
  bool done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zip
