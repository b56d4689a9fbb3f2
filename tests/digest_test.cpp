#include "digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "helpers.hpp"

namespace {

// RFC 1321's test suite.
TEST(ArchiveHasher, GivesTheMd5TextOfTheWholeContentHoweverItIsFed) {
  const struct {
    std::string input;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      ArchiveHasher hasher(false);
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        hasher.update(c.input.data() + at, std::min(piece, c.input.size() - at));
      }
      const ArchiveDigests digests = hasher.finish();
      EXPECT_EQ(digests.md5, c.md5) << c.input << " in pieces of " << piece;
      EXPECT_FALSE(digests.sha256) << "no SHA-256 was asked for";
    }
  }
}

// SHA-256 rides along in the same pass when asked for (FIPS 180-2's examples).
TEST(ArchiveHasher, FeedsSha256BesideMd5WhenAsked) {
  const struct {
    std::string input;
    const char* md5;
    const char* sha256;
  } cases[] = {
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    ArchiveHasher hasher(true);
    for (char byte : c.input) hasher.update(&byte, 1);
    const ArchiveDigests digests = hasher.finish();
    EXPECT_EQ(digests.md5, c.md5) << c.input;
    ASSERT_TRUE(digests.sha256) << c.input;
    EXPECT_EQ(*digests.sha256, c.sha256) << c.input;
  }
}

// The hashing thread must see every byte once and in order, whatever the
// pieces: smaller than its blocks, straddling them, many blocks at once.
TEST(BackgroundHasher, GivesWhatTheHasherGivesOnTheCallersThread) {
  std::mt19937 random(7);
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  for (char& c : content) c = static_cast<char>(random());
  ArchiveHasher inline_(true);
  inline_.update(content.data(), content.size());
  const ArchiveDigests expected = inline_.finish();

  for (std::size_t piece : {std::size_t{1000}, std::size_t{16384}, std::size_t{524289}, content.size()}) {
    BackgroundHasher hasher(true);
    for (std::size_t at = 0; at < content.size(); at += piece) {
      hasher.update(content.data() + at, std::min(piece, content.size() - at));
    }
    const ArchiveDigests got = hasher.finish();
    EXPECT_EQ(got.md5, expected.md5) << "pieces of " << piece;
    EXPECT_EQ(got.sha256, expected.sha256) << "pieces of " << piece;
  }

  BackgroundHasher empty(false);
  EXPECT_EQ(empty.finish().md5, "d41d8cd98f00b204e9800998ecf8427e");
  // Dropped unfinished, as after a broken-off download: it only has to end.
  BackgroundHasher dropped(false);
  dropped.update(content.data(), content.size());
}

class DownloadedDigests : public ::testing::Test {
 protected:
  void SetUp() override {
    forgetDownloadedDigests();
    std::random_device random;
    path_ = (std::filesystem::temp_directory_path() /
             ("digest_test_" + std::to_string(random()) + ".zip"))
                .string();
  }
  void TearDown() override {
    forgetDownloadedDigests();
    std::filesystem::remove(path_);
  }
  void write(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string path_;
};

TEST_F(DownloadedDigests, CoverOnlyTheSamePathAtTheSameSize) {
  rememberDownloadedDigests("game.zip", 3, {"900150983cd24fb0d6963f7d28e17f72", std::nullopt});
  ASSERT_TRUE(downloadedDigests("game.zip", 3));
  EXPECT_EQ(downloadedDigests("game.zip", 3)->md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(downloadedDigests("game.zip", 4));
  EXPECT_FALSE(downloadedDigests("Game.zip", 3));
  EXPECT_FALSE(downloadedDigests("./game.zip", 3));

  rememberDownloadedDigests("update.zip", 5, {"x", std::nullopt});
  EXPECT_FALSE(downloadedDigests("game.zip", 3)) << "only the last download is kept";
  forgetDownloadedDigests();
  EXPECT_FALSE(downloadedDigests("update.zip", 5));
}

// The remembered digest stands for the file's content: a verification that
// takes it does not read the file. Here it deliberately describes other bytes
// of the same length, which only a verification that skips the read accepts.
TEST_F(DownloadedDigests, VerificationTakesThemInsteadOfReadingTheFile) {
  write("abc");
  const std::string ofXyz = "d16fb36f0911f878998c136191af705e";
  rememberDownloadedDigests(path_, 3, {ofXyz, std::nullopt});
  EXPECT_TRUE(verifyChecksum(path_, ofXyz));
  EXPECT_FALSE(verifyChecksum(path_, "900150983cd24fb0d6963f7d28e17f72"));
}

TEST_F(DownloadedDigests, VerificationReadsTheFileWhenTheyDoNotCoverIt) {
  write("abcd");  // one byte more than the download left
  rememberDownloadedDigests(path_, 3, {"900150983cd24fb0d6963f7d28e17f72", std::nullopt});
  EXPECT_FALSE(verifyChecksum(path_, "900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_TRUE(verifyChecksum(path_, "e2fc714c4727ee9395f324cd2e7f331f"));

  forgetDownloadedDigests();
  write("abc");
  EXPECT_TRUE(verifyChecksum(path_, "900150983cd24fb0d6963f7d28e17f72"));
}

// A verification that needs SHA-256 takes only remembered digests that have
// it; otherwise it reads the file and computes both.
TEST_F(DownloadedDigests, VerificationWithSha256TakesOnlyDigestsThatHaveIt) {
  write("abc");
  const std::string md5OfAbc = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string sha256OfXyz = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";
  rememberDownloadedDigests(path_, 3, {md5OfAbc, std::nullopt});
  EXPECT_TRUE(verifyChecksum(path_, md5OfAbc, sha256OfAbc));

  rememberDownloadedDigests(path_, 3, {md5OfAbc, sha256OfXyz});
  EXPECT_TRUE(verifyChecksum(path_, md5OfAbc, sha256OfXyz));
  EXPECT_FALSE(verifyChecksum(path_, md5OfAbc, sha256OfAbc));
}

TEST_F(DownloadedDigests, AMissingFileFailsAtTheOpenEvenWithDigestsForItsPath) {
  rememberDownloadedDigests(path_, 0, {"d41d8cd98f00b204e9800998ecf8427e", std::nullopt});
  EXPECT_FALSE(verifyChecksum(path_, "d41d8cd98f00b204e9800998ecf8427e"));
}

}  // namespace
