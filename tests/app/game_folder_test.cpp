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

TEST(GameFolder, OnlyTheFoldersOwnSecurityOnThisComputerCallsForElevation) {
  // The folder's access as the platform reads it.
  const platform::FolderAccess writable{false, false, true};
  const platform::FolderAccess aclDenies{false, true, true};            // the player's token only
  const platform::FolderAccess aclDeniesAdministrators{false, true, false};
  const platform::FolderAccess network{true, true, true};
  const platform::FolderAccess networkOtherwise{true, false, true};
  using D = FolderDecision;
  using C = DenialCause;
  const struct {
    const char* name;
    bool denied;  // the probe, or a later write, was denied
    platform::FolderAccess access;
    bool elevated, restarted, canStart;
    FolderDecision decision;
    DenialCause cause;
  } cases[] = {
      {"nothing denied", false, writable, false, false, true, D::Write, C::None},
      {"ACL denial", true, aclDenies, false, false, true, D::Elevate, C::None},
      // A new file is taken, but game.json may not be written over.
      {"ACL denies the overwrite only", false, aclDenies, false, false, true, D::Elevate, C::None},
      {"other denial (Controlled folder access)", true, writable, false, false, true, D::Explain,
       C::NotTheFolderSecurity},
      {"network folder, ACL denial", true, network, false, false, true, D::Explain, C::Network},
      {"network folder, other denial", true, networkOtherwise, false, false, true, D::Explain, C::Network},
      {"elevated already", true, aclDenies, true, false, true, D::Explain, C::EvenAdministrators},
      {"restarted already", true, aclDenies, false, true, true, D::Explain, C::EvenAdministrators},
      {"administrators denied too", true, aclDeniesAdministrators, false, false, true, D::Explain,
       C::EvenAdministrators},
      {"no elevation prompt (POSIX)", true, aclDenies, false, false, false, D::Write, C::None},
      {"no elevation prompt, other denial", true, writable, false, false, false, D::Write, C::None},
  };
  for (const auto& c : cases) {
    FolderFacts facts;
    facts.denied = c.denied;
    facts.access = c.access;
    facts.elevated = c.elevated;
    facts.restarted = c.restarted;
    facts.canStartElevated = c.canStart;
    DenialCause cause = C::EvenAdministrators;
    EXPECT_EQ(decideFolder(facts, cause), c.decision) << c.name;
    EXPECT_EQ(cause, c.cause) << c.name;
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
