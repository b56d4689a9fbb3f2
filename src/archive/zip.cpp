#include "archive/zip.hpp"

#include "archive/zip_names.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace zip {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kFlagEncrypted = 0x0001;

constexpr std::uint32_t kNoValue32 = 0xFFFFFFFF;
constexpr std::uint16_t kNoValue16 = 0xFFFF;

// Large reads keep the system calls few; the central directory is parsed from
// a smaller window because it is read only once.
constexpr std::size_t kDataBufferSize = 256 * 1024;
constexpr std::size_t kDirectoryBufferSize = 64 * 1024;
// zlib counts in 32-bit units, and some systems limit one read to less.
constexpr std::size_t kMaxReadSize = std::size_t{1} << 30;

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// offset + length <= limit, without overflow.
bool fitsWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

Error notZip(const std::string& path) { return Error("zip: not a valid zip file: " + path); }

Error entryError(std::string_view problem, const std::string& name) {
  std::string text = "zip: ";
  text += problem;
  text += ": ";
  text += name;
  return Error(std::move(text));
}

// The archive file, shared by the archive and its open readers, which may be
// read on several threads at once: each read says where it starts and leaves
// the file's position alone.
struct Source {
  platform::File file;
  std::string path;
  std::uint64_t size = 0;
  // An archive on a server, of which only the bytes from tailStart to its
  // end are at hand: then the file is not read, and a read before them fails
  // and lowers wanted to where it started.
  const std::string* tail = nullptr;
  std::uint64_t tailStart = 0;
  mutable std::uint64_t wanted = 0;

  // Reads exactly n bytes at offset; a file that ends first is not an archive
  // (it may have shrunk since it was opened).
  Error readAt(std::uint64_t offset, void* buffer, std::size_t n) const {
    if (!fitsWithin(offset, n, size)) return notZip(path);
    if (tail != nullptr) {
      if (offset < tailStart) {
        wanted = std::min(wanted, offset);
        return Error("zip: the bytes from " + std::to_string(offset) + " are not at hand: " + path);
      }
      if (n > 0) std::memcpy(buffer, tail->data() + (offset - tailStart), n);
      return {};
    }
    auto* out = static_cast<char*>(buffer);
    while (n > 0) {
      std::size_t got = 0;
      if (Error e = file.readAt(static_cast<std::int64_t>(offset), out, std::min(n, kMaxReadSize), got)) {
        return e;
      }
      if (got == 0) return notZip(path);
      out += got;
      n -= got;
      offset += got;
    }
    return {};
  }
};

// Where the central directory lies, and the limit it must end before.
// offset is the archive's own number; shift is what its offsets must be
// moved by to be offsets in the file (bytes put before the archive).
struct DirectoryLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint64_t limit = 0;
  std::uint64_t shift = 0;
  bool zip64 = false;
};

// Whether an end record at endOffset can be the archive's: its comment fits
// in the file, and its central directory (unless ZIP64 markers defer that to
// the ZIP64 record) lies in the file before it.
bool consistentEnd(const unsigned char* p, std::uint64_t endOffset, std::uint64_t fileSize) {
  if (!fitsWithin(endOffset + kEndSize, le16(p + 20), fileSize)) return false;
  const std::uint32_t size = le32(p + 12);
  const std::uint32_t offset = le32(p + 16);
  if (size == kNoValue32 || offset == kNoValue32) return true;
  return fitsWithin(offset, size, endOffset);
}

// The end of central directory record ends the archive, after a comment of
// up to 64 KiB. Bytes may follow the archive (a newline an upload tool
// added), so the last consistent record in the file's last 64 KiB + 22 bytes
// is taken; one whose comment reaches exactly to the end comes first, which
// keeps a record written inside the comment from being taken for it.
Error findEnd(Source& source, std::uint64_t& endOffset, std::array<unsigned char, kEndSize>& record) {
  if (source.size < kEndSize) return notZip(source.path);
  const std::size_t tailSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size, kEndSize + kMaxCommentSize));
  std::vector<unsigned char> tail(tailSize);
  const std::uint64_t tailStart = source.size - tailSize;
  if (Error e = source.readAt(tailStart, tail.data(), tailSize)) return e;
  const unsigned char* found = nullptr;
  for (std::size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    const unsigned char* p = tail.data() + i;
    if (le32(p) != kEndSignature || !consistentEnd(p, tailStart + i, source.size)) continue;
    const bool exact = i + kEndSize + le16(p + 20) == tailSize;
    if (!found || exact) found = p;
    if (exact) break;
  }
  if (!found) return notZip(source.path);
  std::memcpy(record.data(), found, kEndSize);
  endOffset = tailStart + static_cast<std::uint64_t>(found - tail.data());
  return {};
}

// Reads the ZIP64 end of central directory record that the locator before
// the end record points to. Fails when there is no usable one. Behind a stub
// the locator's offset falls short; the record is then looked for right
// before the locator, and out.shift says by how much it fell short.
Error readZip64End(Source& source, std::uint64_t endOffset, DirectoryLocation& out) {
  if (endOffset < kZip64LocatorSize) return notZip(source.path);
  const std::uint64_t locatorOffset = endOffset - kZip64LocatorSize;
  std::array<unsigned char, kZip64LocatorSize> locator{};
  if (Error e = source.readAt(locatorOffset, locator.data(), locator.size())) return e;
  if (le32(locator.data()) != kZip64LocatorSignature) return notZip(source.path);
  const std::uint32_t recordDisk = le32(locator.data() + 4);
  std::uint64_t recordOffset = le64(locator.data() + 8);
  const std::uint32_t diskCount = le32(locator.data() + 16);
  if (recordDisk != 0 || diskCount > 1) return notZip(source.path);
  if (!fitsWithin(recordOffset, kZip64EndSize, locatorOffset)) return notZip(source.path);

  std::array<unsigned char, kZip64EndSize> record{};
  if (Error e = source.readAt(recordOffset, record.data(), record.size())) return e;
  const unsigned char* p = record.data();
  if (le32(p) != kZip64EndSignature) {
    const std::uint64_t before = locatorOffset - kZip64EndSize;
    if (locatorOffset < kZip64EndSize || before <= recordOffset) return notZip(source.path);
    if (Error e = source.readAt(before, record.data(), record.size())) return e;
    if (le32(p) != kZip64EndSignature) return notZip(source.path);
    out.shift = before - recordOffset;
    recordOffset = before;
  }
  // The size counts what follows its own field, extensible data included.
  const std::uint64_t recordSize = le64(p + 4);
  if (recordSize < kZip64EndSize - 12 || !fitsWithin(recordOffset + 12, recordSize, locatorOffset)) {
    return notZip(source.path);
  }
  if (le32(p + 16) != 0 || le32(p + 20) != 0) return notZip(source.path);
  out.count = le64(p + 32);
  out.size = le64(p + 40);
  out.offset = le64(p + 48);
  out.limit = recordOffset;
  out.zip64 = true;
  return {};
}

// Bytes before the archive (a self-extracting stub) that its writer did not
// count leave every offset short by their length. The central directory then
// is not where its offset says, but ends right before the end record (or the
// ZIP64 record), and that tells the shift.
Error findShift(Source& source, DirectoryLocation& location) {
  const std::uint64_t recordedEnd = location.offset + location.size;
  std::uint64_t shift = 0;
  if (location.count > 0 && recordedEnd < location.limit) {
    std::array<unsigned char, 4> signature{};
    if (Error e = source.readAt(location.offset, signature.data(), signature.size())) return e;
    if (le32(signature.data()) != kCentralHeaderSignature) shift = location.limit - recordedEnd;
  }
  // A ZIP64 archive's two records must agree.
  if (location.zip64 && location.count > 0 && shift != location.shift) return notZip(source.path);
  location.shift = shift;
  return {};
}

Error locateDirectory(Source& source, DirectoryLocation& out) {
  std::uint64_t endOffset = 0;
  std::array<unsigned char, kEndSize> end{};
  if (Error e = findEnd(source, endOffset, end)) return e;
  const unsigned char* p = end.data();
  const std::uint16_t disk = le16(p + 4);
  const std::uint16_t directoryDisk = le16(p + 6);
  const std::uint16_t count = le16(p + 10);
  const std::uint32_t size = le32(p + 12);
  const std::uint32_t offset = le32(p + 16);

  DirectoryLocation zip64;
  if (Error e = readZip64End(source, endOffset, zip64); !e) {
    out = zip64;
  } else {
    // Without a ZIP64 record the markers cannot be resolved. The marker count
    // is the exception: an archive of exactly 65535 entries carries it without
    // being ZIP64, and the check of the central directory decides.
    if (disk == kNoValue16 || directoryDisk == kNoValue16 || size == kNoValue32 ||
        offset == kNoValue32) {
      return e;
    }
    out = {offset, size, count, endOffset};
  }
  // Archives split over several disks are not supported.
  if ((disk != 0 && disk != kNoValue16) || (directoryDisk != 0 && directoryDisk != kNoValue16)) {
    return notZip(source.path);
  }
  if (!fitsWithin(out.offset, out.size, out.limit)) return notZip(source.path);
  // Every entry takes at least a fixed header, so the count cannot exceed
  // what the directory's size allows; this also bounds the memory reserved.
  if (out.count > out.size / kCentralHeaderSize) return notZip(source.path);
  return findShift(source, out);
}

// Reads the central directory front to back through a fixed window, never
// beyond its recorded end.
class DirectoryReader {
 public:
  DirectoryReader(Source& source, std::uint64_t offset, std::uint64_t size)
      : source_(source),
        next_(offset),
        left_(size),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(size, kDirectoryBufferSize))) {}

  Error read(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (Error e = fill()) return e;
      const std::size_t take = std::min(n, filled_ - used_);
      std::memcpy(dst, buffer_.data() + used_, take);
      used_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }

  Error skip(std::size_t n) {
    while (n > 0) {
      if (Error e = fill()) return e;
      const std::size_t take = std::min(n, filled_ - used_);
      used_ += take;
      n -= take;
    }
    return {};
  }

  bool atEnd() const { return used_ == filled_ && left_ == 0; }

 private:
  Error fill() {
    if (used_ < filled_) return {};
    if (left_ == 0) return notZip(source_.path);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    if (Error e = source_.readAt(next_, buffer_.data(), chunk)) return e;
    next_ += chunk;
    left_ -= chunk;
    used_ = 0;
    filled_ = chunk;
    return {};
  }

  Source& source_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
  std::size_t filled_ = 0;
};

// Replaces the fixed-header fields that hold the 0xFFFFFFFF marker with the
// 64-bit values of the ZIP64 extra field, which holds exactly those fields in
// the order uncompressed size, compressed size, local header offset, disk.
bool applyZip64Extra(std::string_view extra, Entry& entry, std::uint32_t& disk) {
  const bool wantUncompressed = entry.uncompressedSize == kNoValue32;
  const bool wantCompressed = entry.compressedSize == kNoValue32;
  const bool wantOffset = entry.localHeaderOffset == kNoValue32;
  const bool wantDisk = disk == kNoValue16;
  if (!wantUncompressed && !wantCompressed && !wantOffset && !wantDisk) return true;

  while (extra.size() >= 4) {
    const auto* head = reinterpret_cast<const unsigned char*>(extra.data());
    const std::uint16_t id = le16(head);
    const std::size_t length = le16(head + 2);
    if (length > extra.size() - 4) return false;
    if (id != kZip64ExtraId) {
      extra.remove_prefix(4 + length);
      continue;
    }
    const unsigned char* field = head + 4;
    const unsigned char* fieldEnd = field + length;
    const auto take64 = [&](std::uint64_t& value) {
      if (fieldEnd - field < 8) return false;
      value = le64(field);
      field += 8;
      return true;
    };
    if (wantUncompressed && !take64(entry.uncompressedSize)) return false;
    if (wantCompressed && !take64(entry.compressedSize)) return false;
    if (wantOffset && !take64(entry.localHeaderOffset)) return false;
    if (wantDisk) {
      if (fieldEnd - field < 4) return false;
      disk = le32(field);
    }
    return true;
  }
  return false;
}

Error readDirectory(Source& source, const DirectoryLocation& location, std::vector<Entry>& entries) {
  DirectoryReader reader(source, location.offset + location.shift, location.size);
  entries.reserve(static_cast<std::size_t>(location.count));
  std::string name;
  std::string extra;
  for (std::uint64_t i = 0; i < location.count; ++i) {
    std::array<unsigned char, kCentralHeaderSize> header{};
    if (Error e = reader.read(header.data(), header.size())) return e;
    const unsigned char* p = header.data();
    if (le32(p) != kCentralHeaderSignature) return notZip(source.path);

    Entry entry;
    entry.creatorHost = p[5];
    entry.flags = le16(p + 8);
    entry.method = le16(p + 10);
    entry.crc32 = le32(p + 16);
    entry.compressedSize = le32(p + 20);
    entry.uncompressedSize = le32(p + 24);
    const std::size_t nameLength = le16(p + 28);
    const std::size_t extraLength = le16(p + 30);
    const std::size_t commentLength = le16(p + 32);
    std::uint32_t disk = le16(p + 34);
    entry.externalAttributes = le32(p + 38);
    entry.localHeaderOffset = le32(p + 42);

    name.resize(nameLength);
    if (Error e = reader.read(name.data(), nameLength)) return e;
    extra.resize(extraLength);
    if (Error e = reader.read(extra.data(), extraLength)) return e;
    if (Error e = reader.skip(commentLength)) return e;

    if (!applyZip64Extra(extra, entry, disk)) return notZip(source.path);
    if (disk != 0) return notZip(source.path);
    entry.nameIsText = decodeName(name, entry.flags, extra, entry.creatorHost, entry.name);
    // The local header and the data come before the central directory. The
    // exact data range is checked when the entry is opened, once the local
    // header's own name and extra lengths are known.
    if (!fitsWithin(entry.localHeaderOffset, kLocalHeaderSize, location.offset) ||
        !fitsWithin(entry.localHeaderOffset + kLocalHeaderSize, entry.compressedSize,
                    location.offset)) {
      return notZip(source.path);
    }
    entry.localHeaderOffset += location.shift;
    entries.push_back(std::move(entry));
  }
  // A directory longer than its recorded count means the count is wrong.
  if (!reader.atEnd()) return notZip(source.path);
  return {};
}

}  // namespace

struct Archive::Impl {
  std::shared_ptr<Source> source;
  std::vector<Entry> entries;
  // Entry data must end before the central directory starts.
  std::uint64_t dataLimit = 0;
};

Archive::Archive() : impl_(std::make_unique<Impl>()) {}
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

Error Archive::open(const std::string& path, Archive& out) {
  out = Archive();
  auto source = std::make_shared<Source>();
  source->path = path;
  if (Error e = platform::File::openRead(path, source->file)) return e;
  std::int64_t size = 0;
  if (Error e = source->file.size(size)) return e;
  source->size = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));

  DirectoryLocation location;
  if (Error e = locateDirectory(*source, location)) return e;
  auto impl = std::make_unique<Impl>();
  if (Error e = readDirectory(*source, location, impl->entries)) return e;
  impl->dataLimit = location.offset + location.shift;
  impl->source = std::move(source);
  out.impl_ = std::move(impl);
  return {};
}

const std::vector<Entry>& Archive::entries() const {
  static const std::vector<Entry> none;
  return impl_ ? impl_->entries : none;
}

void Archive::close() {
  if (!impl_) return;
  impl_->source.reset();
  impl_->entries.clear();
}

// ---------------------------------------------------------------------------
// Entry data
// ---------------------------------------------------------------------------

struct EntryReader::Impl {
  std::shared_ptr<Source> source;
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t expectedCrc = 0;
  std::uint64_t expectedSize = 0;
  std::uint64_t next = 0;     // file offset of the next compressed byte
  std::uint64_t left = 0;     // compressed bytes not yet read from the file
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool finished = false;
  Error failure;

  // Set up on the first read and released at the end, so that readers that
  // are opened but never read, or already read, hold no buffers.
  std::vector<unsigned char> input;
  z_stream stream{};
  bool inflating = false;

  ~Impl() { release(); }

  void release() {
    if (inflating) inflateEnd(&stream);
    inflating = false;
    std::vector<unsigned char>().swap(input);
    source.reset();
  }

  Error fail(Error error) {
    failure = std::move(error);
    release();
    return failure;
  }

  // Counts what this call produced; more than the recorded size fails at
  // once, so a lying size never lets the output run on.
  Error account(const char* data, std::size_t n) {
    crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data), n));
    produced += n;
    if (produced > expectedSize) return fail(entryError("size mismatch", name));
    return {};
  }

  Error finish() {
    if (produced != expectedSize) return fail(entryError("size mismatch", name));
    if (crc != expectedCrc) return fail(entryError("checksum error", name));
    finished = true;
    release();
    return {};
  }

  Error readStored(char* buffer, std::size_t n, std::size_t& got) {
    if (left == 0) return finish();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    if (Error e = source->readAt(next, buffer, take)) return fail(std::move(e));
    next += take;
    left -= take;
    if (Error e = account(buffer, take)) return e;
    // Check as soon as the last byte is in, so a bad entry fails with its
    // last block rather than after it.
    if (left == 0) {
      if (Error e = finish()) return e;
    }
    got = take;
    return {};
  }

  Error startInflate() {
    stream = z_stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(Error("zip: out of memory"));
    inflating = true;
    input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kDataBufferSize)));
    return {};
  }

  Error readDeflated(char* buffer, std::size_t n, std::size_t& got) {
    // Some writers give an empty file the deflated method and no data at all.
    if (!inflating && left == 0 && expectedSize == 0 && produced == 0) return finish();
    if (!inflating) {
      if (Error e = startInflate()) return e;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = static_cast<uInt>(n);
    bool ended = false;
    while (stream.avail_out == n && !ended) {
      if (stream.avail_in == 0 && left > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
        if (Error e = source->readAt(next, input.data(), chunk)) return fail(std::move(e));
        next += chunk;
        left -= chunk;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(chunk);
      }
      const int status = inflate(&stream, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended = true;
      } else if (status == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
        return fail(entryError("compressed data ends early", name));
      } else if (status == Z_MEM_ERROR) {
        return fail(Error("zip: out of memory"));
      } else if (status != Z_OK) {
        return fail(entryError("invalid compressed data", name));
      }
    }
    const std::size_t made = n - stream.avail_out;
    if (Error e = account(buffer, made)) return e;
    if (ended) {
      // Bytes left over in the recorded range mean the sizes are wrong.
      if (stream.avail_in != 0 || left != 0) return fail(entryError("compressed size mismatch", name));
      if (Error e = finish()) return e;
    }
    got = made;
    return {};
  }

  Error read(char* buffer, std::size_t n, std::size_t& got) {
    got = 0;
    if (failure) return failure;
    if (finished) return {};
    if (n == 0) return Error("zip: read into an empty buffer");
    n = std::min(n, kMaxReadSize);
    if (method == kMethodStored) return readStored(buffer, n, got);
    return readDeflated(buffer, n, got);
  }
};

namespace {

// Whether the reader can give an entry's data at all.
Error checkReadable(const Entry& entry) {
  if (!entry.nameIsText) return entryError("name is not valid UTF-8", entry.name);
  if (entry.flags & kFlagEncrypted) return entryError("encrypted entries are not supported", entry.name);
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return entryError("unsupported compression method " + std::to_string(entry.method), entry.name);
  }
  return {};
}

}  // namespace

Error Archive::openEntry(std::size_t index, EntryReader& out) {
  out = EntryReader();
  if (!impl_ || !impl_->source) return Error("zip: archive is closed");
  if (index >= impl_->entries.size()) return Error("zip: no entry " + std::to_string(index));
  const Entry& entry = impl_->entries[index];
  if (Error e = checkReadable(entry)) return e;

  Source& source = *impl_->source;
  std::array<unsigned char, kLocalHeaderSize> header{};
  if (!fitsWithin(entry.localHeaderOffset, header.size(), impl_->dataLimit)) {
    return entryError("invalid local header", entry.name);
  }
  if (Error e = source.readAt(entry.localHeaderOffset, header.data(), header.size())) return e;
  if (le32(header.data()) != kLocalHeaderSignature) return entryError("invalid local header", entry.name);
  // The sizes and the checksum come from the central directory: the local
  // header may hold zeros when a data descriptor follows the data.
  const std::uint64_t dataStart =
      entry.localHeaderOffset + kLocalHeaderSize + le16(header.data() + 26) + le16(header.data() + 28);
  if (!fitsWithin(dataStart, entry.compressedSize, impl_->dataLimit)) {
    return entryError("entry data lies outside the archive", entry.name);
  }

  auto impl = std::make_unique<EntryReader::Impl>();
  impl->source = impl_->source;
  impl->name = entry.name;
  impl->method = entry.method;
  impl->expectedCrc = entry.crc32;
  impl->expectedSize = entry.uncompressedSize;
  impl->next = dataStart;
  impl->left = entry.compressedSize;
  out.impl_ = std::move(impl);
  return {};
}

EntryReader::EntryReader() = default;
EntryReader::~EntryReader() = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;

Error EntryReader::read(char* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  if (!impl_) return Error("zip: entry is not open");
  return impl_->read(buffer, n, got);
}

// ---------------------------------------------------------------------------
// An archive on a server
// ---------------------------------------------------------------------------

Error readTailDirectory(const std::string& name, const std::string& tail, std::uint64_t tailStart,
                        std::uint64_t fileSize, TailDirectory& out, std::uint64_t& needFrom) {
  out = TailDirectory();
  needFrom = fileSize;
  if (tailStart > fileSize || tail.size() != fileSize - tailStart) return notZip(name);
  Source source;
  source.path = name;
  source.size = fileSize;
  source.tail = &tail;
  source.tailStart = tailStart;
  source.wanted = fileSize;

  DirectoryLocation location;
  Error error = locateDirectory(source, location);
  if (!error) {
    // The whole directory is needed, not only the bytes the first read asks for.
    const std::uint64_t start = location.offset + location.shift;
    if (start < tailStart) source.wanted = std::min(source.wanted, start);
    if (start >= tailStart) error = readDirectory(source, location, out.entries);
    out.dataLimit = start;
  }
  if (source.wanted < tailStart) {
    needFrom = source.wanted;
    out = TailDirectory();
    return Error("zip: the central directory starts before the bytes at hand: " + name);
  }
  if (error) out = TailDirectory();
  return error;
}

struct EntryStream::Impl {
  Entry entry;
  std::string header;         // the local header, until its fixed part and names are in
  std::uint64_t skip = 0;     // name and extra field bytes still to step over
  bool inData = false;
  std::uint64_t left = 0;     // compressed bytes still to come
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool finished = false;
  Error failure;
  z_stream stream{};
  bool inflating = false;
  std::vector<char> output;

  ~Impl() {
    if (inflating) inflateEnd(&stream);
  }

  Error fail(Error error) {
    failure = std::move(error);
    if (inflating) inflateEnd(&stream);
    inflating = false;
    return failure;
  }

  Error emit(const char* data, std::size_t n, const EntryStream::Sink& sink) {
    if (n == 0) return {};
    crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data), n));
    produced += n;
    if (produced > entry.uncompressedSize) return fail(entryError("size mismatch", entry.name));
    if (Error e = sink(std::string_view(data, n))) return fail(std::move(e));
    return {};
  }

  Error end() {
    if (produced != entry.uncompressedSize) return fail(entryError("size mismatch", entry.name));
    if (crc != entry.crc32) return fail(entryError("checksum error", entry.name));
    finished = true;
    if (inflating) inflateEnd(&stream);
    inflating = false;
    return {};
  }

  // Takes the local header from the front of the bytes; false until its
  // fixed part, name and extra field have all gone by.
  Error takeHeader(std::string_view& bytes, bool& ready) {
    ready = false;
    if (header.size() < kLocalHeaderSize) {
      const std::size_t take = std::min(bytes.size(), kLocalHeaderSize - header.size());
      header.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header.size() < kLocalHeaderSize) return {};
      const auto* p = reinterpret_cast<const unsigned char*>(header.data());
      if (le32(p) != kLocalHeaderSignature) return fail(entryError("invalid local header", entry.name));
      skip = std::uint64_t{le16(p + 26)} + le16(p + 28);
    }
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(skip, bytes.size()));
    skip -= step;
    bytes.remove_prefix(step);
    ready = skip == 0;
    return {};
  }

  Error feedStored(std::string_view bytes, const EntryStream::Sink& sink) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
    left -= take;
    if (Error e = emit(bytes.data(), take, sink)) return e;
    return left == 0 ? end() : Error();
  }

  Error feedDeflated(std::string_view bytes, const EntryStream::Sink& sink) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
    left -= take;
    // Some writers give an empty file the deflated method and no data at all.
    if (!inflating && take == 0 && left == 0 && entry.uncompressedSize == 0) return end();
    if (!inflating) {
      stream = z_stream{};
      if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(Error("zip: out of memory"));
      inflating = true;
      output.resize(kDataBufferSize);
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(take);
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return fail(status == Z_MEM_ERROR ? Error("zip: out of memory")
                                          : entryError("invalid compressed data", entry.name));
      }
      if (Error e = emit(output.data(), output.size() - stream.avail_out, sink)) return e;
      if (status == Z_STREAM_END) {
        // Bytes left over in the recorded range mean the sizes are wrong.
        if (stream.avail_in != 0 || left != 0) return fail(entryError("compressed size mismatch", entry.name));
        return end();
      }
      if (stream.avail_out != 0 && stream.avail_in == 0) break;  // wants more input
      if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    if (left == 0) return fail(entryError("compressed data ends early", entry.name));
    return {};
  }
};

EntryStream::EntryStream(const Entry& entry) : impl_(std::make_unique<Impl>()) {
  impl_->entry = entry;
  impl_->left = entry.compressedSize;
  impl_->failure = checkReadable(entry);
}

EntryStream::~EntryStream() = default;

Error EntryStream::feed(std::string_view bytes, const Sink& sink) {
  Impl& s = *impl_;
  if (s.failure) return s.failure;
  if (s.finished) return {};
  if (!s.inData) {
    bool ready = false;
    if (Error e = s.takeHeader(bytes, ready)) return e;
    if (!ready) return {};
    s.inData = true;
    // An empty entry has no data to wait for.
    if (s.left == 0) {
      if (s.entry.method == kMethodStored) return s.end();
      return s.feedDeflated({}, sink);
    }
  }
  if (bytes.empty()) return {};
  if (s.entry.method == kMethodStored) return s.feedStored(bytes, sink);
  return s.feedDeflated(bytes, sink);
}

bool EntryStream::done() const { return impl_->finished; }

}  // namespace zip
