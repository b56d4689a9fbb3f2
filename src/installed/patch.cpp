// A step's patch archive read item by item, each patch applied streaming,
// through fixed buffers.

#include "installed/patch.hpp"

#include <algorithm>
#include <limits>

namespace patch {

namespace {

// This is the size of the diff, old and output buffers, so no single read or sink call passes 64
// KiB whatever a record claims.
constexpr std::size_t kBlock = 64 * 1024;
// byte() refills the control buffer in chunks of this size.
constexpr std::size_t kControlBlock = 4 * 1024;

template <typename T>
T little(const char* bytes) {
  T value = 0;
  // Builds the value from the last byte down, so bytes[0] is the lowest: the bytes 0x34 0x12 read
  // as a uint16_t give 0x1234.
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Fills the buffer whole from the stream; `got` tells how much arrived before
// its end.
Error readFull(Stream& stream, char* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    std::size_t part = 0;
    if (Error error = stream.read(buffer + got, n - got, part)) return error;
    // A short count with no error means the stream ended. The caller decides whether that is a
    // fault.
    if (part == 0) return {};
    got += part;
  }
  return {};
}

Error readExactly(Stream& stream, char* buffer, std::size_t n, const char* what) {
  std::size_t got = 0;
  if (Error error = readFull(stream, buffer, n, got)) return error;
  if (got != n) return Error(std::string("the patch archive's ") + what + " stream ends early");
  return {};
}

Error readOldExactly(OldFile& old, std::uint64_t offset, char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t part = 0;
    if (Error error = old.readAt(offset + got, buffer + got, n - got, part)) return error;
    // The records were bounded by the item's oldSize, so running out here means the file read is
    // shorter than that size.
    if (part == 0) return Error("the old file ends before its listed size");
    got += part;
  }
  return {};
}

Error expectEnd(Stream& stream, const char* what) {
  char byte = 0;
  std::size_t got = 0;
  // One more byte is requested, and any byte at all means the stream carries data that no item
  // consumed.
  if (Error error = readFull(stream, &byte, 1, got)) return error;
  if (got != 0) return Error(std::string("the patch archive's ") + what + " stream holds bytes its items do not use");
  return {};
}

struct Record {
  std::uint64_t add = 0;
  std::uint64_t copy = 0;
  std::int64_t seek = 0;
};

std::int64_t unzigzag(std::uint64_t value) {
  // Even values map to n/2 and odd values to -(n+1)/2: 0 to 0, 1 to -1, 2 to 1, 3 to -2. The
  // largest input gives INT64_MIN, which nextOffset refuses.
  const auto half = static_cast<std::int64_t>(value >> 1);
  return (value & 1) ? -half - 1 : half;
}

// The record's bounds, against the old file, the new size and what is left to
// write; `oldOffset` is where the record starts reading.
Error checkRecord(const Record& record, std::uint64_t oldOffset, std::uint64_t oldSize, std::uint64_t left) {
  // add is compared with left before left - add is formed, so that subtraction never wraps. For
  // example, left 10, add 4 and copy 7 is refused because 7 > 6.
  if (record.add > left) return Error("a patch record would write past the new size");
  if (record.copy > left - record.add) return Error("a patch record would write past the new size");
  // oldOffset > oldSize is tested before oldSize - oldOffset is formed, for the same reason. A
  // record with no added bytes reads nothing from the old file.
  if (record.add > 0 && (oldOffset > oldSize || record.add > oldSize - oldOffset)) {
    return Error("a patch record would read outside the old file");
  }
  return {};
}

// The old offset after the record: past its added bytes, then moved by seek.
Error nextOffset(const Record& record, std::uint64_t oldOffset, std::uint64_t oldSize, std::uint64_t& out) {
  // Both lie within the old file here, and no file reaches 2^63 bytes.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Keeping oldSize within int64 makes the signed arithmetic below exact. `at` never exceeds
  // oldSize, since the offset starts at 0 and each record's reads and moves stay inside the old
  // file.
  if (oldSize > kMax) return Error("the old file is too large");
  const auto at = static_cast<std::int64_t>(oldOffset + record.add);
  const Error outside("a patch record would move outside the old file");
  if (record.seek == std::numeric_limits<std::int64_t>::min()) return outside;  // no negation for it
  // A negative seek may not go below 0, and a positive one may not go past oldSize. For example,
  // with oldSize 100 and at 90, a seek of 10 is allowed (offset 100), but a seek of 11 is refused.
  if (record.seek < 0 ? at < -record.seek : record.seek > static_cast<std::int64_t>(oldSize) - at) return outside;
  out = static_cast<std::uint64_t>(at + record.seek);
  return {};
}

}  // namespace

Error readHeader(std::string_view header, std::uint64_t archiveSize, std::array<StreamPlace, 3>& out) {
  // A header shorter than kHeaderSize, as from a file shorter than that, fails here before any
  // field is read.
  if (header.size() < kHeaderSize || header.substr(0, kMagic.size()) != kMagic) {
    return Error("not a patch archive of a known format");
  }
  std::uint64_t at = kHeaderSize;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each stream's 13 bytes, after the magic, hold its length at 0, its dictionary size at 8 and
    // its filter at 12.
    const char* field = header.data() + kMagic.size() + i * kStreamHeaderSize;
    StreamPlace& place = out[i];
    place.length = little<std::uint64_t>(field);
    place.dictionary = little<std::uint32_t>(field + 8);
    place.filter = static_cast<std::uint8_t>(field[12]);
    // Streams are laid end to end from kHeaderSize, and the test subtracts so it cannot overflow.
    // For example, an archive of 147 bytes with lengths 20, 30 and 50 gives offsets 47, 67 and 97
    // and ends exactly at 147.
    if (at > archiveSize || place.length > archiveSize - at) {
      return Error("the patch archive's streams reach past its " + std::to_string(archiveSize) + " bytes");
    }
    place.offset = at;
    at += place.length;
  }
  if (at != archiveSize) return Error("the patch archive holds bytes its streams do not");
  std::uint64_t dictionaries = 0;
  // Three 32-bit sizes summed in 64 bits cannot overflow.
  for (const StreamPlace& place : out) dictionaries += place.dictionary;
  if (dictionaries > kMaxDictionaries) {
    return Error("the patch archive's dictionaries take " + std::to_string(dictionaries) + " bytes, more than " +
                 std::to_string(kMaxDictionaries));
  }
  return {};
}

Reader::Reader(Stream& control, Stream& diff, Stream& extra)
    : control_(control), diff_(diff), extra_(extra), controlBuffer_(kControlBlock), oldBlock_(kBlock), block_(kBlock) {}

Error Reader::byte(std::uint8_t& out, bool& end) {
  end = false;
  // The buffer is refilled only when every held byte has been consumed. The end is reported only
  // when the stream itself returns nothing.
  if (controlAt_ == controlHeld_) {
    std::size_t got = 0;
    if (Error error = control_.read(controlBuffer_.data(), controlBuffer_.size(), got)) return error;
    controlAt_ = 0;
    controlHeld_ = got;
    if (got == 0) {
      end = true;
      return {};
    }
  }
  out = static_cast<std::uint8_t>(controlBuffer_[controlAt_++]);
  return {};
}

Error Reader::number(std::uint64_t& out) {
  out = 0;
  // For example, the bytes 0x96 0x01 give 0x16 plus 1 shifted by 7, which is 150. At shift 63 only
  // a byte's lowest bit fits, so higher bits or a further continuation byte are refused.
  for (unsigned shift = 0;; shift += 7) {
    std::uint8_t b = 0;
    bool end = false;
    if (Error error = byte(b, end)) return error;
    if (end) return Error("the patch archive's control stream ends inside an item");
    if (shift == 63 && (b & 0x7E) != 0) return Error("a number of the patch archive does not fit in 64 bits");
    out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return {};
    if (shift == 63) return Error("a number of the patch archive does not fit in 64 bits");
  }
}

Error Reader::next(Item& item, bool& end) {
  // Content the caller did not read is skipped first, so the diff and extra streams stay in step
  // with the control stream.
  if (pending_) {
    if (Error error = skip()) return error;
  }
  std::uint8_t kind = 0;
  if (Error error = byte(kind, end)) return error;
  // A clean end of the control stream also requires the diff and extra streams to be at their
  // ends.
  if (end) {
    if (Error error = expectEnd(diff_, "diff")) return error;
    return expectEnd(extra_, "extra");
  }
  if (kind < static_cast<std::uint8_t>(Kind::Patch) || kind > static_cast<std::uint8_t>(Kind::Folder)) {
    return Error("an item of the patch archive is of the unknown kind " + std::to_string(kind));
  }
  item = Item{};
  item.kind = static_cast<Kind>(kind);
  std::uint64_t length = 0;
  if (Error error = number(length)) return error;
  // A name must be from 1 to kMaxNameLength bytes long.
  if (length == 0 || length > kMaxNameLength) {
    return Error("an item of the patch archive has a name of " + std::to_string(length) + " bytes");
  }
  for (std::uint64_t i = 0; i < length; ++i) {
    std::uint8_t b = 0;
    bool cut = false;
    if (Error error = byte(b, cut)) return error;
    if (cut) return Error("the patch archive's control stream ends inside an item");
    item.name += static_cast<char>(b);
  }
  // Folders carry no flags or sizes and have no content, so pending_ stays false for them.
  if (item.kind != Kind::Folder) {
    std::uint8_t flags = 0;
    bool cut = false;
    if (Error error = byte(flags, cut)) return error;
    if (cut) return Error("the patch archive's control stream ends inside an item");
    if (flags > 1) return Error("an item of the patch archive has the unknown flags " + std::to_string(flags));
    item.executable = flags == 1;
    if (item.kind == Kind::Patch) {
      if (Error error = number(item.oldSize)) return error;
    }
    if (Error error = number(item.newSize)) return error;
    pending_ = true;
  }
  // The item is kept so that content() knows the kind and the sizes of the file being read.
  item_ = item;
  return {};
}

Error Reader::write(OldFile& old, const Sink& sink) { return content(&old, &sink); }
Error Reader::write(const Sink& sink) { return content(nullptr, &sink); }
Error Reader::skip() { return content(nullptr, nullptr); }

// Without a sink the bytes are read and dropped, and the old file is not
// needed: only the records' writes are checked.
Error Reader::content(OldFile* old, const Sink* sink) {
  if (!pending_) return Error("no file of the patch archive is there to read");
  // pending_ is cleared before reading, so after a failure the next call to next() does not try to
  // skip the same content again.
  pending_ = false;
  const auto give = [&](std::size_t n) -> Error {
    return sink ? (*sink)(std::string_view(block_.data(), n)) : Error();
  };
  const std::uint64_t newSize = item_.newSize;
  if (item_.kind == Kind::Whole) {
    for (std::uint64_t done = 0; done < newSize;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, newSize - done));
      if (Error error = readExactly(extra_, block_.data(), n, "extra")) return error;
      if (Error error = give(n)) return error;
      done += n;
    }
    return {};
  }
  // Skipping passes no sink and may pass no old file. Writing a patch needs both.
  if (sink && !old) return Error("a patch of the patch archive needs its old file");

  const std::uint64_t oldSize = item_.oldSize;
  std::uint64_t written = 0;
  std::uint64_t oldOffset = 0;
  while (written < newSize) {
    Record record;
    std::uint64_t seek = 0;
    if (Error error = number(record.add)) return error;
    if (Error error = number(record.copy)) return error;
    if (Error error = number(seek)) return error;
    record.seek = unzigzag(seek);
    if (Error error = checkRecord(record, oldOffset, oldSize, newSize - written)) return error;

    // Each diff byte is added to the old byte at the same offset, wrapping modulo 256. Without a
    // sink, the old file is not read and the diff bytes are only consumed.
    for (std::uint64_t done = 0; done < record.add;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, record.add - done));
      if (Error error = readExactly(diff_, block_.data(), n, "diff")) return error;
      if (sink) {
        if (Error error = readOldExactly(*old, oldOffset + done, oldBlock_.data(), n)) return error;
        for (std::size_t i = 0; i < n; ++i) block_[i] = static_cast<char>(block_[i] + oldBlock_[i]);
      }
      if (Error error = give(n)) return error;
      done += n;
    }
    for (std::uint64_t done = 0; done < record.copy;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, record.copy - done));
      if (Error error = readExactly(extra_, block_.data(), n, "extra")) return error;
      if (Error error = give(n)) return error;
      done += n;
    }
    // checkRecord bounded add + copy by what was left, so written never passes newSize.
    written += record.add + record.copy;
    // oldOffset is both the input and the output. On success it stays within 0 to oldSize for the
    // next record.
    if (Error error = nextOffset(record, oldOffset, oldSize, oldOffset)) return error;
  }
  return {};
}

// reader_ is declared after streams_, so the streams exist before the reader takes references to
// them.
ArchiveFile::ArchiveFile() : reader_(streams_[0], streams_[1], streams_[2]) {}

Error ArchiveFile::open(const std::string& path) {
  if (Error error = platform::File::openRead(path, file_)) return error;
  std::int64_t size = 0;
  if (Error error = file_.size(size)) return error;
  std::string header(kHeaderSize, '\0');
  std::size_t got = 0;
  if (Error error = file_.readAt(0, header.data(), header.size(), got)) return error;
  // A file shorter than the header yields fewer bytes, and shrinking the string to them lets
  // readHeader refuse it.
  header.resize(got);
  std::array<StreamPlace, 3> places;
  if (Error error = readHeader(header, static_cast<std::uint64_t>(size), places)) return error;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const StreamPlace& p = places[i];
    // Each unpacker gets its stream's place, filter and dictionary size, capped per stream by
    // kMaxDictionary.
    if (Error error = streams_[i].lzma.open(file_, p.offset, p.length, p.dictionary, p.filter, kMaxDictionary)) {
      return error;
    }
  }
  return {};
}

}  // namespace patch
