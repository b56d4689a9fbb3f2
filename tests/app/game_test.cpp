#include "app/game.hpp"
#include "console/console_writer.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh, empty working directory.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("launcher-game-test-" + std::to_string(random()));
    fs::create_directories(folder_);
    fs::current_path(folder_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::permissions(folder_ / "game.json", fs::perms::owner_all, fs::perm_options::add,
                    ignored_);
    fs::remove_all(folder_);
  }

  static void writeFile(const std::string& content) {
    std::ofstream("game.json", std::ios::binary) << content;
  }
  static std::string readFile() {
    std::ifstream in("game.json", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // The messages of the lines written while `action` ran, without their time
  // stamps.
  template <typename Action>
  static std::vector<std::string> logged(Action action) {
    ::testing::internal::CaptureStderr();
    action();
    consoleWriter().flush();  // the lines reach standard error on the writer's thread
    std::stringstream output(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);) {
      lines.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
    }
    return lines;
  }

  fs::path previous_;
  fs::path folder_;
  std::error_code ignored_;
};

using Lines = std::vector<std::string>;

TEST_F(StateFile, MissingFile) {
  EXPECT_EQ(logged([] { EXPECT_FALSE(isInstalled()); }), Lines{"INFO Can't find gameInfo file."});

  Lines lines = logged([] {
    auto [game, error] = getGameInfo();
    EXPECT_TRUE(error);
    EXPECT_TRUE(game.Version.empty());
  });
  EXPECT_EQ(lines, Lines{"INFO Can't find gameInfo file."});

  lines = logged([] { EXPECT_TRUE(updateVersion("1.0")); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR Can't open gameInfo file: file=", 0), 0u) << lines[0];
  EXPECT_FALSE(fs::exists("game.json"));
}

TEST_F(StateFile, ReadsAsTheTableSays) {
  struct Case {
    const char* content;
    bool installed;
    const char* installedLine;
    bool readFails;
  };
  const Case cases[] = {
      {"", false, "INFO Can't read gameInfo file.", true},
      {"{}", false, "INFO gameInfo file does not contain key version.", false},
      {"null", false, "INFO gameInfo file does not contain key version.", false},
      {"{\"version\": null}", false, "INFO gameInfo file does not contain key version.", false},
      {"{\"Version\": \"1\"}", true, "INFO Game is installed.", false},
      {"{\"version\": \" \"}", true, "INFO Game is installed.", false},
      {"{\"version\": \"1\", \"keep_downloads\": \"true\"}", false,
       "INFO Can't read gameInfo file.", true},
      {"\xEF\xBB\xBF{\"version\": \"1\"}", false, "INFO Can't read gameInfo file.", true},
  };
  for (const Case& c : cases) {
    writeFile(c.content);
    EXPECT_EQ(logged([&] { EXPECT_EQ(isInstalled(), c.installed) << c.content; }),
              Lines{c.installedLine})
        << c.content;
    Lines lines = logged([&] {
      auto [game, error] = getGameInfo();
      EXPECT_EQ(static_cast<bool>(error), c.readFails) << c.content;
      if (error) {
        EXPECT_TRUE(game.Version.empty());
      }
    });
    EXPECT_EQ(lines, c.readFails ? Lines{"INFO Can't read gameInfo file."} : Lines{}) << c.content;
  }
}

TEST_F(StateFile, UpdateVersionKeepsTheOtherFieldsInTheWrittenLayout) {
  writeFile("{\"Path\": \"C:\\\\Games\", \"version\": \"1.0\", \"KEEP_DOWNLOADS\": true,\n"
            " \"no_launch\": true, \"extra\": {\"deep\": [1, 2]}}");
  EXPECT_EQ(logged([] { EXPECT_FALSE(updateVersion("1.1<&>")); }), Lines{});
  EXPECT_EQ(readFile(),
            "{\n"
            "  \"path\": \"C:\\\\Games\",\n"
            "  \"version\": \"1.1\\u003c\\u0026\\u003e\",\n"
            "  \"keep_downloads\": true,\n"
            "  \"no_launch\": true\n"
            "}");
  auto [game, error] = getGameInfo();
  EXPECT_FALSE(error);
  EXPECT_EQ(game.Version, "1.1<&>");
  EXPECT_EQ(game.Path, "C:\\Games");
  EXPECT_TRUE(game.KeepDownloads);
  EXPECT_TRUE(game.NoLaunch);
}

TEST_F(StateFile, UpdateVersionWritesNothingWhenItCannotDecode) {
  for (const char* content : {"", "{\"keep_downloads\": \"true\"}"}) {
    writeFile(content);
    EXPECT_EQ(logged([] { EXPECT_TRUE(updateVersion("2")); }), Lines{}) << content;
    EXPECT_EQ(readFile(), content);
  }
}

TEST_F(StateFile, ReadOnlyFileRefusesTheRewriteAndKeepsItsContent) {
  const std::string content = "{\"version\": \"1.0\"}";
  writeFile(content);
  fs::permissions("game.json", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The failure is the player's to fix, so it is told, naming the file.
  const Lines lines = logged([] { EXPECT_TRUE(updateVersion("2.0")); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR Can't write gameInfo file: file=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("game.json"), std::string::npos) << lines[0];
  EXPECT_EQ(readFile(), content);
}

TEST_F(StateFile, RewriteKeepsTheFileMode) {
  if (platform::pathSeparator() == '\\') GTEST_SKIP() << "Windows files have no permission bits";
  writeFile("{}");
  fs::permissions("game.json", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(updateVersion("3"));
  EXPECT_EQ(fs::status("game.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing is left beside it.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(".")) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"game.json"});
}

}  // namespace
