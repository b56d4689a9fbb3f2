// The release snapshot: its reader as a table of documents, the rules of
// sequence and expiry, the match of a manifest's bytes, and the folder's
// record of the highest sequence number accepted.

#include "transfer/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/settings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// SHA-256 of "" and of "abc".
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each argument is spliced in as raw JSON text, so a time is passed with its own quotes and null
// or malformed text can go in as it stands; the defaults decode to sequence 7, a 0-byte
// latest.json and a 3-byte updates.json with the SHA-256 of "abc".
std::string document(const std::string& sequence = "7", const std::string& expires = "\"2027-01-31T12:00:00Z\"",
                     const std::string& latest = "{\"size\": 0, \"sha256\": \"" + kEmptySha + "\"}",
                     const std::string& updates = "{\"size\": 3, \"sha256\": \"" + kAbcSha + "\"}") {
  return "{\"sequence\": " + sequence + ", \"expires\": " + expires + ", \"manifests\": {\"latest.json\": " +
         latest + ", \"updates.json\": " + updates + "}}";
}

// Dereferences parseTime's result unchecked, so it is given only times that parse.
sys_seconds at(const char* text) { return *snapshot::parseTime(text); }

TEST(SnapshotReader, ReadsEveryKey) {
  snapshot::Snapshot read;
  ASSERT_FALSE(snapshot::decode(document(), read));
  EXPECT_EQ(read.sequence, 7u);
  ASSERT_TRUE(read.expires);
  EXPECT_EQ(snapshot::formatTime(*read.expires), "2027-01-31T12:00:00Z");
  EXPECT_EQ(read.latest.size, 0u);
  EXPECT_EQ(read.latest.sha256, kEmptySha);
  EXPECT_EQ(read.updates.size, 3u);
  EXPECT_EQ(read.updates.sha256, kAbcSha);

  // A null expiry never expires; unknown keys are ignored at every depth.
  ASSERT_FALSE(snapshot::decode(
      "{\"note\": [1, {}], \"sequence\": 18446744073709551615, \"expires\": null, \"manifests\": {\"x\": 1, "
      "\"latest.json\": {\"size\": 5, \"sha256\": \"" + kAbcSha + "\", \"more\": true}, "
      "\"updates.json\": {\"sha256\": \"" + kEmptySha + "\", \"size\": 0}}}",
      read));
  // 2^64 - 1, the largest unsigned 64-bit value, is read exactly; one more is refused in the next
  // test.
  EXPECT_EQ(read.sequence, 18446744073709551615u);
  EXPECT_FALSE(read.expires);
  // Record keys may come in any order: size is found after an extra key, and in updates.json
  // sha256 precedes size.
  EXPECT_EQ(read.latest.size, 5u);
}

// Each case names the part of the message that must appear, matched as a substring, so wording
// around it may vary.
TEST(SnapshotReader, RefusesEveryOtherForm) {
  const std::string goodRecord = "{\"size\": 0, \"sha256\": \"" + kEmptySha + "\"}";
  const struct {
    std::string document;
    std::string error;
  } cases[] = {
      {"", "the document is not JSON"},
      {document() + ",", "the document is not JSON"},
      {std::string("\xEF\xBB\xBF") + document(), "byte-order mark"},
      {std::string("[") + document() + "]", "the top level is not an object"},
      {"null", "the top level is not an object"},
      {std::string(snapshot::maxBytes + 1, ' '), "more than 65536"},
      {"{\"expires\": null, \"manifests\": {}}", "sequence is missing"},
      {document("0"), "sequence is 0"},
      {document("-3"), "sequence is not a whole number"},
      {document("7.0"), "sequence is not a whole number"},
      {document("\"7\""), "sequence is not a whole number"},
      {document("18446744073709551616"), "sequence is not a whole number"},
      {"{\"sequence\": 1, \"manifests\": {}}", "expires is missing"},
      {document("7", "20270131"), "expires is neither a time nor null"},
      {document("7", "\"2027-01-31 12:00:00Z\""), "expires is not a time"},
      {document("7", "\"2027-01-31T12:00:00+00:00\""), "expires is not a time"},
      {document("7", "\"2027-02-30T12:00:00Z\""), "expires is not a time"},
      {document("7", "\"2027-01-31T24:00:00Z\""), "expires is not a time"},
      {document("7", "\"2027-01-31T12:60:00Z\""), "expires is not a time"},
      {document("7", "\"2027-01-3aT12:00:00Z\""), "expires is not a time"},
      {document("7", "\"-027-01-31T12:00:00Z\""), "expires is not a time"},
      {"{\"sequence\": 1, \"expires\": null}", "manifests is missing"},
      {"{\"sequence\": 1, \"expires\": null, \"manifests\": []}", "manifests is not an object"},
      {"{\"sequence\": 1, \"expires\": null, \"manifests\": {\"updates.json\": " + goodRecord + "}}",
       "manifests/latest.json is missing"},
      {"{\"sequence\": 1, \"expires\": null, \"manifests\": {\"latest.json\": " + goodRecord + "}}",
       "manifests/updates.json is missing"},
      {document("7", "null", "\"x\""), "manifests/latest.json is not an object"},
      {document("7", "null", "{\"sha256\": \"" + kEmptySha + "\"}"), "manifests/latest.json/size is missing"},
      {document("7", "null", goodRecord, "{\"size\": -1, \"sha256\": \"" + kEmptySha + "\"}"),
       "manifests/updates.json/size is not a whole number"},
      {document("7", "null", goodRecord, "{\"size\": 1}"), "manifests/updates.json/sha256 is missing"},
      {document("7", "null", goodRecord, "{\"size\": 1, \"sha256\": \"" + std::string(63, 'a') + "\"}"),
       "manifests/updates.json/sha256 is not 64 lowercase"},
      {document("7", "null", goodRecord, "{\"size\": 1, \"sha256\": \"" + std::string(64, 'A') + "\"}"),
       "manifests/updates.json/sha256 is not 64 lowercase"},
      {document("7", "null", goodRecord, "{\"size\": 1, \"sha256\": 5}"),
       "manifests/updates.json/sha256 is not 64 lowercase"},
      // Bytes that are not UTF-8 make no JSON text.
      {document("7", "\"2027-01-31T12:00:00\xFF\""), "the document is not JSON"},
  };
  for (const auto& c : cases) {
    snapshot::Snapshot read;
    // Set to 99 first so the checks below show that a refused document resets the output, sequence
    // back to 0 and no expiry, rather than leaving it half filled.
    read.sequence = 99;
    const Error error = snapshot::decode(c.document, read);
    ASSERT_TRUE(error) << c.document;
    EXPECT_NE(error.message().find(c.error), std::string::npos) << c.document << ": " << error.message();
    EXPECT_EQ(read.sequence, 0u) << c.document;
    EXPECT_FALSE(read.expires) << c.document;
  }
}

// 2024-02-29 is a leap day and parses, while 2023-02-29 below is refused.
TEST(SnapshotTime, FormatsWhatItParses) {
  for (const char* text : {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "2027-01-31T12:00:00Z", "9999-12-31T23:59:59Z"}) {
    const auto parsed = snapshot::parseTime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(snapshot::formatTime(*parsed), text);
  }
  // One day is 86,400 seconds, so one second into the second day is 86,401 after the epoch.
  EXPECT_EQ(at("1970-01-02T00:00:01Z").time_since_epoch(), seconds(86401));
  EXPECT_FALSE(snapshot::parseTime("2023-02-29T00:00:00Z"));
}

// As the cases show: with no earlier record any sequence passes, a sequence equal to the accepted
// one passes, a lower one fails, and a snapshot is stale at the very second its expiry names while
// one second earlier it is not.
TEST(SnapshotRules, NeverBackwardsNeverStale) {
  snapshot::Snapshot taken;
  taken.sequence = 5;
  taken.expires = at("2027-01-31T12:00:00Z");
  const sys_seconds before = at("2027-01-31T11:59:59Z");
  const struct {
    snapshot::Accepted accepted;
    sys_seconds now;
    const char* error;  // nullptr: taken
  } cases[] = {
      {{false, 0}, before, nullptr},
      {{true, 0}, before, nullptr},
      {{true, 4}, before, nullptr},
      {{true, 5}, before, nullptr},  // the same snapshot again: a run that repeats
      {{true, 6}, before, "sequence 5 is lower than 6, which this game folder accepted before"},
      {{false, 0}, at("2027-01-31T12:00:00Z"),
       "snapshot 5 expired at 2027-01-31T12:00:00Z; this computer's clock reads 2027-01-31T12:00:00Z"},
      {{true, 5}, at("2030-06-01T08:30:00Z"),
       "snapshot 5 expired at 2027-01-31T12:00:00Z; this computer's clock reads 2030-06-01T08:30:00Z"},
  };
  // An expected error is matched by substring; the expired message gives both the expiry and the
  // clock's reading in the same format.
  for (const auto& c : cases) {
    const Error error = snapshot::checkFresh(taken, c.accepted, c.now);
    if (!c.error) {
      EXPECT_FALSE(error) << error.message();
    } else {
      EXPECT_NE(error.message().find(c.error), std::string::npos) << error.message();
    }
  }
  // Without an expiry, only the sequence counts.
  taken.expires.reset();
  EXPECT_FALSE(snapshot::checkFresh(taken, {true, 5}, at("9999-12-31T23:59:59Z")));
  EXPECT_TRUE(snapshot::checkFresh(taken, {true, 6}, before));
}

// checkManifest compares both the length and the SHA-256 of the given bytes with the record for
// that name: "abd" has the right length but another hash, "abc\n" one byte too many, and a name
// matching neither record fails.
TEST(SnapshotRules, AManifestMustBeTheBytesItGives) {
  snapshot::Snapshot taken;
  ASSERT_FALSE(snapshot::decode(document(), taken));
  // The empty string matches latest.json's 0 bytes and empty-input SHA-256, and "abc" matches
  // updates.json.
  EXPECT_FALSE(snapshot::checkManifest(taken, "latest.json", ""));
  EXPECT_FALSE(snapshot::checkManifest(taken, "updates.json", "abc"));
  // The other manifest's bytes, one byte changed, or more bytes.
  EXPECT_EQ(snapshot::checkManifest(taken, "latest.json", "abc").message(),
            "latest.json has 3 bytes and SHA-256 " + kAbcSha + "; snapshot 7 gives 0 bytes and SHA-256 " + kEmptySha);
  EXPECT_TRUE(snapshot::checkManifest(taken, "updates.json", "abd"));
  EXPECT_TRUE(snapshot::checkManifest(taken, "updates.json", "abc\n"));
  EXPECT_TRUE(snapshot::checkManifest(taken, "files.json", ""));
}

class SequenceFile : public ::testing::Test {
 protected:
  // Each test runs in a new temporary folder made the current directory, since the test reads
  // sequenceFileName by a relative path.
  void SetUp() override {
    previous_ = fs::current_path();
    std::random_device random;
    // A random suffix keeps separate runs from sharing a folder.
    folder_ = fs::temp_directory_path() / ("launcher-sequence-test-" + std::to_string(random()));
    fs::create_directories(folder_);
    fs::current_path(folder_);
  }
  void TearDown() override {
    // Returns to the earlier directory before removing the folder, so the folder being deleted is
    // not the working directory.
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }
  fs::path previous_;
  fs::path folder_;
};

// With no file yet nothing counts as accepted; recording 12 then writes the bare number and a line
// break.
TEST_F(SequenceFile, KeepsTheNumberAndCountsAnUnreadableFileAsAccepted) {
  snapshot::Accepted accepted = snapshot::readAccepted();
  EXPECT_FALSE(accepted.any);

  ASSERT_FALSE(snapshot::recordAccepted(12));
  accepted = snapshot::readAccepted();
  EXPECT_TRUE(accepted.any);
  EXPECT_EQ(accepted.sequence, 12u);
  std::ifstream in(sequenceFileName, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "12\n");
  in.close();

  // A file that exists but holds no usable number, whether empty, a word, negative or too large
  // for 64 bits, still counts as accepted with sequence 0, so its presence alone marks the folder.
  for (const char* content : {"", "twelve", "-4\n", "99999999999999999999999\n"}) {
    std::ofstream(sequenceFileName, std::ios::binary | std::ios::trunc) << content;
    accepted = snapshot::readAccepted();
    EXPECT_TRUE(accepted.any) << content;
    EXPECT_EQ(accepted.sequence, 0u) << content;
  }
}

}  // namespace
