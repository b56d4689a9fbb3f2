/*
 * Checks that a default Error converts to false and one carrying a message converts to true.
 */
#include <gtest/gtest.h>
#include "base/error.hpp"
TEST(ErrorValue, EmptyIsSuccess) { EXPECT_FALSE(Error()); EXPECT_TRUE(Error("x")); }
