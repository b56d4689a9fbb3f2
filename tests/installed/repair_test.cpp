/*
 * Tests repairing files of an installed list from zip archives on a server that answers byte
 * ranges. repairFiles takes what filesToRepair picks from the list and asks for the archive's tail
 * with one range, then for each entry's bytes. When the server ignores Range, or most of the
 * archive is wanted, it calls downloadWhole instead. Results are read back from the log lines it
 * writes to standard error. FakeServer serves archives from memory and records every range and
 * byte, so the tests can check what was asked for and what was taken. Other tests cover
 * DamagedFiles, which stops an archive that cannot give a file from being fetched again, the
 * comparison of archive identities, and Content-Range parsing.
 */
#include "installed/repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "console/console_writer.hpp"
#include "installed/file_list.hpp"
#include "support/zip_fixture.hpp"

namespace fs = std::filesystem;
using zipfixture::Item;

namespace {

// Serves archives from memory as a file server does: 206 for a range, or,
// when told to ignore Range, 200 with the whole file (which the repair does
// not read). Records every range asked for and the bytes sent.
class FakeServer : public ArchiveServer {
 public:
  platform::HttpResult getRange(const std::string& archive, const std::string& range,
                                platform::HttpSink& sink) override {
    // Recorded as "archive range", so tests compare exact sequences such as "c.zip -65633" or
    // "c.zip 0-0".
    ranges.push_back(archive + " " + range);
    const auto found = archives.find(archive);
    // An unknown archive gets a 404 with no body; the repair reports it as "status 404".
    if (found == archives.end()) {
      sink.onResponse(404, 0);
      return {};
    }
    const std::string& bytes = found->second;
    // Validators reach the sink before the status, so they can be noted for a 200 answer as well
    // as a 206.
    if (const auto said = validators.find(archive); said != validators.end()) sink.onValidators(said->second);
    // The whole length is announced but no body is sent. The bytes count as sent only if the sink
    // agrees to take them.
    if (ignoreRange) {
      if (sink.onResponse(200, static_cast<std::int64_t>(bytes.size()))) sent += bytes.size();
      return {};
    }
    // "-N" asks for the last N bytes, capped at the archive's size; with a 500-byte archive,
    // "-65633" gives first 0. "a-b" clamps last to the final byte: for 10 bytes, "3-99" gives 3 to
    // 9.
    std::uint64_t first = 0, last = bytes.size() - 1;
    const std::size_t dash = range.find('-');
    if (dash == 0) {
      first = bytes.size() - std::min<std::uint64_t>(bytes.size(), std::stoull(range.substr(1)));
    } else {
      first = std::stoull(range.substr(0, dash));
      last = std::min<std::uint64_t>(last, std::stoull(range.substr(dash + 1)));
    }
    // claimedRange replaces the true Content-Range, so the sink's check of the header can be
    // tested.
    sink.onContentRange(claimedRange.empty() ? "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                   "/" + std::to_string(bytes.size())
                                             : claimedRange);
    // A body past the range declares no length, as a server that streams it.
    if (!sink.onResponse(206, trailing > 0 ? -1 : static_cast<std::int64_t>(last - first + 1))) return {};
    // With trailingEntriesOnly, suffix requests (the tail) get no extra bytes; only entry reads
    // see an answer that goes on.
    const std::uint64_t extra = trailingEntriesOnly && dash == 0 ? 0 : trailing;
    const std::string body = bytes.substr(first, last - first + 1) + std::string(extra, 'z');
    sent += body.size();
    // In blocks, as a connection brings them.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      const std::string_view block = std::string_view(body).substr(at, 1000);
      accepted += block.size();
      // The sink's error ends the transfer and is reported at the Body stage.
      if (Error error = sink.onBody(block)) return {platform::HttpStage::Body, error};
    }
    return {};
  }

  // Writes the archive under its own name in the working directory and records the size bound it
  // was given.
  Error downloadWhole(const std::string& archive, std::int64_t size) override {
    wholeDownloads.push_back(archive);
    wholeSizes.push_back(size);
    std::ofstream(archive, std::ios::binary) << archives.at(archive);
    sent += archives.at(archive).size();
    return {};
  }

  std::map<std::string, std::string> archives;
  std::map<std::string, platform::HttpValidators> validators;  // sent with every answer for the archive
  bool ignoreRange = false;
  std::uint64_t trailing = 0;  // bytes sent past each range
  bool trailingEntriesOnly = false;  // not past the archive's end
  std::string claimedRange;    // a Content-Range of its own for every answer
  std::vector<std::string> ranges;
  std::vector<std::string> wholeDownloads;
  std::vector<std::int64_t> wholeSizes;
  std::uint64_t sent = 0;
  std::uint64_t accepted = 0;  // bytes the sink took before it stopped the transfer
};

// Returns the file's bytes; a missing file reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Repair : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("launcher-repair-test-" + std::to_string(random()));
    fs::create_directories(folder_);
    fs::current_path(folder_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }

  // Puts the archive on the server, its files in the folder, and their
  // entries in the list.
  void install(const std::string& archive, const std::vector<Item>& items) {
    server_.archives[archive] = zipfixture::buildZip(items).bytes;
    for (const Item& item : items) {
      if (item.name.back() == '/') continue;
      // A top-level name has an empty parent, so "." is used instead.
      fs::create_directories(fs::path(item.name).parent_path().empty() ? "." : fs::path(item.name).parent_path());
      std::ofstream(item.name, std::ios::binary) << item.data;
      ListedFile file;
      file.name = item.name;
      file.target = fs::path(item.name).make_preferred().string();
      file.size = static_cast<std::int64_t>(item.data.size());
      file.sha256 = sha256Hex(item.data);
      file.archive = archive;
      list_.files.push_back(file);
      content_[item.name] = item.data;
    }
  }

  // Only INFO or ERROR lines carrying one of the repair phrases are kept. Each is cut from its
  // level onward (at + 1 drops the leading blank), so the expected lines in the tests skip
  // whatever comes before the level.
  std::vector<std::string> repair(bool verify = false, bool keepDownloads = false, const ArchiveSizes& sizes = {},
                                  DamagedFiles* damaged = nullptr) {
    ::testing::internal::CaptureStderr();
    repairFiles(filesToRepair(list_, verify), server_, keepDownloads, sizes, damaged);
    consoleWriter().flush();  // lines reach standard error on the writer's thread
    std::stringstream output(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);) {
      for (const char* level : {" INFO ", " ERROR "}) {
        const std::size_t at = line.find(level);
        if (at != std::string::npos && (line.find("Repaired file:") != std::string::npos ||
                                        line.find("Error repairing file:") != std::string::npos ||
                                        line.find("not repaired") != std::string::npos ||
                                        line.find("stays damaged") != std::string::npos)) {
          lines.push_back(line.substr(at + 1));
          break;
        }
      }
    }
    return lines;
  }

  // Every installed file must hold its original bytes, and no ".repair" file may be left anywhere
  // in the folder.
  void expectContentRestored() {
    for (const auto& [name, data] : content_) EXPECT_EQ(readFile(name), data) << name;
    for (const auto& found : fs::recursive_directory_iterator(".")) {
      EXPECT_NE(found.path().extension(), ".repair") << found.path();
    }
  }

  // Entries with and without method 8, a folder entry, an empty file and a 400,000-byte file. That
  // large file is the bulk of the archive, which one test relies on.
  static std::vector<Item> clientItems() {
    return {
        {.name = "bin/client.exe", .data = zipfixture::noise(40'000, 1), .method = 8, .attributes = 0100755u << 16},
        {.name = "data/a.pak", .data = zipfixture::noise(50'000, 2), .method = 8},
        {.name = "data/b.pak", .data = zipfixture::noise(60'000, 3)},
        {.name = "data/text.txt", .data = zipfixture::repeated(300'000), .method = 8},
        {.name = "data/sub/", .host = 0, .attributes = 0x10},
        {.name = "data/sub/deep.bin", .data = zipfixture::noise(70'000, 4), .method = 8},
        {.name = "data/empty", .data = ""},
        {.name = "data/big.pak", .data = zipfixture::noise(400'000, 5)},
    };
  }

  FakeServer server_;
  FileList list_;
  std::map<std::string, std::string> content_;
  fs::path previous_;
  fs::path folder_;
};

TEST_F(Repair, MissingAndResizedFilesComeBackThroughRangesOnly) {
  install("c.zip", clientItems());
  fs::remove_all("data/sub");
  std::ofstream("data/a.pak", std::ios::binary) << "short";
  fs::remove("data/empty");
  fs::remove("bin/client.exe");
  std::ofstream("data/mine.cfg") << "the player's";

  // The lines follow the list's order. data/a.pak is back because its size changed; data/mine.cfg
  // is not listed and keeps its content.
  EXPECT_EQ(repair(), (std::vector<std::string>{"INFO Repaired file: path=bin/client.exe",
                                                 "INFO Repaired file: path=data/a.pak",
                                                 "INFO Repaired file: path=data/sub/deep.bin",
                                                 "INFO Repaired file: path=data/empty"}));
  expectContentRestored();
  EXPECT_EQ(readFile("data/mine.cfg"), "the player's");
  EXPECT_TRUE(server_.wholeDownloads.empty());
  // The end of the archive once, then each entry's own bytes.
  ASSERT_EQ(server_.ranges.size(), 5u);
  EXPECT_EQ(server_.ranges[0], "c.zip -65633");
  const std::string& archive = server_.archives["c.zip"];
  EXPECT_LT(server_.sent, archive.size());
  // What was sent after the tail stays under the three non-empty entries' sizes plus a 500-byte
  // margin.
  EXPECT_LT(server_.sent - std::min<std::uint64_t>(archive.size(), 65633), 40'000u + 50'000u + 70'000u + 500u);
#ifndef _WIN32
  // The entry's attributes make the restored client executable by its owner on POSIX.
  EXPECT_EQ(fs::status("bin/client.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
#endif
  EXPECT_TRUE(repair().empty());  // nothing left to do
}

TEST_F(Repair, VerifyComparesDigestsWhereTheSizeAgrees) {
  install("c.zip", clientItems());
  std::string changed = content_["data/b.pak"];
  // Same size, one bit different. Without verify, size alone decides and the file is skipped; with
  // verify, its digest shows the change.
  changed[10] ^= 1;
  std::ofstream("data/b.pak", std::ios::binary) << changed;

  EXPECT_TRUE(repair(false).empty());
  EXPECT_EQ(repair(true), std::vector<std::string>{"INFO Repaired file: path=data/b.pak"});
  expectContentRestored();
}

TEST_F(Repair, WholeArchiveWhenMostOfItIsWantedOrRangesAreIgnored) {
  for (const bool ignoreRange : {false, true}) {
    for (const bool keep : {false, true}) {
      content_.clear();
      list_ = FileList();
      // Each round starts with a fresh list and a fresh server, so the records of the previous
      // round do not add up.
      server_ = FakeServer();
      install("c.zip", clientItems());
      server_.ignoreRange = ignoreRange;
      fs::remove("data/a.pak");
      // With big.pak also missing, most of the archive is wanted, so a whole download is chosen
      // even though ranges work.
      if (!ignoreRange) fs::remove("data/big.pak");  // with it, most of the archive

      const auto lines = repair(false, keep);
      EXPECT_EQ(lines.front(), "INFO Repaired file: path=data/a.pak");
      EXPECT_EQ(server_.wholeDownloads, std::vector<std::string>{"c.zip"});
      EXPECT_EQ(server_.ranges.size(), 1u);  // only the look at its end
      // Bounded by the total of the ranged answer; with none, by the length
      // the server declares.
      const std::int64_t total = static_cast<std::int64_t>(server_.archives["c.zip"].size());
      // With ranges, the size comes from the tail answer's Content-Range. A server that ignores
      // Range sent only a 200 length, so -1 is passed.
      EXPECT_EQ(server_.wholeSizes, std::vector<std::int64_t>{ignoreRange ? -1 : total});
      expectContentRestored();
      // keepDownloads decides whether the downloaded archive stays. It is deleted anyway, so the
      // next round does not find it.
      EXPECT_EQ(fs::exists("c.zip"), keep);
      fs::remove("c.zip");
    }
  }
}

TEST_F(Repair, AFileThatCannotBeRepairedIsOneErrorAndTheOthersStillAre) {
  install("c.zip", clientItems());
  std::vector<Item> other = {{.name = "u/x.bin", .data = zipfixture::noise(30'000, 9), .method = 8},
                             {.name = "u/big.bin", .data = zipfixture::noise(90'000, 10), .method = 8}};
  install("u.zip", other);
  // The list says other bytes than the archive holds.
  list_.files[1].sha256 = std::string(64, '0');
  fs::remove("data/a.pak");
  fs::remove("data/empty");
  fs::remove("u/x.bin");
  // A file whose archive is not on the server.
  list_.files.push_back({"gone/y", (fs::path("gone") / "y").string(), 3, sha256Hex("abc"), "missing.zip"});

  const auto lines = repair();
  ASSERT_EQ(lines.size(), 4u);
  // The lines follow list order. One file's failure neither stops the later files nor takes the
  // other archive's files with it.
  EXPECT_EQ(lines[0].rfind("ERROR Error repairing file: path=data/a.pak error=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("SHA-256"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "INFO Repaired file: path=data/empty");
  EXPECT_EQ(lines[2], "INFO Repaired file: path=u/x.bin");
  EXPECT_EQ(lines[3].rfind("ERROR Error repairing file: path=gone/y", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("status 404"), std::string::npos) << lines[3];
  EXPECT_FALSE(fs::exists("data/a.pak"));  // nothing that fails its check is put in place
  EXPECT_FALSE(fs::exists(fs::path("data") / "a.pak.repair"));
}

TEST_F(Repair, ADirectoryBeyondTheLastBytesIsFetchedOnItsOwn) {
  std::vector<Item> items = clientItems();
  // 800 entries with names of about 94 characters make the central directory larger than the tail
  // range. One more range fetches the rest of it.
  for (int i = 0; i < 800; ++i) items.push_back({.name = "many/" + std::string(90, 'n') + std::to_string(i), .data = "x"});
  install("c.zip", items);
  fs::remove("data/a.pak");

  EXPECT_EQ(repair(), std::vector<std::string>{"INFO Repaired file: path=data/a.pak"});
  expectContentRestored();
  ASSERT_EQ(server_.ranges.size(), 3u);  // the end, the rest of the directory, the entry
  EXPECT_TRUE(server_.wholeDownloads.empty());
}

TEST_F(Repair, AnAnswerIsReadOnlyAsFarAsTheRangeAskedFor) {
  struct Case {
    const char* what;
    std::uint64_t trailing;
    std::string claimedRange;
    bool repaired;
    const char* error;  // in the line of a file not repaired
  };
  // Each case is an answer the reader must reject. The file fails with the expected message
  // fragment, and no whole download follows.
  const Case cases[] = {
      {"a 206 that goes on past the end it asked for", 5'000'000, "", false, "more than the 65633 bytes"},
      {"a 206 far longer than asked, claiming a larger archive", 0, "bytes 0-1499999999/1500000000", false,
       "Content-Range"},
      {"a 206 of another range", 0, "bytes 0-99/100000", false, "Content-Range"},
  };
  for (const Case& c : cases) {
    content_.clear();
    list_ = FileList();
    server_ = FakeServer();
    install("c.zip", clientItems());
    server_.trailing = c.trailing;
    server_.claimedRange = c.claimedRange;
    fs::remove("data/a.pak");
    const auto lines = repair();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].rfind("ERROR Error repairing file: path=data/a.pak", 0), 0u) << c.what << ": " << lines[0];
    EXPECT_NE(lines[0].find(c.error), std::string::npos) << c.what << ": " << lines[0];
    // Nothing past the range was taken.
    EXPECT_LE(server_.accepted, 65633u + 1000u) << c.what;
    EXPECT_TRUE(server_.wholeDownloads.empty()) << c.what;
  }
}

TEST_F(Repair, AnEntryIsReadUntilItEndsEvenWhenTheAnswerGoesOn) {
  install("c.zip", clientItems());
  fs::remove("data/b.pak");
  server_.trailing = 10'000'000;
  // The tail answer ends cleanly. Only the entry's answer runs on for 10,000,000 more bytes, and
  // the reader must stop at the entry's end.
  server_.trailingEntriesOnly = true;
  EXPECT_EQ(repair(), std::vector<std::string>{"INFO Repaired file: path=data/b.pak"});
  expectContentRestored();
  // The archive's end, then the stored entry of 60,000 bytes and no more.
  const std::uint64_t tail = std::min<std::uint64_t>(server_.archives["c.zip"].size(), 65633);
  EXPECT_LE(server_.accepted, tail + 60'000u + 1000u);
}

TEST_F(Repair, AnEntryOfAnotherSizeThanListedIsRefusedBeforeItsBytesAreFetched) {
  install("c.zip", clientItems());
  fs::remove("data/a.pak");
  // The size in the directory disagrees with the list, so the file is refused after the first
  // range and before its bytes are fetched.
  list_.files[1].size = 400;  // the archive's entry inflates to 50,000
  const auto lines = repair();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("holds 50000 bytes, not 400"), std::string::npos) << lines[0];
  EXPECT_EQ(server_.ranges.size(), 1u);  // only the directory
  EXPECT_FALSE(fs::exists("data/a.pak"));
  EXPECT_FALSE(fs::exists(fs::path("data") / "a.pak.repair"));
}

#ifndef _WIN32
TEST_F(Repair, TheTemporaryFileIsMadeNewAndNoLinkIsFollowed) {
  install("c.zip", clientItems());
  fs::remove("data/a.pak");
  const fs::path outside = folder_ / "outside";
  std::ofstream(outside) << "not the game's";
  // A link sits where the temporary file goes. The repair must create a new file rather than write
  // through the link, so the outside file keeps its text.
  fs::create_symlink(outside, fs::path("data") / "a.pak.repair");
  EXPECT_EQ(repair(), std::vector<std::string>{"INFO Repaired file: path=data/a.pak"});
  EXPECT_EQ(readFile(outside), "not the game's");
  expectContentRestored();
}
#endif

TEST_F(Repair, AMutableFileComesBackOnlyWhenMissing) {
  install("c.zip", clientItems());
  // Only data/a.pak and data/b.pak are marked mutable.
  for (ListedFile& file : list_.files) file.isMutable = file.name == "data/a.pak" || file.name == "data/b.pak";
  std::ofstream("data/a.pak") << "width=2560";
  fs::remove("data/b.pak");
  // With verify on, the changed but present a.pak still keeps its bytes; only the missing b.pak
  // comes back.
  EXPECT_EQ(repair(true), std::vector<std::string>{"INFO Repaired file: path=data/b.pak"});
  EXPECT_EQ(readFile("data/a.pak"), "width=2560");
  EXPECT_EQ(readFile("data/b.pak"), content_["data/b.pak"]);
}

TEST_F(Repair, AListedPathWhereAFolderStandsIsReportedAndNotFetched) {
  install("c.zip", clientItems());
  fs::remove("data/a.pak");
  fs::create_directories(fs::path("data") / "a.pak" / "inside");
  // A folder where a file is listed is reported without any range being asked for.
  EXPECT_EQ(repair(), std::vector<std::string>{"ERROR Listed file is not a file, not repaired: path=data/a.pak"});
  EXPECT_TRUE(server_.ranges.empty());
}

TEST_F(Repair, LeftoversAndDownloadsNoLongerNeededAreRemoved) {
  install("c.zip", clientItems());
  std::ofstream(fs::path("data") / "a.pak.repair") << "half";
  // A half-written ".repair" file from an earlier run is deleted.
  clearRepairLeftovers(list_);
  EXPECT_FALSE(fs::exists(fs::path("data") / "a.pak.repair"));

  // A whole download that broke off: kept while a file of its archive is
  // damaged, removed once the folder matches the list.
  std::ofstream("c.zip") << "part of it";
  fs::remove("data/a.pak");
  // c.zip stays while a.pak is missing. After a repair that puts a.pak back, c.zip is deleted.
  removeUnneededDownloads(list_);
  EXPECT_TRUE(fs::exists("c.zip"));
  repair();
  removeUnneededDownloads(list_);
  EXPECT_FALSE(fs::exists("c.zip"));
}

TEST_F(Repair, TheManifestsSizeBoundsTheWholeDownload) {
  install("c.zip", clientItems());
  server_.ignoreRange = true;
  fs::remove("data/a.pak");
  // The manifest's size for c.zip is passed as the bound instead of -1.
  repair(false, false, {{"c.zip", 12345}});
  EXPECT_EQ(server_.wholeSizes, std::vector<std::int64_t>{12345});
}

TEST_F(Repair, AFileItsArchiveCannotGiveIsNotFetchedAgainUntilTheArchiveChanges) {
  install("c.zip", clientItems());
  list_.files[1].sha256 = std::string(64, '0');  // the archive was rebuilt after its list
  fs::remove("data/a.pak");
  server_.validators["c.zip"] = {"\"5f1-a\"", "Mon, 07 Dec 2026 10:00:00 GMT"};
  DamagedFiles damaged;
  // The first run fails and notes the archive's name, size and validators for data/a.pak.
  const auto first = repair(false, false, {}, &damaged);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("ERROR Error repairing file: path=data/a.pak", 0), 0u) << first[0];
  ASSERT_EQ(damaged.files.count("data/a.pak"), 1u);
  const ArchiveIdentity noted{"c.zip", static_cast<std::int64_t>(server_.archives["c.zip"].size()),
                              server_.validators["c.zip"]};
  EXPECT_EQ(damaged.files["data/a.pak"], noted);

  // Kept in the folder, validators and all, for this list only.
  writeDamagedFiles("digest-1", damaged);
  EXPECT_TRUE(readDamagedFiles("digest-2").files.empty());
  DamagedFiles read = readDamagedFiles("digest-1");
  EXPECT_EQ(read.files, damaged.files);

  // One byte of the archive tells that it is the same: nothing more is fetched.
  server_.ranges.clear();
  // A one-byte range is enough to compare the archive with its note. When they match, the file is
  // reported as staying damaged and nothing else is fetched.
  EXPECT_EQ(repair(false, false, {}, &read),
            std::vector<std::string>{"INFO File stays damaged until its list or archive changes: path=data/a.pak"});
  EXPECT_EQ(server_.ranges, std::vector<std::string>{"c.zip 0-0"});

  // --verify tries again.
  read.retry = true;
  server_.ranges.clear();
  EXPECT_EQ(repair(false, false, {}, &read).size(), 1u);
  EXPECT_EQ(server_.ranges.size(), 2u);  // the archive's end and the entry
  read.retry = false;

  // So does a run that finds the archive changed: a new ETag at the same size.
  server_.validators["c.zip"].etag = "\"5f1-b\"";
  server_.ranges.clear();
  const auto changed = repair(false, false, {}, &read);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].rfind("ERROR Error repairing file:", 0), 0u) << changed[0];
  EXPECT_EQ(server_.ranges.size(), 3u);  // the first byte, the archive's end and the entry
  EXPECT_EQ(read.files["data/a.pak"].validators.etag, "\"5f1-b\"");
  server_.ranges.clear();
  EXPECT_EQ(repair(false, false, {}, &read).size(), 1u);
  EXPECT_EQ(server_.ranges, std::vector<std::string>{"c.zip 0-0"});

  // A new list (another digest) is tried at once, and nothing stays noted.
  list_.files[1].sha256 = sha256Hex(content_["data/a.pak"]);
  DamagedFiles fresh = readDamagedFiles("digest-2");
  EXPECT_EQ(repair(false, false, {}, &fresh), std::vector<std::string>{"INFO Repaired file: path=data/a.pak"});
  EXPECT_TRUE(fresh.files.empty());
  writeDamagedFiles("digest-2", fresh);
  EXPECT_FALSE(fs::exists("launcher.damaged.json"));
}

// A server that ignores Range describes the archive by its whole answer's
// headers: a noted file stays without the archive being downloaded again.
TEST_F(Repair, AServerThatIgnoresRangeTellsTheSameArchiveByItsHeaders) {
  install("c.zip", clientItems());
  list_.files[1].sha256 = std::string(64, '0');
  fs::remove("data/a.pak");
  server_.ignoreRange = true;
  server_.validators["c.zip"] = {"\"abc\"", ""};
  DamagedFiles damaged;
  EXPECT_EQ(repair(false, false, {}, &damaged).size(), 1u);
  EXPECT_EQ(server_.wholeDownloads.size(), 1u);
  // The second run reads the headers of an answer without taking its body; the archive is not
  // downloaded a second time.
  EXPECT_EQ(repair(false, false, {}, &damaged),
            std::vector<std::string>{"INFO File stays damaged until its list or archive changes: path=data/a.pak"});
  EXPECT_EQ(server_.wholeDownloads.size(), 1u);
}

TEST(ArchiveIdentity, TheSameArchiveByItsNameSizeAndTheValidatorsReported) {
  const ArchiveIdentity noted{"c.zip", 1000, {"\"e1\"", "Mon, 07 Dec 2026 10:00:00 GMT"}};
  const ArchiveIdentity noValidators{"c.zip", 1000, {}};
  struct Case {
    const char* what;
    ArchiveIdentity notedThen;
    ArchiveIdentity now;
    bool same;
  };
  // Name and size must match, and an unknown size (-1) never matches. Each validator reported now
  // must equal the noted one, while one that is missing now is ignored.
  const Case cases[] = {
      {"everything as it was", noted, noted, true},
      {"another ETag", noted, {"c.zip", 1000, {"\"e2\"", noted.validators.lastModified}}, false},
      {"another Last-Modified", noted, {"c.zip", 1000, {"\"e1\"", "Tue, 08 Dec 2026 10:00:00 GMT"}}, false},
      {"another size", noted, {"c.zip", 1001, noted.validators}, false},
      {"another name", noted, {"d.zip", 1000, noted.validators}, false},
      {"an unknown size", noted, {"c.zip", -1, noted.validators}, false},
      {"only the ETag reported now, the same", noted, {"c.zip", 1000, {"\"e1\"", ""}}, true},
      {"no validators reported now", noted, noValidators, true},
      {"none then or now: the name and size decide", noValidators, noValidators, true},
      {"none then or now, another size", noValidators, {"c.zip", 999, {}}, false},
      {"a validator reported now that was not then", noValidators, {"c.zip", 1000, {"\"e1\"", ""}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.notedThen.sameAs(c.now), c.same) << c.what;
}

TEST(ContentRange, Parsing) {
  struct Case {
    const char* value;
    bool ok;
    std::uint64_t first, last, complete;
  };
  // Only "bytes first-last/complete" is accepted, with digits throughout and first <= last <
  // complete. "bytes 0-100/100" fails because 100 is not below 100; "*" forms, trailing
  // characters, other units and an empty value fail too.
  const Case cases[] = {
      {"bytes 0-99/100", true, 0, 99, 100},
      {"bytes 5-5/6", true, 5, 5, 6},
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes */1000", false, 0, 0, 0},
      {"bytes 10-5/100", false, 0, 0, 0},
      {"bytes 0-100/100", false, 0, 0, 0},
      {"bytes 0-99/*", false, 0, 0, 0},
      {"bytes 0-99/100x", false, 0, 0, 0},
      {"items 0-99/100", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t first = 0, last = 0, complete = 0;
    EXPECT_EQ(parseContentRange(c.value, first, last, complete), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(std::make_tuple(first, last, complete), std::make_tuple(c.first, c.last, c.complete)) << c.value;
    }
  }
}

}  // namespace
