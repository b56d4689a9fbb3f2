#include "folder/first_write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The check runs once before the first write, however many writes follow,
// and its failure fails only the write it ran for.
TEST(FirstWrite, TheCheckRunsOnceBeforeTheFirstWriteOfAnyKind) {
  std::vector<bool> calls;
  setFolderWriteCheck([&](bool afterDenial) {
    calls.push_back(afterDenial);
    return Error("the folder takes nothing");
  });
  EXPECT_TRUE(beforeFirstWrite());
  EXPECT_FALSE(beforeFirstWrite());
  EXPECT_FALSE(beforeFirstWrite());
  EXPECT_EQ(calls, std::vector<bool>{false});

  setFolderWriteCheck(nullptr);
  EXPECT_FALSE(beforeFirstWrite());
}

}  // namespace
