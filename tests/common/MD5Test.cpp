/*
 * Checks that MD5OfAnsiString hashes a string's bytes and MD5DigestToHex prints the digest as
 * upper-case hex, against known digests for seven inputs from empty to eighty bytes.
 */
#include "common/MD5.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(MD5Test, GivesTheStandardTestSuiteDigestsInUpperCaseHex) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [input, digest] : cases)
    EXPECT_EQ(MD5DigestToHex(MD5OfAnsiString(input)), digest) << input;
}

TEST(MD5Test, HashesExactlyTheBytesGivenIncludingNul) {
  // The explicit length 3 keeps the NUL and the b; a plain literal would end at the NUL and hash
  // just "a".
  const std::string withNul("a\0b", 3);
  EXPECT_NE(MD5DigestToHex(MD5OfAnsiString(withNul)), MD5DigestToHex(MD5OfAnsiString("a")));
}

}  // namespace
}  // namespace korva
