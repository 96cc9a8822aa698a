/*
 * Checks AppendJsonString against a table of inputs and their expected JSON texts, and checks that
 * TJsonWriter places commas and colons in nested arrays and objects without any whitespace.
 */
#include "server/protocol/JSONSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::server {
namespace {

// Runs AppendJsonString on an empty string, so each case compares the whole quoted output, quotes
// included.
std::string Json(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesExactlyTheProtocolSet) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"/", "\"/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x0B\x1F", "\"\\u0001\\u000B\\u001F\""},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F \xE2\x82\xAC", "\"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F \xE2\x82\xAC\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Bytes that are no UTF-8 never reach the output as they are.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // Streams the input on failure, so the failing case shows in the test log.
  for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.out) << c.in;
}

TEST(JsonWriterTest, WritesCompactNesting) {
  std::string out;
  TJsonWriter w(out);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.Member("a", "1");
  w.Member("b", "");
  w.EndObject();
  w.EndArray();
  w.Key("meta");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  // The expected text holds empty and filled containers side by side. No comma is written inside
  // `[]` or `{}`. A value after a closed container or a finished member gets one.
  EXPECT_EQ(out, R"({"data":[[],{"a":"1","b":""}],"meta":{}})");
}

}  // namespace
}  // namespace tarvo::server
