#pragma once

// A step's patch archive: binary patches from the older version's files to
// the newer one's, the files it carries whole, and the folders it adds; and
// their streaming application.
//
// The archive is a header and three streams, each packed as one raw LZMA2
// stream over the whole step (archive/lzma2.hpp), so that what the step's
// files share is packed once:
//
//   header   the magic "LNPATCH" and the format version 2 (8 bytes); then for
//            the control, diff and extra streams in turn: the packed length
//            (8 bytes), the LZMA2 dictionary size (4 bytes; at most
//            kMaxDictionary, and kMaxDictionaries for the three) and the
//            filter (1 byte), little-endian. The streams follow in that order and
//            end with the archive.
//   control  the items, one after the other: a kind byte (1 patch, 2 whole,
//            3 folder) and the list's name of the file or folder (a varint
//            length, then UTF-8, "/" separators). A file's item goes on with
//            a flags byte (1: executable), then for a patch the older and the
//            newer size and its records up to the newer size, for a whole
//            file its size.
//   diff     per record, `add` bytes: each is added (modulo 256) to the old
//            file's byte at the same place.
//   extra    per record, `copy` bytes, and a whole file's bytes, as they are.
//
// Numbers in the control stream are varints: 7 bits a byte, low bits first,
// the high bit set on every byte but the last. A record is three: add, copy
// and seek (zigzag: 2n for n >= 0, -2n - 1 for n < 0). It writes `add` bytes
// of old-plus-diff, reading the old file from the current old offset (which
// then moves past them), then `copy` bytes of extra, and finally moves the
// old offset by `seek`. The old offset starts at 0 for each file; a patch's
// records end when they have written its newer size.
//
// The archive comes from the server, so every number in it is a claim: each
// is checked, in 64-bit arithmetic, before anything is read or written
// through it. A record that would read outside the old file, move the old
// offset outside it, or write past the new size is refused, and so is an
// archive whose streams hold more or fewer bytes than its items use. Memory
// is the three dictionaries and a few fixed buffers, whatever the files'
// sizes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/lzma2.hpp"
#include "base/error.hpp"
#include "platform/platform.hpp"

namespace patch {

inline constexpr std::string_view kMagic{"LNPATCH\x02", 8};
inline constexpr std::size_t kStreamHeaderSize = 13;
inline constexpr std::size_t kHeaderSize = kMagic.size() + 3 * kStreamHeaderSize;
// The most memory a stream's dictionary may take, and the three together:
// with the launcher's own, a step stays under 32 MiB.
inline constexpr std::uint32_t kMaxDictionary = 8u << 20;
inline constexpr std::uint64_t kMaxDictionaries = 13u << 20;
inline constexpr std::size_t kMaxNameLength = 4096;

// Where one packed stream lies in the archive, and how it unpacks.
struct StreamPlace {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t dictionary = 0;
  std::uint8_t filter = 0;
};

// The three streams (control, diff, extra) that the archive's first
// kHeaderSize bytes name; they must fill the archive of archiveSize bytes.
Error readHeader(std::string_view header, std::uint64_t archiveSize, std::array<StreamPlace, 3>& out);

// One of the archive's streams unpacked, read from its start; got is 0 at
// its end.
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

// The old file on disk, which must stay open while it is read.
class OldFileOnDisk : public OldFile {
 public:
  explicit OldFileOnDisk(const platform::File& file) : file_(file) {}
  Error readAt(std::uint64_t offset, char* buffer, std::size_t n, std::size_t& got) override {
    return file_.readAt(static_cast<std::int64_t>(offset), buffer, n, got);
  }

 private:
  const platform::File& file_;
};

// Receives a file's new bytes in order.
using Sink = std::function<Error(std::string_view)>;

enum class Kind : std::uint8_t { Patch = 1, Whole = 2, Folder = 3 };

struct Item {
  Kind kind = Kind::Whole;
  std::string name;
  bool executable = false;
  std::uint64_t oldSize = 0;  // a patch's
  std::uint64_t newSize = 0;  // a patch's or a whole file's
};

// Reads the items of an archive in order, each item's content before the
// next item.
class Reader {
 public:
  Reader(Stream& control, Stream& diff, Stream& extra);

  // The next item; `end` when the control stream has ended cleanly, which
  // also needs the diff and extra streams to be at their ends.
  Error next(Item& item, bool& end);
  // The current file's new content to the sink: a patch applied to `old`, of
  // the item's oldSize bytes, or a whole file's bytes. The sink sees nothing
  // past the item's newSize; on a failure it may have seen part of it.
  Error write(OldFile& old, const Sink& sink);
  Error write(const Sink& sink);  // a whole file's
  // Reads past the current file's content, unused.
  Error skip();

 private:
  Error content(OldFile* old, const Sink* sink);
  Error number(std::uint64_t& out);
  Error byte(std::uint8_t& out, bool& end);

  Stream& control_;
  Stream& diff_;
  Stream& extra_;
  Item item_;
  bool pending_ = false;  // the current file's content is still to read
  std::vector<char> controlBuffer_;
  std::size_t controlAt_ = 0;
  std::size_t controlHeld_ = 0;
  std::vector<char> oldBlock_;
  std::vector<char> block_;
};

// A patch archive on disk, its three streams unpacked as they are read.
class ArchiveFile {
 public:
  ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Reads the header; the streams are unpacked only as the reader asks.
  Error open(const std::string& path);
  Reader& reader() { return reader_; }

 private:
  class Unpacked : public Stream {
   public:
    Error read(char* buffer, std::size_t n, std::size_t& got) override { return lzma.read(buffer, n, got); }
    lzma2::Reader lzma;
  };

  platform::File file_;
  std::array<Unpacked, 3> streams_;
  Reader reader_;
};

}  // namespace patch
