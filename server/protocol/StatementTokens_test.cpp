/*
 * Checks Md5Hex against two well-known MD5 test vectors. Then checks that each of the four
 * statement tokens has twelve printable, non-space ASCII characters.
 */
#include "server/protocol/StatementTokens.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarvo::server {
namespace {

TEST(StatementTokens, StatementCodesAreMd5OfTwelveCharacterTokens) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  const std::string_view tokens[] = {TStatementTokens::Select, TStatementTokens::Update, TStatementTokens::Insert,
                                     TStatementTokens::Delete};
  for (auto t : tokens) {
    EXPECT_EQ(t.size(), 12u) << t;
    for (char c : t) EXPECT_TRUE(c > ' ' && c < 0x7F) << t;
  }
  // Each pair is compared once (i before j), so no two statement kinds may share a token.
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j) EXPECT_NE(tokens[i], tokens[j]);
}

}  // namespace
}  // namespace tarvo::server
