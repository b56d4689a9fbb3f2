#include "app/launcher_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

// On Windows the held file shares nothing, so it cannot be removed while the
// lock lasts; on POSIX it can, and a launcher that finds its file gone takes
// the lock again at the path, or stops when another one already holds it.
TEST_F(LauncherLockTest, ALockWhoseFileWasRemovedIsTakenAgainOrLeftToTheOneHoldingItNow) {
  LauncherLock first(lockPath());
  ASSERT_TRUE(first.take());
  EXPECT_TRUE(first.keep());
  std::error_code removed;
  if (!fs::remove(lockPath(), removed)) GTEST_SKIP() << "the held lock file cannot be removed here";

  EXPECT_TRUE(first.keep());  // taken again, on a new file at the path
  EXPECT_TRUE(fs::exists(lockPath()));
  LauncherLock second(lockPath());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(second.take());

  // Removed again, and a second launcher takes the new file first.
  fs::remove(lockPath());
  LauncherLock third(lockPath());
  EXPECT_TRUE(third.take());
  EXPECT_FALSE(first.keep());
  consoleWriter().flush();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("INFO The launcher's lock file was removed; taking it again."), std::string::npos) << said;
}

}  // namespace
