// The application of a binary patch, streaming, through fixed buffers.

#include "installed/patch.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace patch {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

std::uint64_t little64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Fills the buffer whole from the stream; `got` tells how much arrived before
// its end.
Error readFull(Stream& stream, char* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    std::size_t part = 0;
    if (Error error = stream.read(buffer + got, n - got, part)) return error;
    if (part == 0) return {};
    got += part;
  }
  return {};
}

Error readExactly(Stream& stream, char* buffer, std::size_t n, const char* what) {
  std::size_t got = 0;
  if (Error error = readFull(stream, buffer, n, got)) return error;
  if (got != n) return Error(std::string("the patch's ") + what + " stream ends early");
  return {};
}

Error readOldExactly(OldFile& old, std::uint64_t offset, char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t part = 0;
    if (Error error = old.readAt(offset + got, buffer + got, n - got, part)) return error;
    if (part == 0) return Error("the old file ends before its listed size");
    got += part;
  }
  return {};
}

Error expectEnd(Stream& stream, const char* what) {
  char byte = 0;
  std::size_t got = 0;
  if (Error error = readFull(stream, &byte, 1, got)) return error;
  if (got != 0) return Error(std::string("the patch's ") + what + " stream holds bytes its records do not use");
  return {};
}

struct Record {
  std::uint64_t add = 0;
  std::uint64_t copy = 0;
  std::int64_t seek = 0;
};

// Reads the next record; `end` when the control stream ends cleanly before it.
Error readRecord(Stream& control, Record& out, bool& end) {
  std::array<char, kRecordSize> bytes{};
  std::size_t got = 0;
  if (Error error = readFull(control, bytes.data(), bytes.size(), got)) return error;
  end = got == 0;
  if (end) return {};
  if (got != bytes.size()) return Error("the patch's control stream ends inside a record");
  out.add = little64(bytes.data());
  out.copy = little64(bytes.data() + 8);
  out.seek = static_cast<std::int64_t>(little64(bytes.data() + 16));
  return {};
}

Error checkHeader(Stream& control, std::uint64_t oldSize, std::uint64_t newSize) {
  std::array<char, kHeaderSize> header{};
  if (Error error = readExactly(control, header.data(), header.size(), "control")) return error;
  if (std::string_view(header.data(), kMagic.size()) != kMagic) return Error("not a patch of a known format");
  const std::uint64_t claimedNew = little64(header.data() + 8);
  const std::uint64_t claimedOld = little64(header.data() + 16);
  if (claimedNew != newSize) {
    return Error("the patch makes a file of " + std::to_string(claimedNew) + " bytes, not " +
                 std::to_string(newSize));
  }
  if (claimedOld != oldSize) {
    return Error("the patch applies to a file of " + std::to_string(claimedOld) + " bytes, not " +
                 std::to_string(oldSize));
  }
  return {};
}

// The record's bounds, against the old file, the new size and what is left to
// write; `oldOffset` is where the record starts reading.
Error checkRecord(const Record& record, std::uint64_t oldOffset, std::uint64_t oldSize, std::uint64_t left) {
  if (record.add > left) return Error("a patch record would write past the new size");
  if (record.copy > left - record.add) return Error("a patch record would write past the new size");
  if (record.add > 0 && (oldOffset > oldSize || record.add > oldSize - oldOffset)) {
    return Error("a patch record would read outside the old file");
  }
  return {};
}

// The old offset after the record: past its added bytes, then moved by seek.
Error nextOffset(const Record& record, std::uint64_t oldOffset, std::uint64_t oldSize, std::uint64_t& out) {
  // Both lie within the old file here, and no file reaches 2^63 bytes.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (oldSize > kMax) return Error("the old file is too large");
  const auto at = static_cast<std::int64_t>(oldOffset + record.add);
  const Error outside("a patch record would move outside the old file");
  if (record.seek == std::numeric_limits<std::int64_t>::min()) return outside;  // no negation for it
  if (record.seek < 0 ? at < -record.seek : record.seek > static_cast<std::int64_t>(oldSize) - at) return outside;
  out = static_cast<std::uint64_t>(at + record.seek);
  return {};
}

}  // namespace

std::string controlEntry(const std::string& path) { return "patch/" + path; }
std::string diffEntry(const std::string& path) { return "diff/" + path; }
std::string extraEntry(const std::string& path) { return "extra/" + path; }
std::string wholeEntry(const std::string& path) { return "whole/" + path; }

Error apply(Stream& control, Stream& diff, Stream& extra, OldFile& old, std::uint64_t oldSize,
            std::uint64_t newSize, const Sink& sink) {
  if (Error error = checkHeader(control, oldSize, newSize)) return error;

  std::vector<char> oldBlock(kBlock);
  std::vector<char> block(kBlock);
  std::uint64_t written = 0;
  std::uint64_t oldOffset = 0;
  for (;;) {
    Record record;
    bool end = false;
    if (Error error = readRecord(control, record, end)) return error;
    if (end) break;
    if (Error error = checkRecord(record, oldOffset, oldSize, newSize - written)) return error;

    for (std::uint64_t done = 0; done < record.add;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, record.add - done));
      if (Error error = readOldExactly(old, oldOffset + done, oldBlock.data(), n)) return error;
      if (Error error = readExactly(diff, block.data(), n, "diff")) return error;
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(block[i] + oldBlock[i]);
      if (Error error = sink(std::string_view(block.data(), n))) return error;
      done += n;
    }
    for (std::uint64_t done = 0; done < record.copy;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, record.copy - done));
      if (Error error = readExactly(extra, block.data(), n, "extra")) return error;
      if (Error error = sink(std::string_view(block.data(), n))) return error;
      done += n;
    }
    written += record.add + record.copy;
    if (Error error = nextOffset(record, oldOffset, oldSize, oldOffset)) return error;
  }

  if (written != newSize) {
    return Error("the patch's records write " + std::to_string(written) + " bytes, not " + std::to_string(newSize));
  }
  if (Error error = expectEnd(diff, "diff")) return error;
  return expectEnd(extra, "extra");
}

}  // namespace patch
