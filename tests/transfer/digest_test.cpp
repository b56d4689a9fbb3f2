#include "transfer/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "transfer/verify.hpp"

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

std::string temporaryPath(const std::string& stem) {
  std::random_device random;
  return (std::filesystem::temp_directory_path() / (stem + std::to_string(random()) + ".zip")).string();
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

ArchiveDigests digestsOf(const std::string& content) {
  ArchiveHasher hasher(true);
  hasher.update(content.data(), content.size());
  return hasher.finish();
}

// A download's file: bytes already there, then the body written piece by
// piece while the hasher follows.
class GrowingFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = temporaryPath("growing_"); }
  void TearDown() override {
    file_.close();
    std::filesystem::remove(path_);
  }
  // Opens the file as the download does, with `existing` already in it.
  void open(const std::string& existing) {
    {
      platform::File seed;
      ASSERT_TRUE(platform::File::openReadWrite(path_, true, 0666, seed).ok());
      ASSERT_TRUE(seed.write(existing.data(), existing.size()).ok());
    }
    ASSERT_TRUE(platform::File::openReadWrite(path_, false, 0666, file_).ok());
    ASSERT_TRUE(file_.seek(static_cast<std::int64_t>(existing.size())).ok());
  }
  // Appends `body` in pieces, telling the hasher after each one.
  void append(GrowingFileHasher& hasher, const std::string& body, std::size_t piece, std::int64_t start) {
    for (std::size_t at = 0; at < body.size(); at += piece) {
      const std::size_t n = std::min(piece, body.size() - at);
      ASSERT_TRUE(file_.write(body.data() + at, n).ok());
      hasher.grew(start + static_cast<std::int64_t>(at + n));
    }
  }
  std::string path_;
  platform::File file_;
};

// Every byte once and in order, whatever the pieces: the existing part, then
// body pieces smaller than a read, straddling reads, or all at once.
TEST_F(GrowingFile, HashesTheExistingBytesThenTheBodyAsWritten) {
  const std::string existing = randomBytes(700 * 1024 + 3, 1);
  const std::string body = randomBytes(2 * 1024 * 1024 + 12345, 2);
  const ArchiveDigests expected = digestsOf(existing + body);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{16384}, std::size_t{262145}, body.size()}) {
    open(existing);
    GrowingFileHasher hasher(path_, static_cast<std::int64_t>(existing.size()), true);
    append(hasher, body, piece, static_cast<std::int64_t>(existing.size()));
    const std::optional<ArchiveDigests> got = hasher.finish(static_cast<std::int64_t>(existing.size() + body.size()));
    ASSERT_TRUE(got) << "pieces of " << piece;
    EXPECT_EQ(got->md5, expected.md5) << "pieces of " << piece;
    EXPECT_EQ(got->sha256, expected.sha256) << "pieces of " << piece;
    file_.close();
  }

  open("");
  GrowingFileHasher empty(path_, 0, false);
  const std::optional<ArchiveDigests> none = empty.finish(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->md5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(none->sha256) << "no SHA-256 was asked for";
}

// A server that sends the whole file over a partial one: the file is cut and
// written anew, and only the new content counts, however far the hashing of
// the old bytes had got.
TEST_F(GrowingFile, ARestartCountsOnlyWhatIsWrittenAfterIt) {
  const std::string stale = randomBytes(3 * 1024 * 1024, 3);
  const std::string fresh = randomBytes(1024 * 1024 + 7, 4);
  for (std::size_t head : {std::size_t{0}, std::size_t{300 * 1024}, stale.size()}) {
    open(stale.substr(0, head));
    GrowingFileHasher hasher(path_, static_cast<std::int64_t>(head), false);
    // The old bytes are hashed before the cut, as on a slow connection.
    while (hasher.hashed() < static_cast<std::int64_t>(head)) std::this_thread::yield();
    hasher.restart();
    ASSERT_TRUE(file_.truncate(0).ok());
    ASSERT_TRUE(file_.seek(0).ok());
    append(hasher, fresh, 16384, 0);
    const std::optional<ArchiveDigests> got = hasher.finish(static_cast<std::int64_t>(fresh.size()));
    ASSERT_TRUE(got) << "after " << head << " stale bytes";
    EXPECT_EQ(got->md5, digestsOf(fresh).md5) << "after " << head << " stale bytes";
    file_.close();
  }
}

// No digest rather than a wrong one: the verification then reads the file and
// reports what it finds.
TEST_F(GrowingFile, GivesNothingForBytesTheFileDoesNotHold) {
  open("abc");
  GrowingFileHasher longer(path_, 3, false);
  EXPECT_FALSE(longer.finish(4)) << "a file shorter than what was written to it";

  GrowingFileHasher missing(path_ + ".missing", 3, false);
  EXPECT_FALSE(missing.finish(3));

  // Dropped unfinished, as after a broken-off download: it only has to end.
  GrowingFileHasher dropped(path_, 3, false);
  dropped.grew(3);
}

class DownloadedDigests : public ::testing::Test {
 protected:
  void SetUp() override {
    forgetDownloadedDigests();
    path_ = temporaryPath("digest_test_");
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
