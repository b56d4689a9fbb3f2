#pragma once

// A small ZIP writer for the tests' fixtures: stored and deflated entries,
// ZIP64 fields, and where it put each part, so that a test can damage exactly
// one field.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zipfixture {

// ---------------------------------------------------------------------------
// A small archive writer for the fixtures
// ---------------------------------------------------------------------------

inline void put16(std::string& s, std::size_t at, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put64(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void add16(std::string& s, std::uint16_t v) { s.append(2, '\0'), put16(s, s.size() - 2, v); }
inline void add32(std::string& s, std::uint32_t v) { s.append(4, '\0'), put32(s, s.size() - 4, v); }
inline void add64(std::string& s, std::uint64_t v) { s.append(8, '\0'), put64(s, s.size() - 8, v); }
inline std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline std::string deflateRaw(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::uint32_t crcOf(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct Item {
  std::string name{};
  std::string data{};        // the uncompressed content
  std::uint16_t method = 0;  // 8 deflates the data; any other number stores it as is
  std::uint8_t host = 3;
  std::uint32_t attributes = 0;
  std::uint16_t flags = 0;
  // Which fixed-header fields carry the marker and move to the ZIP64 extra.
  bool zip64Uncompressed = false;
  bool zip64Compressed = false;
  bool zip64Offset = false;
};

// Where the writer put things, so a test can damage exactly one field.
struct Built {
  std::string bytes;
  std::vector<std::size_t> local;    // local header offsets
  std::vector<std::size_t> data;     // data offsets
  std::vector<std::size_t> central;  // central header offsets
  std::size_t directory = 0;         // central directory offset
  std::size_t directorySize = 0;
  std::size_t end = 0;               // end of central directory record
  std::size_t zip64End = 0;          // ZIP64 end record, when written
};

inline Built buildZip(const std::vector<Item>& items, bool zip64End = false, const std::string& comment = "") {
  Built b;
  std::string& z = b.bytes;
  std::vector<std::string> stored;
  for (const Item& item : items) {
    stored.push_back(item.method == 8 ? deflateRaw(item.data) : item.data);
    const std::string& payload = stored.back();
    b.local.push_back(z.size());
    add32(z, 0x04034b50);
    add16(z, 20);
    add16(z, item.flags);
    add16(z, item.method);
    add32(z, 0);  // time and date
    add32(z, crcOf(item.data));
    add32(z, static_cast<std::uint32_t>(payload.size()));
    add32(z, static_cast<std::uint32_t>(item.data.size()));
    add16(z, static_cast<std::uint16_t>(item.name.size()));
    add16(z, 0);
    z += item.name;
    b.data.push_back(z.size());
    z += payload;
  }
  b.directory = z.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    std::string extra;
    if (item.zip64Uncompressed || item.zip64Compressed || item.zip64Offset) {
      // An unrelated block first, which the reader must step over.
      add16(extra, 0x5455);
      add16(extra, 5);
      extra.append(5, 'T');
      std::string fields;
      if (item.zip64Uncompressed) add64(fields, item.data.size());
      if (item.zip64Compressed) add64(fields, stored[i].size());
      if (item.zip64Offset) add64(fields, b.local[i]);
      add16(extra, 0x0001);
      add16(extra, static_cast<std::uint16_t>(fields.size()));
      extra += fields;
    }
    b.central.push_back(z.size());
    add32(z, 0x02014b50);
    add16(z, static_cast<std::uint16_t>((item.host << 8) | 63));
    add16(z, 45);
    add16(z, item.flags);
    add16(z, item.method);
    add32(z, 0);
    add32(z, crcOf(item.data));
    add32(z, item.zip64Compressed ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored[i].size()));
    add32(z, item.zip64Uncompressed ? 0xFFFFFFFF : static_cast<std::uint32_t>(item.data.size()));
    add16(z, static_cast<std::uint16_t>(item.name.size()));
    add16(z, static_cast<std::uint16_t>(extra.size()));
    add16(z, 4);  // a comment, which the reader must skip
    add16(z, 0);
    add16(z, 0);
    add32(z, item.attributes);
    add32(z, item.zip64Offset ? 0xFFFFFFFF : static_cast<std::uint32_t>(b.local[i]));
    z += item.name;
    z += extra;
    z += "note";
  }
  b.directorySize = z.size() - b.directory;
  if (zip64End) {
    b.zip64End = z.size();
    add32(z, 0x06064b50);
    add64(z, 44);
    add16(z, 45);
    add16(z, 45);
    add32(z, 0);
    add32(z, 0);
    add64(z, items.size());
    add64(z, items.size());
    add64(z, b.directorySize);
    add64(z, b.directory);
    add32(z, 0x07064b50);
    add32(z, 0);
    add64(z, b.zip64End);
    add32(z, 1);
  }
  b.end = z.size();
  add32(z, 0x06054b50);
  add16(z, 0);
  add16(z, 0);
  add16(z, zip64End ? 0xFFFF : static_cast<std::uint16_t>(items.size()));
  add16(z, zip64End ? 0xFFFF : static_cast<std::uint16_t>(items.size()));
  add32(z, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(b.directorySize));
  add32(z, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(b.directory));
  add16(z, static_cast<std::uint16_t>(comment.size()));
  z += comment;
  return b;
}

// Data that deflate cannot shrink much, so the compressed form spans several
// input buffers.
inline std::string noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string repeated(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size() % 97) + "\n";
  s.resize(n);
  return s;
}

}  // namespace zipfixture
