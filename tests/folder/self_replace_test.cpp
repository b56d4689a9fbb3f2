/*
 * Exercises SelfReplacement, which lets the launcher write a new copy of itself. When the target
 * is the running program, set per test with setRunningProgram, the writer gets "<program>.new".
 * commit then swaps it in, by one rename or by first moving the running file to "<program>.old",
 * as platform::renameReplacesRunningProgram decides. commit returns an Error that is empty on
 * success, and a replacement destroyed without commit drops its ".new" file. Any other target is
 * written in place; selfReplacementNames and clearReplacementLeftovers cover recognising the
 * program and removing its side files.
 */
#include "folder/self_replace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

// A folder holding a stand-in for the running program, removed afterwards.
class SelfReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps repeated or parallel runs from sharing one folder.
    dir_ = fs::temp_directory_path() / ("self-replace-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    program_ = path("launcher.exe");
    write(program_, "old launcher");
    // The running program is process-wide state, so every test in this fixture starts with it
    // pointing at this folder's launcher.exe.
    setRunningProgram(program_);
  }
  void TearDown() override {
    // Resets the running program so that later tests do not take a removed file for the launcher.
    setRunningProgram("");
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing, so cleanup cannot abort the
    // test run.
    fs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // On POSIX the new launcher is renamed over the running one: nothing is
  // moved aside, and the name never goes missing. On Windows the running one
  // lies aside afterwards.
  void expectRunningOneAside() const {
    if (platform::renameReplacesRunningProgram()) {
      EXPECT_FALSE(fs::exists(program_ + ".old"));
    } else {
      EXPECT_EQ(read(program_ + ".old"), "old launcher");
    }
  }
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
  {
    // The scope makes the replacement's destructor run before the checks below, as it would when a
    // writer goes out of scope.
    SelfReplacement replacing(other);
    EXPECT_EQ(replacing.path(), other);
    write(replacing.path(), "data");
    // A target that is not the program commits without error, and no .old or .new file appears
    // beside the program.
    EXPECT_FALSE(replacing.commit());
  }
  EXPECT_EQ(read(other), "data");
  EXPECT_EQ(read(program_), "old launcher");
  EXPECT_FALSE(fs::exists(program_ + ".old"));
  EXPECT_FALSE(fs::exists(program_ + ".new"));
}

TEST_F(SelfReplace, NewLauncherIsWrittenBesideAndSwappedIn) {
  {
    SelfReplacement replacing(program_);
    EXPECT_EQ(replacing.path(), program_ + ".new");
    write(replacing.path(), "new launcher");
    EXPECT_EQ(read(program_), "old launcher");
    ASSERT_FALSE(replacing.commit());
  }
  EXPECT_EQ(read(program_), "new launcher");
  expectRunningOneAside();
  EXPECT_FALSE(fs::exists(program_ + ".new"));

  // A second copy of the launcher in the same run goes beside it too, and
  // replaces the first new one; the running program stays aside.
  {
    SelfReplacement again(program_);
    EXPECT_EQ(again.path(), program_ + ".new");
    write(again.path(), "newer launcher");
    EXPECT_EQ(read(program_), "new launcher");
    ASSERT_FALSE(again.commit());
  }
  EXPECT_EQ(read(program_), "newer launcher");
  expectRunningOneAside();
  EXPECT_FALSE(fs::exists(program_ + ".new"));
}

TEST_F(SelfReplace, BrokenOffSecondCopyLeavesTheFirstNewLauncherWhole) {
  {
    SelfReplacement first(program_);
    write(first.path(), "new launcher");
    ASSERT_FALSE(first.commit());
  }
  {
    SelfReplacement second(program_);
    write(second.path(), "newer la");
    // no commit: the write broke off
  }
  // The uncommitted second copy is discarded whole, so a partial write never replaces the working
  // launcher.
  EXPECT_EQ(read(program_), "new launcher");
  expectRunningOneAside();
  EXPECT_FALSE(fs::exists(program_ + ".new"));
}

TEST_F(SelfReplace, TheProgramIsRecognisedUnderOtherNamesAndSwappedUnderItsOwn) {
  struct Case {
    const char* name;
    std::string (*make)(const fs::path& dir, const std::string& program);
  };
  const Case cases[] = {
      {"a hard link to it",
       [](const fs::path& dir, const std::string& program) {
         const std::string link = (dir / "other-name.exe").string();
         fs::create_hard_link(program, link);
         return link;
       }},
      {"a path through another spelling of its folder",
       [](const fs::path& dir, const std::string&) {
         return (dir / "." / "sub" / ".." / "launcher.exe").string();
       }},
      {"a relative path", [](const fs::path&, const std::string&) { return std::string("launcher.exe"); }},
  };
  const fs::path previous = fs::current_path();
  // The relative-path case resolves against the current directory, so the loop runs from inside
  // the test folder; the old directory is restored after the loop.
  fs::current_path(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setRunningProgram(program_);
    write(program_, "old launcher");
    fs::create_directories(dir_ / "sub");
    const std::string target = c.make(dir_, program_);
    // Each spelling maps to the same three names, spelled from program_, so the new launcher lands
    // in program_ and not under the spelling that was used.
    EXPECT_EQ(selfReplacementNames(target), (std::vector<std::string>{program_, program_ + ".new", program_ + ".old"}));
    {
      SelfReplacement replacing(target);
      EXPECT_EQ(replacing.path(), program_ + ".new");
      write(replacing.path(), "new launcher");
      ASSERT_FALSE(replacing.commit());
    }
    EXPECT_EQ(read(program_), "new launcher");
    expectRunningOneAside();
    std::error_code ignored;
    // Removes the link and the moved-aside copy so that the next case starts from a single
    // launcher file.
    fs::remove(dir_ / "other-name.exe", ignored);
    fs::remove(program_ + ".old", ignored);
  }
  fs::current_path(previous);

  // Another file is none of the program's business.
  write(path("data.bin"), "old launcher");
  EXPECT_TRUE(selfReplacementNames(path("data.bin")).empty());
}

TEST_F(SelfReplace, NewLauncherTakesTheRunningOnesPermissionBits) {
  // A distinctive mode (owner rwx, group r-x) shows whether the final bits came from the running
  // file or from the new one, which is narrowed to owner read/write below.
  fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::perms running = fs::status(program_).permissions();
  {
    SelfReplacement replacing(program_);
    write(replacing.path(), "new launcher");
    fs::permissions(replacing.path(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(replacing.commit());
  }
  EXPECT_EQ(fs::status(program_).permissions(), running);
}

TEST_F(SelfReplace, UnfinishedNewLauncherIsDroppedAndTheRunningOneStays) {
  struct Case {
    const char* name;
    bool leftover;  // an older "<name>.old" is there before
    bool written;   // part of the new file was written before the failure
  };
  const Case cases[] = {
      {"nothing written", false, false},
      {"part of the new file written", false, true},
      {"older leftover beside it", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leftover is planted before the replacement exists, so the case shows that an abandoned
    // replacement leaves an unrelated .old alone.
    if (c.leftover) write(program_ + ".old", "older launcher");
    {
      SelfReplacement replacing(program_);
      if (c.written) write(replacing.path(), "new la");
    }
    EXPECT_EQ(read(program_), "old launcher");
    EXPECT_FALSE(fs::exists(program_ + ".new"));
    // A .old file exists afterwards exactly when one was planted: an abandoned write never moves
    // the running launcher aside.
    EXPECT_EQ(fs::exists(program_ + ".old"), c.leftover);
  }
}

TEST_F(SelfReplace, FailedSwapPutsTheRunningLauncherBack) {
  struct Case {
    const char* name;
    bool blockAside;  // "<name>.old" is a folder that cannot be replaced
    bool written;     // the new file is there to move in
  };
  const Case cases[] = {
      {"the running launcher cannot be moved aside", true, true},
      {"the new file cannot be moved in", false, false},
  };
  for (const Case& c : cases) {
    // Nothing is moved aside where one rename replaces the running launcher.
    if (c.blockAside && platform::renameReplacesRunningProgram()) continue;
    SCOPED_TRACE(c.name);
    if (c.blockAside) {
      // A non-empty folder named .old cannot be replaced by a file rename, which makes the
      // move-aside step fail.
      fs::create_directories(program_ + ".old");
      write(program_ + ".old/inside", "x");
    }
    {
      SelfReplacement replacing(program_);
      // In the second case nothing is written, so .new does not exist and moving it in fails.
      if (c.written) write(replacing.path(), "new launcher");
      EXPECT_TRUE(replacing.commit());
    }
    EXPECT_EQ(read(program_), "old launcher");
    EXPECT_FALSE(fs::exists(program_ + ".new"));
    std::error_code ignored;
    fs::remove_all(program_ + ".old", ignored);

    // It still counts as the running program: the next try replaces it.
    SelfReplacement retry(program_);
    // retry is destroyed uncommitted at the end of each iteration, which removes its .new before
    // the next case.
    EXPECT_EQ(retry.path(), program_ + ".new");
  }
}

TEST_F(SelfReplace, LeftoversBesideTheProgramAreRemoved) {
  write(program_ + ".old", "old launcher");
  write(program_ + ".new", "cut sho");
  write(path("other.old"), "kept");
  // Only the program's own .old and .new are removed; another .old file in the same folder is
  // kept, and the program itself is untouched.
  clearReplacementLeftovers();
  EXPECT_FALSE(fs::exists(program_ + ".old"));
  EXPECT_FALSE(fs::exists(program_ + ".new"));
  EXPECT_TRUE(fs::exists(path("other.old")));
  EXPECT_EQ(read(program_), "old launcher");
}

}  // namespace
