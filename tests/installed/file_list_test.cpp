/*
 * Tests how the list of installed files is decoded and chosen. decodeFileList parses a JSON
 * document into a FileList of version and entries, cleaning each path into a target with the
 * platform separator. It refuses anything malformed, anything pointing outside the game folder or
 * at the launcher's own files, and any path given twice; on refusal the output is left empty.
 * fileListReference picks which list name and digest describe an installed version.
 * installedFileList serves the kept copy in launcher.files.json when its version, and its digest
 * if one is named, agree.
 */
#include "installed/file_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "console/console_writer.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

// Any 64 lowercase hex characters pass as a digest; no test here hashes them.
const std::string kDigest(64, 'a');

// Fields are spliced in as raw JSON text, so a caller can pass a number, a string or junk for
// size, sha256 or archive to reach each refusal.
std::string entry(const std::string& path, const std::string& size = "3", const std::string& sha = "\"" + kDigest + "\"",
                  const std::string& archive = "\"c.zip\"") {
  return R"({"path":")" + path + R"(","size":)" + size + R"(,"sha256":)" + sha + R"(,"archive":)" + archive + "}";
}

std::string list(const std::string& entries, const std::string& version = "1.2") {
  return R"({"version":")" + version + R"(","files":[)" + entries + "]}";
}

}  // namespace

TEST(FileList, DecodesPathsSizesDigestsAndArchives) {
  FileList out;
  // The third entry carries a key decodeFileList does not know, holding a nested array and object;
  // the decode still succeeds.
  ASSERT_FALSE(decodeFileList(list(entry("bin/client/Qv_client.exe", "123") + "," + entry("./data//x.pak", "0") +
                                   R"(,{"path":"y","size":5,"sha256":")" + kDigest +
                                   R"(","archive":"u/1.zip","unknown":[1,{}]})"),
                              out));
  EXPECT_EQ(out.version, "1.2");
  ASSERT_EQ(out.files.size(), 3u);
  const char sep = platform::pathSeparator();
  EXPECT_EQ(out.files[0].name, "bin/client/Qv_client.exe");
  // name is kept as written, while target is the cleaned path joined with the platform's
  // separator.
  EXPECT_EQ(out.files[0].target, std::string("bin") + sep + "client" + sep + "Qv_client.exe");
  EXPECT_EQ(out.files[0].size, 123);
  EXPECT_EQ(out.files[0].sha256, kDigest);
  EXPECT_EQ(out.files[0].archive, "c.zip");
  EXPECT_EQ(out.files[1].target, std::string("data") + sep + "x.pak");
  EXPECT_EQ(out.files[1].size, 0);
  EXPECT_EQ(out.files[2].archive, "u/1.zip");
  // As with entry names, a leading "/" leads nowhere but into the folder.
  ASSERT_FALSE(decodeFileList(list(entry("/etc/passwd")), out));
  EXPECT_EQ(out.files[0].target, std::string("etc") + sep + "passwd");
  // Decoding into the same FileList replaces what it held, so an empty files array leaves no
  // entries.
  ASSERT_FALSE(decodeFileList(list(""), out));
  EXPECT_TRUE(out.files.empty());
}

TEST(FileList, RefusesWhatIsNotAListOrLeadsWhereNoListMayWrite) {
  struct Case {
    std::string document;
    const char* reason;
  };
  // Each reason is a fragment of the expected message. Paths are checked after cleaning: "data/.."
  // cleans to the folder itself, and "data//x" cleans to the same target as "data/x", so it counts
  // as a repeat. The launcher's own files are refused even behind "./".
  const std::vector<Case> cases = {
      {"", "not valid JSON"},
      {"<html>", "not valid JSON"},
      {list(entry("a")) + "x", "not valid JSON"},
      {"[]", "top level is not an object"},
      {R"({"files":[]})", "\"version\" is not a string"},
      {R"({"version":"1","files":{}})", "\"files\" is not an array"},
      {list("3"), "entry 0: not an object"},
      {list(R"({"size":1,"sha256":")" + kDigest + R"(","archive":"a.zip"})"), "\"path\" is not a string"},
      {list(entry("a", "-1")), "\"size\" is not a whole number"},
      {list(entry("a", "1.5")), "\"size\" is not a whole number"},
      {list(entry("a", "\"3\"")), "\"size\" is not a whole number"},
      {list(entry("a", "3", "\"" + std::string(64, 'A') + "\"")), "\"sha256\" is not 64 lowercase"},
      {list(entry("a", "3", "\"abc\"")), "\"sha256\" is not 64 lowercase"},
      {list(entry("a", "3", "\"" + kDigest + "\"", "\"\"")), "\"archive\" is not a file name"},
      {list(entry("a", "3", "\"" + kDigest + "\"", "\"/srv/c.zip\"")), "refusing absolute file path"},
      {list(entry("a", "3", "\"" + kDigest + "\"", "\"../c.zip\"")), "outside the game folder"},
      {list(entry("../outside.txt")), "leaves the game folder"},
      {list(entry("data/../../outside.txt")), "leaves the game folder"},
      {list(entry("C:/Windows/win.ini")), "leaves the game folder"},
      {list(entry("")), "leaves the game folder"},
      {list(entry("data/..")), "leaves the game folder"},
      {list(entry("game.json")), "names the launcher's own file"},
      {list(entry("./launcher.files.json")), "names the launcher's own file"},
      {list(entry("launcher.log")), "names the launcher's own file"},
      {list(entry("launcher.lock")), "names the launcher's own file"},
      {list(entry("launcher.sequence")), "names the launcher's own file"},
      {list(entry("data/x") + "," + entry("data//x")), "entry 1: the path \"data//x\" comes twice"},
      {list(R"({"path":"a","size":1,"sha256":")" + kDigest + R"(","archive":"a.zip","mutable":1})"),
       "\"mutable\" is not a boolean"},
      {list(entry("a")) + std::string(fileListCeiling, ' '), "longer than"},
  };
  for (const Case& c : cases) {
    FileList out;
    // The preset version shows that a refused document clears what the caller's FileList held.
    out.version = "stale";
    const Error error = decodeFileList(c.document, out);
    ASSERT_TRUE(error) << c.document;
    EXPECT_NE(error.message().find(c.reason), std::string::npos) << c.document << " -> " << error.message();
    EXPECT_TRUE(out.version.empty() && out.files.empty()) << c.document;
  }
}

TEST(FileList, AMutableEntryIsMarked) {
  FileList out;
  const auto item = [](const char* path, const char* flag) {
    return std::string(R"({"path":")") + path + R"(","size":1,"sha256":")" + kDigest +
           R"(","archive":"a.zip","mutable":)" + flag + "}";
  };
  ASSERT_FALSE(decodeFileList(list(item("config/settings.ini", "true") + "," + item("b", "false") + "," +
                                   entry("c")),
                              out));
  ASSERT_EQ(out.files.size(), 3u);
  EXPECT_TRUE(out.files[0].isMutable);
  EXPECT_FALSE(out.files[1].isMutable);
  // An entry with no "mutable" key is not mutable.
  EXPECT_FALSE(out.files[2].isMutable);
}

TEST(FileList, Sha256OfBytes) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileList, TheReferenceComesFromTheRecordThatInstalledTheVersion) {
  // Only Files and FilesSha256 of the Latest record matter here; the updates hold several records
  // per version to show which one is chosen.
  Latest latest{"1.0", "c-1.0.zip", "", "", ""};
  latest.Files = "files-1.0.json";
  latest.FilesSha256 = "l";
  Updates updates(4);
  updates[0].Update.Version = "1.1";  // names no list
  updates[1].Update.Version = "1.1";
  updates[1].Update.Files = "files-1.1.json";
  updates[1].Update.FilesSha256 = "u1";
  updates[2].Update.Version = "1.1";
  updates[2].Update.Files = "other-1.1.json";
  updates[3].Update.Version = "1.0";
  updates[3].Update.Files = "from-updates-1.0.json";

  const auto name = [](const std::optional<FileListReference>& reference) {
    return reference ? reference->name + " " + reference->sha256 : std::string("none");
  };
  // For 1.0 the Latest record wins over updates[3]; without it, updates[3] serves with an empty
  // digest. For 1.1, updates[0] names no list and is passed over, and updates[1] is chosen rather
  // than updates[2].
  EXPECT_EQ(name(fileListReference("1.0", &latest, updates)), "files-1.0.json l");
  EXPECT_EQ(name(fileListReference("1.0", nullptr, updates)), "from-updates-1.0.json ");
  EXPECT_EQ(name(fileListReference("1.1", &latest, updates)), "files-1.1.json u1");
  EXPECT_EQ(name(fileListReference("1.2", &latest, updates)), "none");
  EXPECT_EQ(name(fileListReference("", &latest, updates)), "none");
  latest.Files.clear();  // the release that installed it names none
  // Once the Latest record for 1.0 names no list, updates[3] is not used in its place.
  EXPECT_EQ(name(fileListReference("1.0", &latest, updates)), "none");
}

class KeptFileList : public ::testing::Test {
 protected:
  // Each test runs with a fresh random folder as its current directory, because the kept copy is
  // read from and written to launcher.files.json relative to it.
  void SetUp() override {
    previous_ = fs::current_path();
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("launcher-file-list-test-" + std::to_string(random()));
    fs::create_directories(folder_);
    fs::current_path(folder_);
  }
  void TearDown() override {
    // The previous directory is restored before removal, since a folder in use as the current
    // directory may not be removable.
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }
  static void keep(const std::string& body) { std::ofstream("launcher.files.json", std::ios::binary) << body; }

  fs::path previous_;
  fs::path folder_;
};

TEST_F(KeptFileList, TheKeptCopyServesTheVersionItDescribes) {
  EXPECT_FALSE(installedFileList("1.2", std::nullopt));  // none kept, none named

  const std::string body = list(entry("a"), "1.2");
  keep(body);
  // Named by its own digest, or not named: no request, the copy serves.
  for (const auto& reference : {std::optional<FileListReference>(FileListReference{"../never.json", sha256Hex(body)}),
                                std::optional<FileListReference>()}) {
    // The name "../never.json" would be refused if fetched, so a served result shows that the
    // matching digest, or no reference at all, was enough to use the kept copy.
    const auto found = installedFileList("1.2", reference);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->files.size(), 1u);
    EXPECT_EQ(found->files[0].name, "a");
  }
  // A copy of another version's list describes nothing here.
  EXPECT_FALSE(installedFileList("1.3", std::nullopt));
  // A copy that does not decode serves nothing.
  keep("{");
  EXPECT_FALSE(installedFileList("1.2", std::nullopt));
}

TEST_F(KeptFileList, ARefusedNewListIsOneErrorAndLeavesTheKeptCopy) {
  const std::string body = list(entry("a"), "1.2");
  keep(body);
  ::testing::internal::CaptureStderr();
  // A name outside the base URL's folder is refused before any request.
  const auto found = installedFileList("1.2", FileListReference{"../files.json", std::string(64, '0')});
  consoleWriter().flush();  // lines reach standard error on the writer's thread
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The zero digest does not match the kept body, so the new name is tried, refused and logged
  // under this prefix.
  EXPECT_NE(logged.find("ERROR Error fetching file list: files="), std::string::npos) << logged;
  // Counting newlines checks that the refusal yields a single log line.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  ASSERT_TRUE(found);  // the kept copy, checked when it came, still describes 1.2
  std::ifstream in("launcher.files.json", std::ios::binary);
  // The kept file is byte-for-byte unchanged after the refused fetch.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
}
