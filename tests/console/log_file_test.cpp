// The log file: appended to, set aside once it grows past its limit, and
// never in the way when it cannot be written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "console/log_file.hpp"

namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("log-file-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_, ignored_); }

  std::string path(const char* name) const { return (folder_ / name).string(); }

  static void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // The file's content, or nothing when it does not exist.
  static std::optional<std::string> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  fs::path folder_;
  std::error_code ignored_;
};

TEST_F(LogFileTest, AppendsAndSetsAsideALogPastTheLimit) {
  constexpr std::int64_t kLimit = 100;
  struct Case {
    const char* what;
    std::optional<std::string> log;    // before the open
    std::optional<std::string> older;  // "<log>.1" before the open
    std::string expectedLog;
    std::optional<std::string> expectedOlder;
  };
  const std::string atLimit(kLimit, 'a');
  const std::string pastLimit(kLimit + 1, 'b');
  const Case cases[] = {
      {"no log yet", std::nullopt, std::nullopt, "line\n", std::nullopt},
      {"a small log grows", "earlier\n", std::nullopt, "earlier\nline\n", std::nullopt},
      {"a log at the limit grows", atLimit, "old", atLimit + "line\n", "old"},
      {"a log past the limit is set aside", pastLimit, std::nullopt, "line\n", pastLimit},
      {"and replaces the older one", pastLimit, "old", "line\n", pastLimit},
  };
  for (const Case& c : cases) {
    const std::string log = path("launcher.log");
    fs::remove(log, ignored_);
    fs::remove(log + ".1", ignored_);
    if (c.log) put(log, *c.log);
    if (c.older) put(log + ".1", *c.older);

    LogFile file = LogFile::open(log, kLimit);
    ASSERT_TRUE(file.isOpen()) << c.what;
    file.append("line\n");

    EXPECT_EQ(read(log), c.expectedLog) << c.what;
    EXPECT_EQ(read(log + ".1"), c.expectedOlder) << c.what;
  }
}

// Every line lands at the end, even after someone else has written there.
TEST_F(LogFileTest, LinesGoToTheEndWhoeverElseAppends) {
  const std::string log = path("launcher.log");
  LogFile file = LogFile::open(log, logFileLimit);
  file.append("mine 1\n");
  std::ofstream(log, std::ios::binary | std::ios::app) << "theirs\n";
  file.append("mine 2\n");
  EXPECT_EQ(read(log), "mine 1\ntheirs\nmine 2\n");
}

TEST_F(LogFileTest, ALogThatCannotBeOpenedIsLeftAloneAndAppendsNothing) {
  const std::string log = path("launcher.log");
  fs::create_directories(fs::path(log) / "inside");
  LogFile file = LogFile::open(log, 0);  // a folder is never set aside, whatever the limit
  EXPECT_FALSE(file.isOpen());
  file.append("line\n");
  EXPECT_TRUE(fs::is_directory(fs::path(log) / "inside"));
  EXPECT_FALSE(fs::exists(log + ".1"));

  LogFile missingFolder = LogFile::open(path("missing/launcher.log"), logFileLimit);
  EXPECT_FALSE(missingFolder.isOpen());
  missingFolder.append("line\n");
  EXPECT_FALSE(fs::exists(path("missing")));
}

}  // namespace
