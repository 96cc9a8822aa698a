#include "server/protocol/HexText.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::server {
namespace {

TEST(HexText, PercentEncodeKeepsLettersDigitsAndTheGivenBytes) {
  struct Case {
    std::string bytes, safe, encoded;
  };
  const Case cases[] = {
      {"Abc 09", "", "Abc+09"},
      {"a-b_c.d*e!f", "-_.*", "a-b_c.d*e%21f"},                     // the client's form fields
      {"a-b_c.d*e!f$'()@", "!$'()*-.@_", "a-b_c.d*e!f$'()@"},       // the tokens
      {std::string("\0%+\xC3\xBC", 5), "-_.*", "%00%25%2B%C3%BC"},  // NUL, the escapes, UTF-8 bytes
      {"", "-", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.bytes, c.safe), c.encoded) << c.encoded;
}

}  // namespace
}  // namespace tarvo::server
