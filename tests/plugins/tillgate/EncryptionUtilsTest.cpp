/*
 * Checks that HexToAnsi turns each digit pair into one byte, keeps a lone last digit as a byte of
 * its own and throws on a non-hex digit, and that DecryptHexString returns false and empties its
 * output on text it cannot decrypt.
 */
#include "plugins/tillgate/EncryptionUtils.h"

#include <gtest/gtest.h>

#include "common/Object.h"

namespace korva {
namespace {

TEST(EncryptionUtilsTest, HexToAnsiReadsPairsAndALastSingleDigit) {
  EXPECT_EQ(HexToAnsi("4142"), "AB");
  EXPECT_EQ(HexToAnsi("414"), std::string("A\x04"));
  EXPECT_EQ(HexToAnsi("ff00"), std::string("\xff\0", 2));
  EXPECT_THROW(HexToAnsi("4G"), Exception);
}

TEST(EncryptionUtilsTest, WhatDoesNotDecryptGivesFalseAndNoText) {
  for (const char* text : {"", "zz", "00112233", "001122334455667788990011223344",
                           "00112233445566778899001122334455"}) {
    std::string plain = "old";
    EXPECT_FALSE(DecryptHexString(text, plain, kDefaultBodyKey)) << text;
    EXPECT_EQ(plain, "") << text;
  }
}

}  // namespace
}  // namespace korva
