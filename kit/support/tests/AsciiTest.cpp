/*
 * Checks that the ASCII digit test accepts exactly '0' through '9' among all 256 char values.
 */
#include "kit/support/Ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiTest, DigitsAreTheTenAsciiDigitsOnly) {
  for (int c = -128; c < 128; ++c) {
    EXPECT_EQ(kit::IsAsciiDigit(static_cast<char>(c)), c >= '0' && c <= '9') << "char " << c;
  }
}

}  // namespace
