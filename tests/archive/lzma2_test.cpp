#include "archive/lzma2.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// 483 bytes ("a patch archive stream, " 20 times, then "end") packed as raw
// LZMA2 with a dictionary of 4 KiB.
const std::string kPacked(
    "\xe0\x01\xe2\x00\x24\x5d\x00\x30\x88\x0a\x06\x54\x74\xba\xb1\x68\x43\xa5\xe3\x11\x79\xbe"
    "\xcc\xfc\xfd\x28\x80\x27\xf4\xef\x3b\xec\xb2\xea\x64\x45\x89\x58\xae\xf4\x2d\x08\x00\x00",
    44);

std::string unpacked() {
  std::string out;
  for (int i = 0; i < 20; ++i) out += "a patch archive stream, ";
  return out + "end";
}

class Lzma2Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("lzma2_test_" + std::to_string(random()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // The file holds `before`, the stream and `after`; reads the stream's range
  // (cut to `length` when given) in small pieces.
  std::string readBack(const std::string& stream, std::string& error, std::uint32_t dictionary = 4096,
                       std::uint8_t filter = 0, std::int64_t length = -1) {
    const std::string before = "header", after = "trailer";
    std::ofstream(path_, std::ios::binary).write((before + stream + after).data(),
                                                 static_cast<std::streamsize>(before.size() + stream.size() + after.size()));
    platform::File file;
    const std::u8string name = path_.u8string();
    EXPECT_FALSE(platform::File::openRead(std::string(name.begin(), name.end()), file));
    lzma2::Reader reader;
    const std::uint64_t range = length < 0 ? stream.size() : static_cast<std::uint64_t>(length);
    std::string out;
    if (Error e = reader.open(file, before.size(), range, dictionary, filter, 1 << 20)) {
      error = e.message();
      return out;
    }
    char buffer[37];
    for (;;) {
      std::size_t got = 0;
      if (Error e = reader.read(buffer, sizeof buffer, got)) {
        error = e.message();
        return out;
      }
      if (got == 0) return out;
      out.append(buffer, got);
    }
  }

  std::filesystem::path path_;
};

TEST_F(Lzma2Reader, UnpacksAStreamFromItsRangeOfTheFile) {
  std::string error;
  EXPECT_EQ(readBack(kPacked, error), unpacked());
  EXPECT_EQ(error, "");
}

TEST_F(Lzma2Reader, RefusesWhatItCannotUnpackWhole) {
  std::string damaged = kPacked;
  damaged[0] = '\x05';  // no chunk of LZMA2 starts so
  struct Case {
    const char* what;
    std::string stream;
    std::uint32_t dictionary;
    std::uint8_t filter;
    std::int64_t length;
    const char* refusal;
  };
  const Case cases[] = {
      {"a dictionary over the ceiling", kPacked, (1 << 20) + 1, 0, -1, "dictionary of 1048577 bytes is outside"},
      {"a dictionary under liblzma's least", kPacked, 100, 0, -1, "dictionary of 100 bytes is outside"},
      {"an unknown filter", kPacked, 4096, 7, -1, "unknown filter 7"},
      {"a range that ends before the end mark", kPacked, 4096, 0, 30, "ends before its end mark"},
      {"bytes after the end mark", kPacked + "xx", 4096, 0, -1, "bytes after its end mark"},
      {"a damaged chunk", damaged, 4096, 0, -1, "a stream is damaged"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::string out = readBack(c.stream, error, c.dictionary, c.filter, c.length);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(out, unpacked()) << c.what;
  }
}

}  // namespace
