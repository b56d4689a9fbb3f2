#include "transfer/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(Download, TheFirstDownloadAboutToHappenRunsTheCheckOnceAndItsFailureSendsNothing) {
  const std::string name = "download-test-first.zip";
  ASSERT_FALSE(std::filesystem::exists(name));
  int runs = 0;
  setBeforeFirstDownload([&runs] {
    ++runs;
    return Error("the folder check failed");
  });

  // A refused path and an empty one download nothing: the check waits.
  EXPECT_TRUE(downloadFile("../" + name));
  EXPECT_TRUE(downloadFile(""));
  EXPECT_EQ(runs, 0);

  const Error error = downloadFile(name);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "the folder check failed");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(std::filesystem::exists(name)) << "no file is opened after a failed check";

  // Once only: a later download goes on without it (to whatever answers on
  // the test server's address, or to nothing).
  downloadFile(name);
  EXPECT_EQ(runs, 1);
  std::filesystem::remove(name);
  setBeforeFirstDownload(nullptr);
}

}  // namespace
