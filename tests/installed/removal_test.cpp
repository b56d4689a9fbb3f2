/*
 * Tests how a game folder drops files that a newer list no longer names. checkRemovalPath cleans
 * one listed path or refuses it. planRemoval checks a whole list and splits it into files and
 * folders. removeDropped deletes what such a plan names. Each test runs in a fresh temporary
 * folder that is the working directory. That folder holds launcher.exe, registered as the running
 * program, so relative paths resolve inside it and refusing to remove the running launcher can be
 * checked.
 */
#include "installed/removal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "folder/self_replace.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

// Chosen from the separator, so each case in PathRules runs only on the platform it is written
// for.
const bool kWindows = platform::pathSeparator() == '\\';

// "/" in a cleaned path as the platform writes it.
std::string native(std::string path) {
  // Expected paths are written with "/"; on POSIX this leaves them unchanged, and on Windows it
  // turns "data/old.pak" into "data\old.pak".
  for (char& c : path) {
    if (c == '/') c = platform::pathSeparator();
  }
  return path;
}

// A game folder as the working directory, with a stand-in for the running
// launcher in it; the working directory comes back afterwards.
class Removal : public ::testing::Test {
 protected:
  // The random number in the folder name keeps concurrent runs apart. The launcher's absolute path
  // is registered so that relative spellings such as "bin/../launcher.exe" can be matched against
  // it.
  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("removal-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    write("launcher.exe", "the launcher");
    std::string program;
    // An Error counts as true only on failure, so ASSERT_FALSE means the absolute path was found
    // and written to program.
    ASSERT_FALSE(platform::absolutePath("launcher.exe", program));
    setRunningProgram(program);
  }
  // Clearing the running program keeps it from leaking into later tests. The old working directory
  // comes back before the folder is deleted, because Windows will not remove a folder that is a
  // process's current directory; removal errors are ignored.
  void TearDown() override {
    setRunningProgram("");
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Creates any missing parent folders first. Binary mode keeps the text byte for byte on every
  // platform.
  static void write(const fs::path& file, const std::string& text) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  fs::path previous_;
  fs::path dir_;
};

TEST_F(Removal, PathRules) {
  struct Case {
    std::string listed;
    std::string refusal{};  // a part of the reason; empty when the path may go
    std::string cleaned{};  // with "/", when it may go
    bool folder = false;
    bool onWindows = true;  // the case holds on Windows
    bool onPosix = true;    // and on POSIX
  };
  // "./data//x/../old.pak" cleans to "data/old.pak": "." and empty parts drop out and "x/.."
  // cancels. The NUL case is built with an explicit length of 6, so the byte stays inside the
  // string.
  const std::vector<Case> cases = {
      {"data/old.pak", "", "data/old.pak"},
      {"maps/retired/", "", "maps/retired", true},
      {"./data//x/../old.pak", "", "data/old.pak"},
      {"/data/old.pak", "", "data/old.pak"},  // as an entry name: the leading "/" counts for nothing
      {"launcher.exe.old", "", "launcher.exe.old"},
      {"sub/game.json", "", "sub/game.json"},
      {"launcher.log.txt", "", "launcher.log.txt"},
      {"../outside.txt", "outside the game folder"},
      {"data/../../outside/", "outside the game folder"},
      {"C:/Windows/win.ini", "outside the game folder"},
      {std::string("a/..\0x", 6), "outside the game folder"},
      {"", "the game folder itself"},
      {"./", "the game folder itself"},
      {"data/..", "the game folder itself"},
      {"game.json", "the state file"},
      {"./game.json", "the state file"},
      {"game.json/", "the state file"},
      {"launcher.log", "the launcher's own files"},
      {"launcher.lock", "the launcher's own files"},
      {"data/../launcher.files.json", "the launcher's own files"},
      {"./launcher.sequence", "the launcher's own files"},
      {"launcher.exe", "the running launcher"},
      {"bin/../launcher.exe", "the running launcher"},
      // Names as Windows compares them: letter case and trailing dots and
      // blanks do not count, and "\" separates.
      {"GAME.JSON", "the state file", "", false, true, false},
      {"game.json.", "the state file", "", false, true, false},
      {"Launcher.Lock ", "the launcher's own files", "", false, true, false},
      {"LAUNCHER.EXE", "the running launcher", "", false, true, false},
      {"data\\..\\..\\x", "outside the game folder", "", false, true, false},
      {"data\\old.pak", "", "data/old.pak", false, true, false},
      // Names Windows cannot hold name no file there.
      {"data/nul", "Windows device name NUL", "", false, true, false},
      {"data/Com1.txt", "Windows device name COM1", "", false, true, false},
      {"data/a:b", "the character ':'", "", false, true, false},
      {"data/" + std::string(256, 'x'), "256 UTF-16 units", "", false, true, false},
      {"data/" + std::string(255, 'x'), "", "data/" + std::string(255, 'x')},
      {"data/nul", "", "data/nul", false, false, true},
      // On POSIX every byte counts and "\" is part of a name.
      {"GAME.JSON", "", "GAME.JSON", false, false, true},
      {"LAUNCHER.EXE", "", "LAUNCHER.EXE", false, false, true},
      {"data\\..\\..\\x", "", "data\\..\\..\\x", false, false, true},
  };
  for (const Case& c : cases) {
    // Skips cases marked for the other platform.
    if (kWindows ? !c.onWindows : !c.onPosix) continue;
    std::string cleaned;
    bool folder = false;
    const Error error = checkRemovalPath(c.listed, cleaned, folder);
    // An accepted path must come back with native separators and the right folder flag. For a
    // refusal, only a fragment of the message is matched, so the wording around it may change.
    if (c.refusal.empty()) {
      EXPECT_FALSE(error) << c.listed << ": " << error.message();
      EXPECT_EQ(cleaned, native(c.cleaned)) << c.listed;
      EXPECT_EQ(folder, c.folder) << c.listed;
    } else {
      // ASSERT stops at the first path that is wrongly accepted, before its empty message is
      // searched.
      ASSERT_TRUE(error) << c.listed;
      EXPECT_NE(error.message().find(c.refusal), std::string::npos) << c.listed << " -> " << error.message();
    }
  }
}

TEST_F(Removal, PlanChecksEveryPathAndOrdersFoldersDeepestFirst) {
  RemovalPlan plan;
  // Files keep their listed order. Folders come out deepest first (maps/retired/old, maps/retired,
  // maps, x), so each one is reached only after the folders inside it; the trailing "/" is
  // dropped.
  ASSERT_FALSE(planRemoval({"maps/", "a.txt", "maps/retired/old/", "maps/retired/", "b/c.txt", "x/"}, "2", plan));
  // listed is true here because the list named at least one path.
  EXPECT_TRUE(plan.listed);
  EXPECT_EQ(plan.files, (std::vector<std::string>{"a.txt", native("b/c.txt")}));
  EXPECT_EQ(plan.folders,
            (std::vector<std::string>{native("maps/retired/old"), native("maps/retired"), "maps", "x"}));

  // An empty list is accepted, but the plan then says nothing was listed.
  ASSERT_FALSE(planRemoval({}, "2", plan));
  EXPECT_FALSE(plan.listed);

  // One refused path refuses the whole list, wherever it stands.
  const Error refused = planRemoval({"a.txt", "b/", "../c.txt"}, "2", plan);
  // "../c.txt" comes third, yet the plan is left empty. The message names the path as it was
  // listed.
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("../c.txt"), std::string::npos) << refused.message();
  EXPECT_FALSE(plan.listed);
  EXPECT_TRUE(plan.files.empty());
  EXPECT_TRUE(plan.folders.empty());
}

TEST_F(Removal, RemovesFilesThenTheFoldersLeftEmpty) {
  write("data/old.pak", "old");
  write("data/kept.pak", "kept");
  write("maps/retired/a.map", "a");
  write("maps/retired/deeper/b.map", "b");
  write("mods/player.jar", "the player's own");
  fs::create_directories("empty");
  fs::create_directories("plain-folder");
  write("a-file", "named as a folder");

  RemovalPlan plan;
  // Mixes absent paths (gone.txt, gone/, gone/x.txt), a file path that names a folder
  // (plain-folder) and a folder path that names a file (a-file/). None of these fails the run.
  ASSERT_FALSE(planRemoval({"data/old.pak", "maps/retired/a.map", "maps/retired/deeper/b.map", "maps/retired/",
                            "maps/retired/deeper/", "maps/", "mods/", "empty/", "gone.txt", "gone/", "gone/x.txt",
                            "plain-folder", "a-file/"},
                           "2", plan));
  RemovalCount removed;
  // Files removed: data/old.pak and the two maps. data/kept.pak and mods/player.jar were never
  // listed or still hold content, so they stay.
  ASSERT_FALSE(removeDropped(plan, "2", removed));
  EXPECT_EQ(removed.files, 3u);
  EXPECT_EQ(removed.folders, 4u);  // maps/retired/deeper, maps/retired, maps, empty

  EXPECT_FALSE(fs::exists("data/old.pak"));
  EXPECT_TRUE(fs::exists("data/kept.pak"));
  EXPECT_FALSE(fs::exists("maps"));
  EXPECT_FALSE(fs::exists("empty"));
  EXPECT_TRUE(fs::exists("mods/player.jar")) << "a folder that still holds a file stays";
  EXPECT_TRUE(fs::is_directory("plain-folder")) << "a file path that names a folder leaves it";
  EXPECT_TRUE(fs::is_regular_file("a-file")) << "a folder path that names a file leaves it";
  // launcher.exe was not listed and is left alone.
  EXPECT_TRUE(fs::exists("launcher.exe"));

  // Repeated, as after a run cut short: nothing left to remove, no failure.
  ASSERT_FALSE(removeDropped(plan, "2", removed));
  // The counts start from zero on each call and do not add to the previous run's.
  EXPECT_EQ(removed.files, 0u);
  EXPECT_EQ(removed.folders, 0u);
}

}  // namespace
