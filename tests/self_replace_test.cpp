#include "self_replace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A folder holding a stand-in for the running program, removed afterwards.
class SelfReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("self-replace-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    program_ = path("launcher.exe");
    write(program_, "old launcher");
    setRunningProgram(program_);
  }
  void TearDown() override {
    setRunningProgram("");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static void write(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string program_;
};

TEST_F(SelfReplace, OtherFilesAreWrittenInPlace) {
  const std::string other = path("launcher.exe.txt");
  write(other, "data");
  {
    SelfReplacement replacing(other);
    EXPECT_FALSE(replacing.error());
    EXPECT_EQ(read(other), "data");
  }
  EXPECT_EQ(read(program_), "old launcher");
  EXPECT_FALSE(fs::exists(program_ + ".old"));
}

TEST_F(SelfReplace, CommittedNewLauncherStaysAndTheRunningOneWaitsAside) {
  {
    SelfReplacement replacing(program_);
    ASSERT_FALSE(replacing.error());
    EXPECT_FALSE(fs::exists(program_));
    EXPECT_EQ(read(program_ + ".old"), "old launcher");
    write(program_, "new launcher");
    replacing.commit();
  }
  EXPECT_EQ(read(program_), "new launcher");
  EXPECT_EQ(read(program_ + ".old"), "old launcher");

  // The file now at the path is not the running program: a second copy of
  // the launcher in the same run is written in place, and a failed one does
  // not bring the running program back over it.
  {
    SelfReplacement again(program_);
    EXPECT_FALSE(again.error());
    write(program_, "newer, but cut");
  }
  EXPECT_EQ(read(program_), "newer, but cut");
  EXPECT_EQ(read(program_ + ".old"), "old launcher");
}

TEST_F(SelfReplace, FailedWritePutsTheRunningLauncherBack) {
  struct Case {
    const char* name;
    bool leftover;     // an older "<name>.old" is there before
    bool createdFile;  // the new file was created before the failure
  };
  const Case cases[] = {
      {"nothing written", false, false},
      {"part of the new file written", false, true},
      {"older leftover beside it", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(program_, "old launcher");
    if (c.leftover) write(program_ + ".old", "older launcher");
    {
      SelfReplacement replacing(program_);
      ASSERT_FALSE(replacing.error());
      if (c.createdFile) write(program_, "new la");
    }
    EXPECT_EQ(read(program_), "old launcher");
    EXPECT_FALSE(fs::exists(program_ + ".old"));

    // And the next try moves it aside again.
    {
      SelfReplacement retry(program_);
      EXPECT_FALSE(retry.error());
      EXPECT_FALSE(fs::exists(program_));
    }
    EXPECT_EQ(read(program_), "old launcher");
  }
}

TEST_F(SelfReplace, LeftoverThatCannotBeReplacedKeepsTheLauncherInPlace) {
  fs::create_directories(program_ + ".old");
  write(program_ + ".old/inside", "x");
  {
    SelfReplacement replacing(program_);
    EXPECT_TRUE(replacing.error());
    EXPECT_EQ(read(program_), "old launcher");
  }
  EXPECT_EQ(read(program_), "old launcher");
}

TEST_F(SelfReplace, StartRemovesTheLeftoverBesideTheProgram) {
  write(program_ + ".old", "old launcher");
  write(path("other.old"), "kept");
  startSelfReplacement();
  EXPECT_FALSE(fs::exists(program_ + ".old"));
  EXPECT_TRUE(fs::exists(path("other.old")));
  EXPECT_EQ(read(program_), "old launcher");
}

}  // namespace
