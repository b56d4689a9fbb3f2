#include "platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed with everything in it afterwards.
class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "platform-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void writeText(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  static std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static unsigned modeOf(const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// Sets the process umask for the length of a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(PlatformFiles, OpenReadOfMissingFileNamesOperationPathAndReason) {
  platform::File file;
  const std::string missing = path("game.json");
  const Error error = platform::File::openRead(missing, file);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "open " + missing + ": No such file or directory");
  EXPECT_FALSE(file.isOpen());
}

TEST_F(PlatformFiles, OpenReadWriteKeepsBytesUnlessTruncating) {
  const std::string name = path("archive.zip");
  writeText(name, "0123456789");
  {
    platform::File file;
    ASSERT_FALSE(platform::File::openReadWrite(name, false, 0666, file));
    std::int64_t size = -1;
    ASSERT_FALSE(file.size(size));
    EXPECT_EQ(size, 10);
    ASSERT_FALSE(file.seek(10));
    ASSERT_FALSE(file.write("abc", 3));
    ASSERT_FALSE(file.seek(2));
    char buffer[16];
    std::size_t got = 0;
    ASSERT_FALSE(file.read(buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), "23456789abc");
    ASSERT_FALSE(file.read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
  }
  EXPECT_EQ(readText(name), "0123456789abc");
  {
    platform::File file;
    ASSERT_FALSE(platform::File::openReadWrite(name, true, 0666, file));
    std::int64_t size = -1;
    ASSERT_FALSE(file.size(size));
    EXPECT_EQ(size, 0);
  }
  EXPECT_EQ(readText(name), "");
}

TEST_F(PlatformFiles, OpenReadWriteCreatesWithModeUnderUmask) {
  UmaskScope mask(022);
  platform::File file;
  ASSERT_FALSE(platform::File::openReadWrite(path("new.zip"), false, 0666, file));
  EXPECT_EQ(modeOf(path("new.zip")), 0644u);
}

TEST_F(PlatformFiles, TruncateAndMoveKeepTheDescriptor) {
  const std::string name = path("data.bin");
  platform::File file;
  ASSERT_FALSE(platform::File::openReadWrite(name, false, 0644, file));
  ASSERT_FALSE(file.write("hello world", 11));
  ASSERT_FALSE(file.truncate(5));
  platform::File moved(std::move(file));
  EXPECT_FALSE(file.isOpen());
  ASSERT_TRUE(moved.isOpen());
  std::int64_t size = -1;
  ASSERT_FALSE(moved.size(size));
  EXPECT_EQ(size, 5);
  moved.close();
  EXPECT_FALSE(moved.isOpen());
  EXPECT_EQ(readText(name), "hello");
}

TEST_F(PlatformFiles, StatAndRemove) {
  const std::string name = path("a.zip");
  EXPECT_TRUE(platform::statPath(name));
  writeText(name, "x");
  EXPECT_FALSE(platform::statPath(name));
  EXPECT_FALSE(platform::removeFile(name));
  EXPECT_TRUE(platform::statPath(name));
  const Error again = platform::removeFile(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "remove " + name + ": No such file or directory");
}

TEST_F(PlatformFiles, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  const std::string deep = path("bin/client/data");
  ASSERT_FALSE(platform::createDirectories(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(platform::createDirectories(deep, 0755));
  EXPECT_FALSE(platform::createDirectories(deep + "/", 0755));

  writeText(path("file"), "x");
  const Error blocked = platform::createDirectories(path("file/sub"), 0755);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked.message(), "mkdir " + path("file") + ": Not a directory");
}

TEST_F(PlatformFiles, ReplaceFileCreatesNewFileWithModeUnderUmask) {
  UmaskScope mask(022);
  const std::string name = path("game.json");
  const std::string bytes = std::string("{\n  \"version\": \"0.2\"\n}\0tail", 28);
  ASSERT_FALSE(platform::replaceFile(name, bytes, 0644));
  EXPECT_EQ(readText(name), bytes);
  EXPECT_EQ(modeOf(name), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(PlatformFiles, ReplaceFileKeepsExistingMode) {
  const std::string name = path("game.json");
  writeText(name, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
  ASSERT_FALSE(platform::replaceFile(name, "new", 0644));
  EXPECT_EQ(readText(name), "new");
  EXPECT_EQ(modeOf(name), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(PlatformFiles, ReplaceFileRefusesReadOnlyFileAndKeepsIt) {
  const std::string name = path("game.json");
  writeText(name, "{\"version\":\"1\"}");
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  const Error error = platform::replaceFile(name, "{}", 0644);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "open " + name + ": Permission denied");
  EXPECT_EQ(readText(name), "{\"version\":\"1\"}");
  EXPECT_EQ(modeOf(name), 0444u);
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(PlatformFiles, ReplaceFileInMissingFolderFailsWithoutLeftovers) {
  const Error error = platform::replaceFile(path("missing/game.json"), "{}", 0644);
  ASSERT_TRUE(error);
  EXPECT_TRUE(entries().empty());
}

TEST(PlatformPaths, AbsolutePathIsJoinedWithWorkingDirectoryAndCleaned) {
  const std::string cwd = fs::current_path().string();
  ASSERT_FALSE(cwd.empty());
  ASSERT_EQ(cwd.front(), '/');
  const std::string parent = cwd == "/" ? "/" : fs::path(cwd).parent_path().string();
  const auto under = [](const std::string& base, const std::string& rest) {
    return base == "/" ? "/" + rest : base + "/" + rest;
  };
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bin/client/Qv_client.exe", under(cwd, "bin/client/Qv_client.exe")},
      {"./bin/./client", under(cwd, "bin/client")},
      {"bin//client///x", under(cwd, "bin/client/x")},
      {"bin/client/", under(cwd, "bin/client")},
      {"bin/../lib/./x", under(cwd, "lib/x")},
      {".", cwd},
      {"", cwd},
      {"..", parent},
      {"../x", under(parent, "x")},
      {"/opt//game/./bin/../client", "/opt/game/client"},
      {"/../..", "/"},
      {"//", "/"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(platform::absolutePath(c.input, out)) << c.input;
    EXPECT_EQ(out, c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST(PlatformConsole, SeparatorAndWidthAndClock) {
  EXPECT_EQ(platform::pathSeparator(), '/');
  EXPECT_GT(platform::consoleWidth(), 0);
  const LocalTime now = platform::localNow();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LE(now.hour, 23);
}

}  // namespace
