#include "archive/zip.hpp"
#include "support/zip_fixture.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zipfixture;

// Reads an entry to its checked end. The number of reads is capped so that a
// reader that never ends fails the test instead of hanging it.
Error readEntry(zip::Archive& archive, std::size_t index, std::string& out, std::size_t bufferSize = 65536) {
  out.clear();
  zip::EntryReader reader;
  if (Error e = archive.openEntry(index, reader)) return e;
  std::vector<char> buffer(bufferSize);
  const std::size_t cap = archive.entries()[index].uncompressedSize / bufferSize + 1000000;
  for (std::size_t i = 0; i < cap; ++i) {
    std::size_t got = 0;
    if (Error e = reader.read(buffer.data(), buffer.size(), got)) return e;
    if (got == 0) return {};
    out.append(buffer.data(), got);
  }
  return Error("reader never ended");
}

// The reader takes UTF-8 paths on every platform.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class ZipReader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("zip_test_" + std::to_string(random()) + "_" + std::to_string(random()));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Every fixture gets a fresh name: rewriting one file in place makes some
  // file systems flush it on close, which slows the loops below a lot.
  std::string write(const std::string& bytes) {
    const std::filesystem::path path = fixturePath(++files_);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return utf8(path);
  }

  // Keeps the folder small in loops that write thousands of fixtures.
  void removeLast() { std::filesystem::remove(fixturePath(files_)); }

  std::filesystem::path fixturePath(int number) const {
    return dir_ / ("f" + std::to_string(number) + ".zip");
  }

  std::filesystem::path dir_;
  int files_ = 0;
};

// ---------------------------------------------------------------------------
// Reading back
// ---------------------------------------------------------------------------

TEST_F(ZipReader, ReadsStoredAndDeflatedEntriesWithAnyBufferSize) {
  const std::vector<Item> items = {
      {.name = "hello.txt", .data = "hello, world\n"},
      {.name = "noise.bin", .data = noise(700 * 1024, 1), .method = 8},
      {.name = "text.txt", .data = repeated(1500 * 1024), .method = 8},
      {.name = "stored-noise.bin", .data = noise(300 * 1024, 2)},
      {.name = "empty", .data = ""},
      {.name = "empty-deflated", .data = "", .method = 8},
      {.name = "dir/", .host = 0, .attributes = 0x10},
  };
  const std::string path = write(buildZip(items).bytes);
  zip::Archive archive;
  ASSERT_FALSE(zip::Archive::open(path, archive));
  ASSERT_EQ(archive.entries().size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const zip::Entry& entry = archive.entries()[i];
    EXPECT_EQ(entry.name, items[i].name);
    EXPECT_EQ(entry.uncompressedSize, items[i].data.size());
    EXPECT_EQ(entry.creatorHost, items[i].host);
    EXPECT_EQ(entry.externalAttributes, items[i].attributes);
    EXPECT_EQ(entry.method, items[i].method);
  }
  for (std::size_t bufferSize : {7u, 4096u, 65536u, 1u << 20}) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string data;
      ASSERT_FALSE(readEntry(archive, i, data, bufferSize)) << items[i].name << " buffer " << bufferSize;
      EXPECT_TRUE(data == items[i].data) << items[i].name << " buffer " << bufferSize;
    }
  }
}

TEST_F(ZipReader, ReadersTakeTurnsAndOutliveTheArchive) {
  const std::vector<Item> items = {
      {.name = "a", .data = noise(400 * 1024, 3), .method = 8},
      {.name = "b", .data = noise(200 * 1024, 4)},
  };
  zip::Archive archive;
  ASSERT_FALSE(zip::Archive::open(write(buildZip(items).bytes), archive));
  zip::EntryReader a, b;
  ASSERT_FALSE(archive.openEntry(0, a));
  ASSERT_FALSE(archive.openEntry(1, b));
  std::string gotA, gotB;
  std::vector<char> buffer(10000);
  bool doneA = false, doneB = false;
  for (int round = 0; !(doneA && doneB) && round < 1000; ++round) {
    if (round == 5) archive.close();
    for (auto [reader, out, done] : {std::tie(a, gotA, doneA), std::tie(b, gotB, doneB)}) {
      if (done) continue;
      std::size_t got = 0;
      ASSERT_FALSE(reader.read(buffer.data(), buffer.size(), got));
      out.append(buffer.data(), got);
      done = got == 0;
    }
  }
  EXPECT_TRUE(gotA == items[0].data);
  EXPECT_TRUE(gotB == items[1].data);
  zip::EntryReader c;
  EXPECT_EQ(archive.openEntry(0, c).message(), "zip: archive is closed");
}

TEST_F(ZipReader, Zip64SizesAndOffsetsComeFromTheExtraField) {
  struct Case {
    bool uncompressed, compressed, offset, endRecord;
  };
  const Case cases[] = {
      {true, false, false, false}, {false, true, false, false}, {false, false, true, false},
      {true, false, true, false},  {true, true, true, false},   {true, true, true, true},
      {false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.uncompressed << c.compressed << c.offset << c.endRecord);
    const std::vector<Item> items = {
        {.name = "first", .data = "abc"},
        {.name = "second",
         .data = repeated(5000),
         .method = 8,
         .zip64Uncompressed = c.uncompressed,
         .zip64Compressed = c.compressed,
         .zip64Offset = c.offset},
    };
    const Built built = buildZip(items, c.endRecord);
    zip::Archive archive;
    ASSERT_FALSE(zip::Archive::open(write(built.bytes), archive));
    ASSERT_EQ(archive.entries().size(), 2u);
    const zip::Entry& entry = archive.entries()[1];
    EXPECT_EQ(entry.uncompressedSize, 5000u);
    EXPECT_EQ(entry.compressedSize, deflateRaw(items[1].data).size());
    EXPECT_EQ(entry.localHeaderOffset, built.local[1]);
    std::string data;
    ASSERT_FALSE(readEntry(archive, 1, data));
    EXPECT_TRUE(data == items[1].data);
  }
}

TEST_F(ZipReader, ReportsNamesHostsAndAttributesAsRecorded) {
  const std::vector<Item> items = {
      {.name = "dos-dir", .host = 0, .attributes = 0x10},
      {.name = "unix-dir", .host = 3, .attributes = 040755u << 16},
      {.name = "link", .data = "target/file.txt", .host = 3, .attributes = 0120777u << 16},
      {.name = "/abs.txt", .data = "abs"},
      {.name = "../x", .data = "up"},
      {.name = "dup", .data = "first"},
      {.name = "dup", .data = "second", .method = 8},
      {.name = "caf\xc3\xa9/\xe2\x82\xac.txt", .data = "utf-8", .host = 10, .flags = 0x800},
      // Without the UTF-8 flag a name is code page 437.
      {.name = "caf\x82/na\x8bve.txt", .data = "cp437", .host = 0},
      {.name = "raw\xff\x01", .data = "bytes", .host = 19},
  };
  std::vector<std::string> names;
  for (const Item& item : items) names.push_back(item.name);
  names[names.size() - 2] = "caf\xc3\xa9/na\xc3\xafve.txt";
  names[names.size() - 1] = "raw\xc2\xa0\x01";
  zip::Archive archive;
  ASSERT_FALSE(zip::Archive::open(write(buildZip(items).bytes), archive));
  ASSERT_EQ(archive.entries().size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const zip::Entry& entry = archive.entries()[i];
    EXPECT_EQ(entry.name, names[i]);
    EXPECT_EQ(entry.creatorHost, items[i].host);
    EXPECT_EQ(entry.externalAttributes, items[i].attributes);
    std::string data;
    ASSERT_FALSE(readEntry(archive, i, data)) << i;
    EXPECT_EQ(data, items[i].data);
  }
}

// 65535 is the ZIP64 marker in the count field, yet also a plain count.
TEST_F(ZipReader, ExactlyAsManyEntriesAsTheMarkerCountNeedNoZip64) {
  const std::vector<Item> items(0xFFFF, Item{.name = "e", .data = "x"});
  zip::Archive archive;
  ASSERT_FALSE(zip::Archive::open(write(buildZip(items).bytes), archive));
  EXPECT_EQ(archive.entries().size(), 0xFFFFu);
  std::string data;
  ASSERT_FALSE(readEntry(archive, 0xFFFE, data));
  EXPECT_EQ(data, "x");
}

TEST_F(ZipReader, AnArchiveWithoutEntriesIsValid) {
  for (const auto& [zip64, comment] : {std::pair{false, ""}, {false, "just a comment"}, {true, ""}}) {
    zip::Archive archive;
    EXPECT_FALSE(zip::Archive::open(write(buildZip({}, zip64, comment).bytes), archive));
    EXPECT_TRUE(archive.entries().empty());
  }
}

// ---------------------------------------------------------------------------
// Entries that cannot be opened
// ---------------------------------------------------------------------------

TEST_F(ZipReader, OpenEntryRefusesUnsupportedMethodsEncryptionAndBadNames) {
  const std::vector<Item> items = {
      {.name = "ok", .data = "fine"},
      {.name = "bzip2", .data = "BZh", .method = 12},
      {.name = "lzma", .data = "xx", .method = 14},
      {.name = "shrunk", .data = "xx", .method = 1},
      {.name = "secret", .data = "xx", .flags = 1},
      {.name = "caf\x82", .data = "xx", .flags = 0x800},
  };
  const std::string expected[] = {
      "",
      "zip: unsupported compression method 12: bzip2",
      "zip: unsupported compression method 14: lzma",
      "zip: unsupported compression method 1: shrunk",
      "zip: encrypted entries are not supported: secret",
      "zip: name is not valid UTF-8: caf\x82",
  };
  zip::Archive archive;
  ASSERT_FALSE(zip::Archive::open(write(buildZip(items).bytes), archive));
  for (std::size_t i = 0; i < items.size(); ++i) {
    zip::EntryReader reader;
    EXPECT_EQ(archive.openEntry(i, reader).message(), expected[i]);
  }
  zip::EntryReader reader;
  EXPECT_EQ(archive.openEntry(items.size(), reader).message(), "zip: no entry 6");
}

TEST_F(ZipReader, OpenEntryChecksTheLocalHeader) {
  struct Case {
    const char* what;
    std::function<void(Built&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"signature", [](Built& b) { b.bytes[b.local[1]] = 'X'; }, "zip: invalid local header: b"},
      // The local name length pushes the data past the central directory.
      {"name length", [](Built& b) { put16(b.bytes, b.local[1] + 26, 0xFFFF); },
       "zip: entry data lies outside the archive: b"},
      {"extra length", [](Built& b) { put16(b.bytes, b.local[1] + 28, 60); },
       "zip: entry data lies outside the archive: b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = buildZip({{.name = "a", .data = "aaaa"}, {.name = "b", .data = repeated(100), .method = 8}});
    c.damage(built);
    zip::Archive archive;
    ASSERT_FALSE(zip::Archive::open(write(built.bytes), archive));
    zip::EntryReader reader;
    EXPECT_FALSE(archive.openEntry(0, reader));
    EXPECT_EQ(archive.openEntry(1, reader).message(), c.message);
  }
}

// ---------------------------------------------------------------------------
// Data that fails its checks
// ---------------------------------------------------------------------------

// Reads with the given buffer size and returns the failure; expects that no
// read reported the clean end before it.
std::string failureOf(zip::Archive& archive, std::size_t index, std::size_t bufferSize) {
  zip::EntryReader reader;
  if (Error e = archive.openEntry(index, reader)) return "open: " + e.message();
  std::vector<char> buffer(bufferSize);
  for (int i = 0; i < 10000000; ++i) {
    std::size_t got = 0;
    if (Error e = reader.read(buffer.data(), buffer.size(), got)) {
      // A failure stays.
      std::size_t again = 1;
      Error second = reader.read(buffer.data(), buffer.size(), again);
      EXPECT_EQ(second.message(), e.message());
      EXPECT_EQ(again, 0u);
      return e.message();
    }
    if (got == 0) return "ended cleanly";
  }
  return "never ended";
}

TEST_F(ZipReader, DataThatFailsItsRecordedChecksIsAReadFailure) {
  struct Case {
    const char* what;
    std::uint16_t method;
    std::function<void(Built&)> damage;
    const char* message;
  };
  const auto patchCentral32 = [](std::size_t field, std::uint32_t value) {
    return [=](Built& b) { put32(b.bytes, b.central[0] + field, value); };
  };
  const auto addCentral32 = [](std::size_t field, std::int64_t delta) {
    return [=](Built& b) {
      put32(b.bytes, b.central[0] + field, static_cast<std::uint32_t>(get32(b.bytes, b.central[0] + field) + delta));
    };
  };
  const std::size_t kCrc = 16, kCompressed = 20, kUncompressed = 24;
  const Case cases[] = {
      {"stored crc", 0, addCentral32(kCrc, 1), "zip: checksum error: e"},
      {"deflated crc", 8, addCentral32(kCrc, 1), "zip: checksum error: e"},
      {"stored data byte", 0, [](Built& b) { b.bytes[b.data[0] + 100] ^= 1; }, "zip: checksum error: e"},
      {"stored longer than recorded", 0, addCentral32(kUncompressed, -1), "zip: size mismatch: e"},
      {"stored shorter than recorded", 0, addCentral32(kUncompressed, 1), "zip: size mismatch: e"},
      {"deflated longer than recorded", 8, addCentral32(kUncompressed, -1), "zip: size mismatch: e"},
      {"deflated shorter than recorded", 8, addCentral32(kUncompressed, 1), "zip: size mismatch: e"},
      {"deflated recorded as empty", 8, patchCentral32(kUncompressed, 0), "zip: size mismatch: e"},
      {"deflated recorded as huge", 8, patchCentral32(kUncompressed, 0xFFFFFFF0), "zip: size mismatch: e"},
      {"deflate stream cut short", 8, addCentral32(kCompressed, -1), "zip: compressed data ends early: e"},
      {"bytes after the deflate stream", 8, addCentral32(kCompressed, 1), "zip: compressed size mismatch: e"},
      {"deflated recorded as stored", 8, [](Built& b) { put16(b.bytes, b.central[0] + 10, 0); },
       "zip: size mismatch: e"},
      {"invalid deflate block", 8, [](Built& b) { b.bytes[b.data[0]] = '\xff'; }, "zip: invalid compressed data: e"},
  };
  for (const Case& c : cases) {
    for (std::size_t bufferSize : {1u, 4096u, 1u << 20}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", buffer " << bufferSize);
      // A second entry follows so that a longer recorded range stays inside.
      Built built = buildZip({{.name = "e", .data = repeated(3000), .method = c.method}, {.name = "next", .data = "x"}});
      c.damage(built);
      zip::Archive archive;
      ASSERT_FALSE(zip::Archive::open(write(built.bytes), archive));
      EXPECT_EQ(failureOf(archive, 0, bufferSize), c.message);
    }
  }
}

// Data that inflates far beyond its recorded size fails as soon as it passes
// it, not after everything has been inflated.
TEST_F(ZipReader, OutputNeverRunsPastTheRecordedSize) {
  Built built = buildZip({{.name = "bomb", .data = std::string(4 << 20, 'z'), .method = 8}});
  put32(built.bytes, built.central[0] + 24, 100);
  zip::Archive archive;
  ASSERT_FALSE(zip::Archive::open(write(built.bytes), archive));
  for (std::size_t bufferSize : {1u, 64u, 1u << 20}) {
    zip::EntryReader reader;
    ASSERT_FALSE(archive.openEntry(0, reader));
    std::vector<char> buffer(bufferSize);
    std::size_t delivered = 0;
    Error e;
    for (int i = 0; i < 1000 && !e; ++i) {
      std::size_t got = 0;
      e = reader.read(buffer.data(), buffer.size(), got);
      ASSERT_TRUE(e || got > 0) << "ended cleanly";
      delivered += got;
    }
    EXPECT_EQ(e.message(), "zip: size mismatch: bomb");
    EXPECT_LE(delivered, 100u);
  }
}

// ---------------------------------------------------------------------------
// Files that are not archives
// ---------------------------------------------------------------------------

TEST_F(ZipReader, OpenFailsForDamagedArchives) {
  struct Case {
    const char* what;
    std::function<void(Built&)> damage;
  };
  const auto end32 = [](std::size_t field, std::function<std::uint32_t(const Built&)> value) {
    return [=](Built& b) { put32(b.bytes, b.end + field, value(b)); };
  };
  const Case cases[] = {
      {"plain text", [](Built& b) { b.bytes = "this is not an archive, just some text that is long enough"; }},
      {"too short", [](Built& b) { b.bytes = "PK\x05\x06"; }},
      {"empty file", [](Built& b) { b.bytes.clear(); }},
      {"end record cut", [](Built& b) { b.bytes.pop_back(); }},
      {"comment longer than the file", [](Built& b) { put16(b.bytes, b.end + 20, 1); }},
      {"central directory truncated", end32(12, [](const Built& b) { return b.directorySize - 1; })},
      {"central directory runs into the end record",
       end32(12, [](const Built& b) { return b.directorySize + 1; })},
      {"central directory outside the file", end32(16, [](const Built& b) { return b.bytes.size() + 100; })},
      {"central directory offset off by one", end32(16, [](const Built& b) { return b.directory + 1; })},
      {"count too high", [](Built& b) { put16(b.bytes, b.end + 8, 3), put16(b.bytes, b.end + 10, 3); }},
      {"count too low", [](Built& b) { put16(b.bytes, b.end + 8, 1), put16(b.bytes, b.end + 10, 1); }},
      {"count far too high", [](Built& b) { put16(b.bytes, b.end + 8, 60000), put16(b.bytes, b.end + 10, 60000); }},
      {"central signature", [](Built& b) { b.bytes[b.central[1]] = 'X'; }},
      {"local header offset outside the file",
       [](Built& b) { put32(b.bytes, b.central[1] + 42, static_cast<std::uint32_t>(b.bytes.size() + 10)); }},
      {"local header offset inside the central directory",
       [](Built& b) { put32(b.bytes, b.central[1] + 42, static_cast<std::uint32_t>(b.directory)); }},
      {"compressed size runs past the file", [](Built& b) { put32(b.bytes, b.central[1] + 20, 0x7FFFFFFF); }},
      {"zip64 marker without zip64 extra", [](Built& b) { put32(b.bytes, b.central[1] + 24, 0xFFFFFFFF); }},
      {"central name runs past the directory", [](Built& b) { put16(b.bytes, b.central[1] + 28, 200); }},
      {"second disk", [](Built& b) { put16(b.bytes, b.end + 4, 1); }},
      {"zip64 end markers without zip64 records",
       [](Built& b) { put32(b.bytes, b.end + 12, 0xFFFFFFFF), put32(b.bytes, b.end + 16, 0xFFFFFFFF); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = buildZip({{.name = "a", .data = "aaaa"}, {.name = "b", .data = repeated(100), .method = 8}});
    c.damage(built);
    const std::string path = write(built.bytes);
    zip::Archive archive;
    EXPECT_EQ(zip::Archive::open(path, archive).message(), "zip: not a valid zip file: " + path);
    EXPECT_TRUE(archive.entries().empty());
    zip::EntryReader reader;
    EXPECT_TRUE(archive.openEntry(0, reader));
  }
}

TEST_F(ZipReader, OpenFailsForDamagedZip64Records) {
  struct Case {
    const char* what;
    std::function<void(Built&)> damage;
  };
  const Case cases[] = {
      {"locator points outside", [](Built& b) { put64(b.bytes, b.end - 20 + 8, b.bytes.size() + 5); }},
      {"locator points at itself", [](Built& b) { put64(b.bytes, b.end - 20 + 8, b.end - 20); }},
      {"record signature", [](Built& b) { b.bytes[b.zip64End] = 'X'; }},
      {"record size too large", [](Built& b) { put64(b.bytes, b.zip64End + 4, 1000); }},
      {"record size too small", [](Built& b) { put64(b.bytes, b.zip64End + 4, 10); }},
      {"central directory outside",
       [](Built& b) { put64(b.bytes, b.zip64End + 48, 0xFFFFFFFFFFFFFF00ull); }},
      {"central directory size overflows",
       [](Built& b) { put64(b.bytes, b.zip64End + 40, 0xFFFFFFFFFFFFFFF0ull); }},
      {"count far too high", [](Built& b) { put64(b.bytes, b.zip64End + 32, 1ull << 60); }},
      {"count too low", [](Built& b) { put64(b.bytes, b.zip64End + 32, 1); }},
      {"offset marker, zip64 field missing", [](Built& b) {
         // The entry claims its offset lives in a ZIP64 field it does not have.
         put32(b.bytes, b.central[0] + 42, 0xFFFFFFFF);
       }},
      {"zip64 field too short", [](Built& b) { put16(b.bytes, b.central[1] + 46 + 1 + 4 + 5 + 2, 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = buildZip({{.name = "a", .data = "aaaa"},
                            {.name = "b", .data = "bbbb", .zip64Uncompressed = true, .zip64Compressed = true}},
                           true);
    c.damage(built);
    const std::string path = write(built.bytes);
    zip::Archive archive;
    EXPECT_EQ(zip::Archive::open(path, archive).message(), "zip: not a valid zip file: " + path);
  }
}

// ---------------------------------------------------------------------------
// Bytes around the archive
// ---------------------------------------------------------------------------

// A stub before the archive whose offsets do not count it, and bytes after
// it, as self-extractors and upload tools leave them.
TEST_F(ZipReader, FindsTheArchiveAmongBytesAroundIt) {
  const std::string fakeEnd = std::string("PK\x05\x06") + std::string(18, '\0');
  struct Case {
    const char* what;
    bool zip64;
    std::string comment, before, after;
    bool opens;
  };
  const Case cases[] = {
      {"a newline after", false, "", "", "\n", true},
      {"a newline after a comment", false, "comment", "", "\r\n", true},
      {"64 KiB less one byte after", false, "", "", std::string(0xFFFF, '\0'), true},
      {"64 KiB after", false, "", "", std::string(0x10000, '\0'), false},
      {"an inconsistent end record after", false, "", "", "PK\x05\x06" + std::string(18, '\xff') + "\n", true},
      {"an end record inside the comment", false, fakeEnd + " and more", "", "", true},
      {"a stub before", false, "", std::string(1000, 'M'), "", true},
      {"a stub before and a newline after", false, "c", std::string(777, 'M'), "\n", true},
      {"a stub before a zip64 archive", true, "", std::string(1000, 'M'), "", true},
      {"a stub before a zip64 archive, bytes after", true, "", std::string(300, 'M'), "xyz", true},
  };
  const std::vector<Item> items = {{.name = "a", .data = "aaaa"},
                                   {.name = "b", .data = repeated(3000), .method = 8, .zip64Offset = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(c.before + buildZip(items, c.zip64, c.comment).bytes + c.after);
    zip::Archive archive;
    const Error opening = zip::Archive::open(path, archive);
    if (!c.opens) {
      EXPECT_EQ(opening.message(), "zip: not a valid zip file: " + path);
      continue;
    }
    ASSERT_FALSE(opening) << opening.message();
    ASSERT_EQ(archive.entries().size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string data;
      ASSERT_FALSE(readEntry(archive, i, data)) << i;
      EXPECT_TRUE(data == items[i].data) << i;
    }
  }
}

// Behind a stub every offset must be short by the same amount.
TEST_F(ZipReader, AStubDoesNotExcuseOffsetsThatDisagree) {
  const std::string stub(500, 'M');
  const std::vector<Item> items = {
      {.name = "a", .data = "aaaa"}, {.name = "b", .data = "bbbb"}, {.name = "c", .data = noise(3000, 5)}};

  // One entry's offset counts the stub, the others' do not: it points into
  // the data of the entry after it.
  Built built = buildZip(items);
  put32(built.bytes, built.central[1] + 42, static_cast<std::uint32_t>(built.local[1] + stub.size()));
  zip::Archive archive;
  ASSERT_FALSE(zip::Archive::open(write(stub + built.bytes), archive));
  for (std::size_t i : {0u, 2u}) {
    std::string data;
    EXPECT_FALSE(readEntry(archive, i, data));
    EXPECT_TRUE(data == items[i].data);
  }
  zip::EntryReader reader;
  EXPECT_EQ(archive.openEntry(1, reader).message(), "zip: invalid local header: b");

  // The ZIP64 locator counts the stub, the ZIP64 record's directory offset does not.
  built = buildZip(items, true);
  put64(built.bytes, built.end - 20 + 8, built.zip64End + stub.size());
  const std::string path = write(stub + built.bytes);
  EXPECT_EQ(zip::Archive::open(path, archive).message(), "zip: not a valid zip file: " + path);
}

TEST_F(ZipReader, OpenPassesOnTheFileSystemError) {
  const std::string path = utf8(dir_ / "missing.zip");
  zip::Archive archive;
  const Error e = zip::Archive::open(path, archive);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("open " + path + ": ", 0), 0u) << e.message();
}

// ---------------------------------------------------------------------------
// Damage anywhere
// ---------------------------------------------------------------------------

std::vector<Item> smallArchive() {
  return {
      {.name = "dir/", .host = 0, .attributes = 0x10},
      {.name = "dir/stored.txt", .data = "stored content\n"},
      {.name = "dir/deflated.txt", .data = repeated(700), .method = 8},
      {.name = "big", .data = "zip64 sized", .zip64Uncompressed = true, .zip64Offset = true},
  };
}

TEST_F(ZipReader, EveryTruncationIsRejected) {
  const std::string whole = buildZip(smallArchive(), true, "comment").bytes;
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const std::string path = write(whole.substr(0, length));
    zip::Archive archive;
    EXPECT_TRUE(zip::Archive::open(path, archive)) << length;
    removeLast();
  }
}

// Whatever single byte is damaged, the reader never crashes, and an entry it
// reads to a clean end holds exactly the original data.
TEST_F(ZipReader, DamagedBytesNeverYieldWrongData) {
  const std::vector<Item> items = smallArchive();
  const std::string whole = buildZip(items, true).bytes;
  int opened = 0, cleanReads = 0, failedReads = 0;
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = whole;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      const std::string path = write(damaged);
      zip::Archive archive;
      const Error opening = zip::Archive::open(path, archive);
      removeLast();
      if (opening) continue;
      ++opened;
      ASSERT_EQ(archive.entries().size(), items.size()) << at;
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::string data;
        if (readEntry(archive, i, data, 64)) {
          ++failedReads;
          continue;
        }
        ++cleanReads;
        EXPECT_TRUE(data == items[i].data) << "byte " << at << " entry " << i;
      }
    }
  }
  // The damage must have reached both outcomes for the property to mean much.
  EXPECT_GT(opened, 0);
  EXPECT_GT(cleanReads, 0);
  EXPECT_GT(failedReads, 0);
}

}  // namespace

// The extraction opens and reads entries on several threads at once; each
// reader must still get its own entry's bytes. (Readers that trample on each
// other's file position fail this often, not always.)
TEST_F(ZipReader, EntriesReadOnSeveralThreadsAtOnceKeepTheirOwnBytes) {
  std::vector<Item> items;
  for (int i = 0; i < 8; ++i) {
    std::string name = "e";  // appended, not "e" + ...: GCC 12 warns wrongly of an overlap there
    name += std::to_string(i);
    items.push_back({.name = name, .data = noise(1 << 20, 10 + i),
                     .method = static_cast<std::uint16_t>(i % 2 == 0 ? 8 : 0)});
  }
  const std::string path = write(buildZip(items).bytes);
  zip::Archive archive;
  ASSERT_FALSE(zip::Archive::open(path, archive));
  std::vector<std::string> got(items.size());
  std::vector<Error> errors(items.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < items.size(); i += 4) errors[i] = readEntry(archive, i, got[i], 4096);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_FALSE(errors[i]) << items[i].name << ": " << errors[i].message();
    EXPECT_TRUE(got[i] == items[i].data) << items[i].name;
  }
}

// ---------------------------------------------------------------------------
// An archive on a server: its directory from its last bytes, its entries from
// their bytes as they arrive
// ---------------------------------------------------------------------------

namespace {

std::vector<zipfixture::Item> serverItems() {
  std::vector<zipfixture::Item> items = {
      {.name = "bin/client.exe", .data = zipfixture::noise(90 * 1024, 7), .method = 8},
      {.name = "data/text.txt", .data = zipfixture::repeated(400 * 1024), .method = 8},
      {.name = "data/stored.bin", .data = zipfixture::noise(5000, 8)},
      {.name = "data/empty", .data = ""},
      {.name = "data/empty-deflated", .data = "", .method = 8},
  };
  // Enough long names that the directory outgrows the last 64 KiB.
  for (int i = 0; i < 700; ++i) {
    items.push_back({.name = "data/many/" + std::string(100, 'n') + std::to_string(i), .data = "x"});
  }
  return items;
}

}  // namespace

TEST(ZipTail, ReadsTheDirectoryFromTheLastBytesOrSaysWhereItStarts) {
  for (const bool zip64 : {false, true}) {
    const zipfixture::Built built = zipfixture::buildZip(serverItems(), zip64, "a comment");
    const std::uint64_t size = built.bytes.size();
    ASSERT_GT(built.directorySize, 70'000u);

    // The last 64 KiB and a little: the directory starts before them.
    const std::uint64_t tailStart = size - (22 + 0xFFFF + 76);
    zip::TailDirectory directory;
    std::uint64_t needFrom = 0;
    EXPECT_TRUE(zip::readTailDirectory("a.zip", built.bytes.substr(tailStart), tailStart, size, directory, needFrom));
    EXPECT_EQ(needFrom, built.directory) << "zip64 " << zip64;
    EXPECT_TRUE(directory.entries.empty());

    // From the directory's start on, the whole of it is at hand.
    EXPECT_FALSE(zip::readTailDirectory("a.zip", built.bytes.substr(needFrom), needFrom, size, directory, needFrom));
    EXPECT_EQ(needFrom, size);
    ASSERT_EQ(directory.entries.size(), serverItems().size());
    EXPECT_EQ(directory.dataLimit, built.directory);
    EXPECT_EQ(directory.entries[2].name, "data/stored.bin");
    EXPECT_EQ(directory.entries[2].localHeaderOffset, built.local[2]);
  }
  // Bytes that are no archive, and a tail whose length does not match.
  zip::TailDirectory directory;
  std::uint64_t needFrom = 0;
  EXPECT_TRUE(zip::readTailDirectory("a.zip", std::string(5000, 'z'), 0, 5000, directory, needFrom));
  EXPECT_EQ(needFrom, 5000u);
  EXPECT_TRUE(zip::readTailDirectory("a.zip", std::string(10, 'z'), 0, 5000, directory, needFrom));
}

TEST(ZipEntryStream, DecodesWhatArrivesInBlocksOfAnySize) {
  const std::vector<zipfixture::Item> items = serverItems();
  const zipfixture::Built built = zipfixture::buildZip(items);
  zip::TailDirectory directory;
  std::uint64_t needFrom = 0;
  ASSERT_FALSE(zip::readTailDirectory("a.zip", built.bytes, 0, built.bytes.size(), directory, needFrom));
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    for (std::size_t i = 0; i < 5; ++i) {
      // From the local header to the next one, as a ranged answer brings it.
      const std::size_t end = i + 1 < built.local.size() ? built.local[i + 1] : built.directory;
      const std::string bytes = built.bytes.substr(built.local[i], end - built.local[i]);
      zip::EntryStream stream(directory.entries[i]);
      std::string out;
      for (std::size_t at = 0; at < bytes.size(); at += block) {
        ASSERT_FALSE(stream.feed(std::string_view(bytes).substr(at, block), [&](std::string_view data) {
          out.append(data);
          return Error();
        })) << items[i].name << " block " << block;
      }
      EXPECT_TRUE(stream.done()) << items[i].name;
      EXPECT_EQ(out, items[i].data) << items[i].name << " block " << block;
    }
  }
}

TEST(ZipEntryStream, RefusesDamageAndStopsAtTheSinksFailure) {
  const std::vector<zipfixture::Item> items = serverItems();
  const zipfixture::Built built = zipfixture::buildZip(items);
  zip::TailDirectory directory;
  std::uint64_t needFrom = 0;
  ASSERT_FALSE(zip::readTailDirectory("a.zip", built.bytes, 0, built.bytes.size(), directory, needFrom));
  const auto entryBytes = [&](std::size_t i) {
    return built.bytes.substr(built.local[i], built.local[i + 1] - built.local[i]);
  };
  const auto ignore = [](std::string_view) { return Error(); };
  struct Case {
    std::size_t entry;
    std::function<void(std::string&)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {2, [](std::string& b) { b[b.size() - 10] ^= 1; }, "checksum error"},
      {1, [](std::string& b) { b[b.size() / 2] ^= 0x55; }, ""},  // inflate or CRC-32, either fails
      {0, [](std::string& b) { b[0] = 'X'; }, "invalid local header"},
      {0, [](std::string& b) { b.resize(b.size() / 2); }, ""},  // ends early: never done
  };
  for (const Case& c : cases) {
    std::string bytes = entryBytes(c.entry);
    c.damage(bytes);
    zip::EntryStream stream(directory.entries[c.entry]);
    const Error error = stream.feed(bytes, ignore);
    EXPECT_FALSE(stream.done()) << c.message;
    if (*c.message) {
      ASSERT_TRUE(error);
      EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    }
  }
  zip::EntryStream stream(directory.entries[1]);
  const Error error = stream.feed(entryBytes(1), [](std::string_view) { return Error("disk full"); });
  EXPECT_EQ(error.message(), "disk full");
  EXPECT_EQ(stream.feed("more", ignore).message(), "disk full");  // final
}
