#include "app/launcher_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "console/console_writer.hpp"

namespace {

namespace fs = std::filesystem;

class LauncherLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("launcher-lock-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string lockPath() const { return (dir_ / "launcher.lock").string(); }

  fs::path dir_;
};

// Each LauncherLock opens the file anew, as a second process would: the lock
// belongs to the open file, not to the process.
TEST_F(LauncherLockTest, ASecondLauncherFindsTheLockHeldUntilTheFirstLetsGo) {
  LauncherLock first(lockPath());
  ASSERT_TRUE(first.take());
  EXPECT_TRUE(first.taken());

  LauncherLock second(lockPath());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(second.take());
  consoleWriter().flush();  // lines reach standard error on the writer's thread
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("INFO Another launcher is already running in this folder; this one stops."),
            std::string::npos)
      << said;
  EXPECT_FALSE(second.taken());

  first.release();
  EXPECT_FALSE(first.taken());
  EXPECT_TRUE(second.take());
  EXPECT_TRUE(second.taken());
}

TEST_F(LauncherLockTest, TheLockEndsWithItsObject) {
  {
    LauncherLock first(lockPath());
    ASSERT_TRUE(first.take());
  }
  LauncherLock second(lockPath());
  EXPECT_TRUE(second.take());
  EXPECT_TRUE(second.taken());
}

TEST_F(LauncherLockTest, AFolderThatTakesNoLockFileIsNoReasonToStop) {
  LauncherLock lock((dir_ / "missing-folder" / "launcher.lock").string());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(lock.take());
  consoleWriter().flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(lock.taken());
}

// Windows refuses every removal or renaming of the held file, which shares
// nothing; POSIX allows both, and the lock on the folder keeps the second
// launcher out all the same. The first then puts its file back at the path.
TEST_F(LauncherLockTest, ALockFileRemovedOrReplacedUnderTheFirstLetsNoSecondIn) {
#ifdef _WIN32
  constexpr bool kNameCanChange = false;
#else
  constexpr bool kNameCanChange = true;
#endif
  const fs::path other = dir_ / "other";
  struct Case {
    const char* what;
    std::function<bool()> change;  // true when the name changed
  };
  const Case cases[] = {
      {"removed", [&] {
         std::error_code error;
         return fs::remove(lockPath(), error);
       }},
      {"replaced", [&] {
         std::ofstream(other) << "another file";
         std::error_code error;
         fs::rename(other, lockPath(), error);
         return !error;
       }},
  };
  for (const Case& c : cases) {
    LauncherLock first(lockPath());
    ASSERT_TRUE(first.take()) << c.what;
    EXPECT_EQ(c.change(), kNameCanChange) << c.what;

    ::testing::internal::CaptureStderr();
    LauncherLock second(lockPath());
    EXPECT_FALSE(second.take()) << c.what;
    EXPECT_FALSE(second.taken()) << c.what;
    EXPECT_TRUE(first.keep()) << c.what;
    EXPECT_TRUE(first.taken()) << c.what;
    LauncherLock third(lockPath());
    EXPECT_FALSE(third.take()) << c.what;
    consoleWriter().flush();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("INFO Another launcher is already running in this folder; this one stops."),
              std::string::npos)
        << c.what << ": " << said;
    EXPECT_EQ(said.find("INFO The launcher's lock file was removed; taking it again.") != std::string::npos,
              kNameCanChange)
        << c.what << ": " << said;

    first.release();
    LauncherLock fourth(lockPath());
    EXPECT_TRUE(fourth.take()) << c.what;
    EXPECT_TRUE(fourth.taken()) << c.what;
    std::error_code ignored;
    fs::remove(other, ignored);
  }
}

#ifndef _WIN32
// A launcher that locks the file alone (an older one) may take a new file
// at the path: the first then leaves the folder to it.
TEST_F(LauncherLockTest, ALauncherThatTookTheNewFileKeepsItAndTheFirstStops) {
  LauncherLock first(lockPath());
  ASSERT_TRUE(first.take());
  ASSERT_TRUE(fs::remove(lockPath()));
  platform::FileLock fileOnly;
  ASSERT_EQ(platform::FileLock::take(lockPath(), fileOnly), platform::FileLock::Outcome::Taken);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(first.keep());
  consoleWriter().flush();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("INFO Another launcher is already running in this folder; this one stops."),
            std::string::npos)
      << said;
  EXPECT_FALSE(first.taken());
}

// Where no lock file can be made (a folder stands at its name), the folder's
// lock alone keeps a second launcher out.
TEST_F(LauncherLockTest, TheFoldersLockHoldsWithoutItsFile) {
  fs::create_directories(lockPath());
  LauncherLock first(lockPath());
  ASSERT_TRUE(first.take());
  EXPECT_TRUE(first.taken());
  EXPECT_TRUE(first.keep());
  LauncherLock second(lockPath());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(second.take());
  consoleWriter().flush();
  ::testing::internal::GetCapturedStderr();
  first.release();
  EXPECT_TRUE(second.take());
}
#endif

}  // namespace
