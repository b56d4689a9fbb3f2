#include "app/game_folder.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GameFolder, InsideTheWindowsFolderByWholeComponents) {
  // Both sides as platform::pathIdentity gives them on Windows: upper case,
  // backslashes.
  const struct {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"C:\\WINDOWS", "C:\\WINDOWS", true},
      {"C:\\WINDOWS\\", "C:\\WINDOWS", true},
      {"C:\\WINDOWS\\SYSTEM32", "C:\\WINDOWS", true},
      {"C:\\WINDOWS\\SYSWOW64\\GAME", "C:\\WINDOWS", true},
      {"C:\\WINDOWS\\SYSTEM32", "C:\\WINDOWS\\", true},
      {"C:\\WINDOWSGAMES", "C:\\WINDOWS", false},
      {"C:\\WINDOWS.OLD\\GAME", "C:\\WINDOWS", false},
      {"C:\\GAMES\\WINDOWS", "C:\\WINDOWS", false},
      {"D:\\WINDOWS", "C:\\WINDOWS", false},
      {"C:\\WIN", "C:\\WINDOWS", false},
      {"C:\\", "C:\\WINDOWS", false},
      {"C:\\PROGRAM FILES\\GAME", "C:\\WINDOWS", false},
      {"C:\\ANYTHING", "C:\\", true},
      {"\\\\SERVER\\SHARE\\WINDOWS\\X", "\\\\SERVER\\SHARE\\WINDOWS", true},
      {"C:\\WINDOWS", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathInside(c.path, c.folder, '\\'), c.inside) << c.path << " in " << c.folder;
  }
  EXPECT_TRUE(pathInside("/usr/share", "/usr", '/'));
  EXPECT_FALSE(pathInside("/usrlocal", "/usr", '/'));
}

TEST(GameFolder, OnlyADeniedFolderOfANonElevatedFirstLauncherRestarts) {
  using platform::NewFile;
  const struct {
    NewFile probe;
    bool elevated, restarted, canStart, restart;
  } cases[] = {
      {NewFile::Denied, false, false, true, true},
      {NewFile::Denied, true, false, true, false},   // elevated already: the download shows why
      {NewFile::Denied, false, true, true, false},   // a restarted launcher never restarts again
      {NewFile::Denied, false, false, false, false}, // POSIX: no elevation prompt
      {NewFile::Created, false, false, true, false},
      {NewFile::Failed, false, false, true, false},  // a full disk, a name taken: elevation would not help
      {NewFile::Denied, true, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldRestartElevated(c.probe, c.elevated, c.restarted, c.canStart), c.restart)
        << static_cast<int>(c.probe) << c.elevated << c.restarted << c.canStart;
  }
}

TEST(GameFolder, TheElevatedLauncherGetsTheMarkerAndVerify) {
  EXPECT_EQ(elevatedRestartParameters(false), "--elevated-restart");
  EXPECT_EQ(elevatedRestartParameters(true), "--elevated-restart --verify");

  const char* argv[] = {"launcher", "--verify", "--elevated-restart", nullptr};
  EXPECT_TRUE(hasArgument(3, argv, "--elevated-restart"));
  EXPECT_TRUE(hasArgument(3, argv, "--verify"));
  EXPECT_FALSE(hasArgument(3, argv, "--other"));
  EXPECT_FALSE(hasArgument(1, argv, "launcher")) << "argv[0] is the program, not an argument";
}

}  // namespace
