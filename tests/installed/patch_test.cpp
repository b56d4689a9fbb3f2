/*
 * Tests patch::Reader, which walks three streams together: a control stream of items and records,
 * a diff stream of bytes added to old-file bytes, and an extra stream of bytes taken as they are.
 * Each call to next yields an item, which is a patch against an old file, a whole file or a
 * folder. write sends the item's new content to a Sink in blocks, while skip, or simply calling
 * next again, moves every stream past it. The helpers encode numbers and items in the layout the
 * reader takes and feed bytes in uneven pieces, and readHeader is checked on the header that
 * places the three streams.
 */
#include "installed/patch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// One control record: add bytes from the old file plus diff, then copy bytes from the extra
// stream, then move the old-file position by seek, which may be negative.
struct Record {
  std::uint64_t add;
  std::uint64_t copy;
  std::int64_t seek;
};

// Seven bits per byte, low bits first, with the high bit set while more bytes follow: 300 encodes
// as 0xAC 0x02, and 0 as a single zero byte.
std::string varint(std::uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<char>(value & 0x7F);
    value >>= 7;
    out += static_cast<char>(value ? (low | 0x80) : low);
  } while (value);
  return out;
}

std::string zigzag(std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  // Maps signed values to unsigned so that small magnitudes stay short: 5 -> 10, -1 -> 1, -12 ->
  // 23.
  return varint(value < 0 ? ~(u << 1) : u << 1);
}

std::string records(const std::vector<Record>& list) {
  std::string out;
  for (const Record& r : list) out += varint(r.add) + varint(r.copy) + zigzag(r.seek);
  return out;
}

// A patch item's start: its kind, name, flags and sizes.
std::string itemStart(char kind, const std::string& name) {
  std::string out(1, kind);
  out += varint(name.size());
  out += name;
  return out;
}

// A patch item is kind 1, the name length and name, a zero flags byte, then the old file's size
// and the new file's size; its records follow.
std::string patchItem(std::uint64_t oldSize, std::uint64_t newSize, const std::string& name = "f") {
  std::string out = itemStart('\x01', name);
  out += '\0';
  out += varint(oldSize);
  out += varint(newSize);
  return out;
}

// A whole item is kind 2 with a flags byte of 1 when executable; its content comes from the extra
// stream alone.
std::string wholeItem(std::uint64_t size, const std::string& name, bool executable = false) {
  std::string out = itemStart('\x02', name);
  out += static_cast<char>(executable ? 1 : 0);
  out += varint(size);
  return out;
}

// A folder item is kind 3 and ends after its name, with no flags or size.
std::string folderItem(const std::string& name) { return itemStart('\x03', name); }

// Hands out its bytes in odd pieces, as an unpacking reader may.
class BytesStream : public patch::Stream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  Error read(char* buffer, std::size_t n, std::size_t& got) override {
    // Never more than 1021 bytes a call, so reads break at odd places; got is 0 once every byte
    // has been handed out.
    got = std::min({n, bytes_.size() - at_, std::size_t{1021}});
    bytes_.copy(buffer, got, at_);
    at_ += got;
    return {};
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class BytesOld : public patch::OldFile {
 public:
  explicit BytesOld(std::string bytes) : bytes_(std::move(bytes)) {}
  Error readAt(std::uint64_t offset, char* buffer, std::size_t n, std::size_t& got) override {
    // An offset at the end is allowed and yields 0 bytes; one beyond it fails the test.
    EXPECT_LE(offset, bytes_.size()) << "read past the old file's end";
    got = offset >= bytes_.size() ? 0 : bytes_.copy(buffer, n, static_cast<std::size_t>(offset));
    return {};
  }

 private:
  std::string bytes_;
};

struct Archive {
  std::string control;
  std::string diff;
  std::string extra;
};

// Reads every item, writing each file's content (patches against `old`);
// returns the error text, empty on success, and what each item gave.
std::string readAll(const Archive& a, const std::string& old, std::vector<std::string>& out,
                    std::vector<patch::Item>* items = nullptr) {
  BytesStream control(a.control), diff(a.diff), extra(a.extra);
  BytesOld oldFile(old);
  patch::Reader reader(control, diff, extra);
  for (;;) {
    patch::Item item;
    bool end = false;
    if (Error error = reader.next(item, end)) return error.message();
    if (end) return "";
    if (items) items->push_back(item);
    out.emplace_back();
    if (item.kind == patch::Kind::Folder) continue;
    std::string& content = out.back();
    const patch::Sink sink = [&](std::string_view block) {
      content.append(block);
      return Error();
    };
    // Patch items need the old file to read from, while whole items take their bytes from the
    // extra stream.
    if (Error error = item.kind == patch::Kind::Patch ? reader.write(oldFile, sink) : reader.write(sink)) {
      return error.message();
    }
  }
}

// The diff bytes that turn `from` into `to`, byte by byte.
std::string difference(const std::string& from, const std::string& to) {
  // Byte-wise subtraction modulo 256, so adding each diff byte to the old byte gives the new one;
  // from has to be at least as long as to.
  std::string out(to.size(), '\0');
  for (std::size_t i = 0; i < to.size(); ++i) out[i] = static_cast<char>(to[i] - from[i]);
  return out;
}

TEST(Patch, WritesTheNewFileFromItsRecords) {
  const std::string old = "the quick brown fox jumps over the lazy dog";
  struct Case {
    const char* what;
    std::string expected;
    std::vector<Record> records;
    std::string diff;
    std::string extra;
  };
  // Tracing the last case: seek to 4, add "quick" from old positions 4..8, copy "!!" from extra,
  // seek 9 + 7 = 16, add "fox", then seek back 19 to 0. Copying does not move the old position,
  // and each seek counts from where the add stopped. In the reuse case, seek 31 reaches "the lazy
  // dog", adding 12 leaves the position at 43, and -12 returns it to 31 for the second copy.
  const std::vector<Case> cases = {
      {"an empty new file", "", {}, "", ""},
      {"extra bytes only", "hello", {{0, 5, 0}}, "", "hello"},
      {"the old file as it is", old, {{old.size(), 0, 0}}, std::string(old.size(), '\0'), ""},
      {"changed bytes over the old ones", "the quick BROWN fox",
       {{19, 0, 0}}, difference(old.substr(0, 19), "the quick BROWN fox"), ""},
      {"a seek back to reuse a part twice", "the lazy dogthe lazy dog",
       {{0, 0, 31}, {12, 0, -12}, {12, 0, 0}}, std::string(24, '\0'), ""},
      {"added, extra and added again", "quick!!fox",
       {{0, 0, 4}, {5, 2, 7}, {3, 0, -19}}, std::string(8, '\0'), "!!"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    const Archive a{patchItem(old.size(), c.expected.size()) + records(c.records), c.diff, c.extra};
    EXPECT_EQ(readAll(a, old, out), "") << c.what;
    EXPECT_EQ(out, std::vector<std::string>{c.expected}) << c.what;
  }
}

// Files follow each other in every stream; a file that is skipped is read
// past, and the next one starts where it ends.
TEST(Patch, ReadsItemsInOrderAndSkipsWhatIsNotWanted) {
  const std::string old = "0123456789";
  // The extra stream holds "RUN" for bin/run, "xy" for a and "ZZ" for c; the diff holds two zero
  // bytes for a and five bytes of 1 for b.
  const Archive a{wholeItem(3, "bin/run", true) + patchItem(10, 4, "a") + records({{2, 2, 0}}) + folderItem("maps/empty") +
                      patchItem(10, 5, "b") + records({{0, 0, 5}, {5, 0, 0}}) + wholeItem(2, "c"),
                  std::string(2, '\0') + std::string(5, '\1'), "RUNxyZZ"};
  BytesStream control(a.control), diff(a.diff), extra(a.extra);
  BytesOld oldFile(old);
  patch::Reader reader(control, diff, extra);
  std::vector<std::string> seen;
  std::string content;
  const patch::Sink sink = [&](std::string_view block) {
    content.append(block);
    return Error();
  };
  for (;;) {
    patch::Item item;
    bool end = false;
    ASSERT_FALSE(reader.next(item, end));
    if (end) break;
    seen.push_back(item.name + (item.executable ? "*" : ""));
    if (item.name == "a") {
      ASSERT_FALSE(reader.skip());
    } else if (item.name == "b") {
      ASSERT_FALSE(reader.write(oldFile, sink));
      content += "|";
    } else if (item.kind == patch::Kind::Whole && item.name == "c") {
      ASSERT_FALSE(reader.write(sink));
    }
    // "bin/run" is left unread: next() reads past it.
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"bin/run*", "a", "maps/empty", "b", "c"}));
  // b adds one to each of the old bytes "56789", giving "6789:", which comes out right only if the
  // skipped and unread items' diff and extra bytes were passed over.
  EXPECT_EQ(content, "6789:|ZZ");
}

TEST(Patch, RefusesWhatWouldGoOutsideItsBounds) {
  const std::string old(100, 'o');
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  const std::string zeros(200, '\0');
  // Most cases use this item, with an old file of 100 bytes and a new one of 10, so any record
  // that would produce an eleventh byte is refused.
  const std::string item = patchItem(100, 10);
  struct Case {
    const char* what;
    std::string control;
    std::string diff;
    std::string extra;
    std::string refusal;
  };
  // Ten 0xff bytes plus 0x01 make an eleven-byte number, and nine 0xff bytes carry 63 bits, so a
  // final 0x02 sets bit 64. The add-and-copy case sums 5 and 2^64-5, which wraps to 0 in 64 bits,
  // and is still refused. Positions are checked against 100: the seek from 5 by 96 reaches 101,
  // and a 10-byte add from 95 ends at 105. Bytes left in the diff or extra stream after the last
  // item are refused too.
  const std::vector<Case> cases = {
      {"an unknown kind", itemStart('\x04', "f") + item.substr(3), "", "", "unknown kind 4"},
      {"an empty name", std::string("\x02\x00\x00\x01", 4), "", "", "a name of 0 bytes"},
      {"a name too long", itemStart('\x02', std::string(4097, 'n')) + '\0' + varint(1), "", "",
       "a name of 4097 bytes"},
      {"unknown flags", "\x02\x01n\x02\x01", "", "x", "unknown flags 2"},
      {"an item cut short", item.substr(0, 4), "", "", "control stream ends inside an item"},
      {"a number of eleven bytes", itemStart('\x02', "n") + '\0' + std::string(10, '\xff') + '\x01', "", "",
       "does not fit in 64 bits"},
      {"a number past 2^64", itemStart('\x02', "n") + '\0' + std::string(9, '\xff') + '\x02', "", "",
       "does not fit in 64 bits"},
      {"add past the new size", item + records({{11, 0, 0}}), zeros.substr(0, 11), "", "write past the new size"},
      {"copy past the new size", item + records({{5, 6, 0}}), zeros.substr(0, 5), "xxxxxx", "write past the new size"},
      {"add of 2^64-1", item + records({{huge, 0, 0}}), "", "", "write past the new size"},
      {"copy of 2^64-1", item + records({{0, huge, 0}}), "", "", "write past the new size"},
      {"add and copy that wrap to the new size", item + records({{5, huge - 4, 0}}), "", "",
       "write past the new size"},
      {"a read that starts inside and ends outside", item + records({{0, 0, 95}, {10, 0, 0}}),
       zeros.substr(0, 10), "", "read outside the old file"},
      {"a seek before the start", item + records({{0, 0, -1}, {10, 0, 0}}), zeros.substr(0, 10), "",
       "move outside the old file"},
      {"a seek past the end", item + records({{5, 0, 96}, {5, 0, 0}}), zeros.substr(0, 10), "",
       "move outside the old file"},
      {"a seek of -2^63", item + records({{0, 0, lowest}, {10, 0, 0}}), zeros.substr(0, 10), "",
       "move outside the old file"},
      {"a seek of 2^63-1", item + records({{10, 0, highest}}), zeros.substr(0, 10), "",
       "move outside the old file"},
      {"records that stop short of the new size", item + records({{4, 0, 0}}), zeros.substr(0, 4), "",
       "control stream ends inside an item"},
      {"a diff stream that ends early", item + records({{10, 0, 0}}), zeros.substr(0, 9), "",
       "diff stream ends early"},
      {"an extra stream that ends early", item + records({{0, 10, 0}}), "", "xxxxxxxxx",
       "extra stream ends early"},
      {"a whole file longer than the extra stream", wholeItem(10, "w"), "", "xxxxxxxxx", "extra stream ends early"},
      {"diff bytes left over", item + records({{10, 0, 0}}), zeros.substr(0, 11), "",
       "diff stream holds bytes"},
      {"extra bytes left over", item + records({{0, 10, 0}}), "", "xxxxxxxxxxx", "extra stream holds bytes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    const std::string refusal = readAll({c.control, c.diff, c.extra}, old, out);
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
    // No content longer than the new size of 10 may reach the sink before the refusal, whichever
    // case fails.
    for (const std::string& content : out) EXPECT_LE(content.size(), 10u) << c.what;
  }
}

TEST(Patch, ReadsTheHeaderOfThreeStreamsThatFillTheArchive) {
  // A stream descriptor is an 8-byte little-endian length, a 4-byte little-endian dictionary size
  // and a 1-byte filter.
  const auto stream = [](std::uint64_t length, std::uint32_t dictionary, std::uint8_t filter) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) out += static_cast<char>(dictionary >> (8 * i));
    return out + static_cast<char>(filter);
  };
  const std::string good = std::string(patch::kMagic) + stream(10, 4096, 0) + stream(20, 8192, 0) + stream(5, 4096, 1);
  std::array<patch::StreamPlace, 3> places;
  // The archive size has to equal the header plus the three lengths, 10 + 20 + 5 = 35; each offset
  // adds the lengths of the streams before it to the header size.
  ASSERT_FALSE(patch::readHeader(good, patch::kHeaderSize + 35, places));
  EXPECT_EQ(places[0].offset, patch::kHeaderSize);
  EXPECT_EQ(places[1].offset, patch::kHeaderSize + 10);
  EXPECT_EQ(places[2].offset, patch::kHeaderSize + 30);
  EXPECT_EQ(places[1].dictionary, 8192u);
  EXPECT_EQ(places[2].filter, 1);

  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::string header;
    std::uint64_t size;
    const char* refusal;
  };
  // The dictionary case adds 8 MiB + 4 MiB + 1 MiB + 1 byte = 13631489 bytes, one byte over 13
  // MiB. The length of 2^64-1 checks that the offset sums cannot wrap round to a size that
  // matches.
  const Case cases[] = {
      {"the first format", "LNPATCH\x01" + good.substr(8), patch::kHeaderSize + 35, "not a patch archive"},
      {"a header cut short", good.substr(0, 30), patch::kHeaderSize + 35, "not a patch archive"},
      {"streams past the archive", good, patch::kHeaderSize + 34, "reach past its"},
      {"bytes after the streams", good, patch::kHeaderSize + 36, "holds bytes its streams do not"},
      {"dictionaries over 13 MiB together", std::string(patch::kMagic) + stream(10, 8u << 20, 0) +
                                                stream(20, 4u << 20, 0) + stream(5, (1u << 20) + 1, 0),
       patch::kHeaderSize + 35, "dictionaries take 13631489 bytes"},
      {"a length of 2^64-1", std::string(patch::kMagic) + stream(huge, 4096, 0) + stream(1, 4096, 0) +
                                 stream(1, 4096, 0), patch::kHeaderSize + 1, "reach past its"},
  };
  for (const Case& c : cases) {
    const Error error = patch::readHeader(c.header, c.size, places);
    EXPECT_NE(error.message().find(c.refusal), std::string::npos) << c.what << ": " << error.message();
  }
}

TEST(Patch, RefusesAnOldFileShorterThanItsSize) {
  std::vector<std::string> out;
  const Archive a{patchItem(100, 10) + records({{10, 0, 0}}), std::string(10, '\0'), ""};
  EXPECT_EQ(readAll(a, std::string(5, 'o'), out), "the old file ends before its listed size");
}

TEST(Patch, StopsAtTheSinksFailure) {
  // Old size 0 and one record copying all 10 bytes from the extra stream, so no old-file bytes are
  // needed.
  BytesStream c(patchItem(0, 10) + records({{0, 10, 0}})), d(""), e("0123456789");
  BytesOld old("");
  patch::Reader reader(c, d, e);
  patch::Item item;
  bool end = false;
  ASSERT_FALSE(reader.next(item, end));
  int calls = 0;
  const Error error = reader.write(old, [&](std::string_view) {
    ++calls;
    return Error("disk full");
  });
  EXPECT_EQ(error.message(), "disk full");
  // The sink is called once: its error is returned as it is, and no further block is offered.
  EXPECT_EQ(calls, 1);
}

// A file of several MiB goes through the sink in blocks of a fixed size, the
// streams read as they are used: nothing holds the file whole.
TEST(Patch, StreamsLargeFilesInFixedBlocks) {
  std::mt19937 random(7);
  std::string old(6 << 20, '\0');
  for (char& c : old) c = static_cast<char>(random());
  // wanted is old[1 MiB, 4 MiB), then 1 MiB of 'x', then old[0, 2 MiB), 6 MiB in all; flipping
  // every 4093rd byte makes some diff bytes non-zero.
  std::string wanted = old.substr(1 << 20, 3 << 20) + std::string(1 << 20, 'x') + old.substr(0, 2 << 20);
  for (std::size_t i = 0; i < wanted.size(); i += 4093) wanted[i] = static_cast<char>(wanted[i] ^ 0x5A);

  std::string diff = difference(old.substr(1 << 20, 3 << 20), wanted.substr(0, 3 << 20)) +
                     difference(old.substr(0, 2 << 20), wanted.substr(4 << 20));
  // Seek to 1 MiB, add 3 MiB (ending at 4 MiB), copy the 1 MiB of 'x' from extra, seek back 4 MiB
  // to 0, then add 2 MiB.
  BytesStream c(patchItem(old.size(), wanted.size()) +
                records({{0, 0, 1 << 20}, {3u << 20, 1u << 20, -(4 << 20)}, {2u << 20, 0, 0}})),
      d(diff), e(wanted.substr(3 << 20, 1 << 20));
  BytesOld oldFile(old);
  patch::Reader reader(c, d, e);
  patch::Item item;
  bool end = false;
  ASSERT_FALSE(reader.next(item, end));
  std::string out;
  std::size_t largest = 0;
  const Error error = reader.write(oldFile, [&](std::string_view block) {
    largest = std::max(largest, block.size());
    out.append(block);
    return Error();
  });
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(out.size(), wanted.size());
  EXPECT_TRUE(out == wanted) << "first difference at " << std::mismatch(out.begin(), out.end(), wanted.begin()).first - out.begin();
  // No block handed to the sink exceeds 64 KiB, however large the file.
  EXPECT_LE(largest, 64u * 1024);
  ASSERT_FALSE(reader.next(item, end));
  EXPECT_TRUE(end);
}

}  // namespace
