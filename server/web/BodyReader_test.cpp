/*
 * Runs each public reader over tables of bodies and compares what they return or checks that they
 * throw EBadRequest. The cases show the main rules: the reading order is the document order,
 * reading stops early after "params" or "statements", nested values are skipped by depth,
 * parameter names must not repeat, and null reads as an empty value. Byte payloads go through
 * PayloadToText first, so invalid or overlong UTF-8 turns into U+FFFD before any JSON is parsed.
 */
#include "server/web/BodyReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarvo::server {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

TEST(BodyReaderTest, ReadsSqlAndParamsInDocumentOrder) {
  struct Case {
    const char* body;
    const char* sql;
    Params params;
  };
  // The second case gives an empty Sql because the reader stops at the end of "params", before the
  // later "sql". In the last case, null arrives as the reader's default empty null text, and 1.50
  // keeps its raw form instead of being reformatted.
  const Case cases[] = {
      {R"({"sql":"SELECT 1","params":{"NR":"5","Name":"x"}})", "SELECT 1", {{"NR", "5"}, {"Name", "x"}}},
      // "params" ends the reading: a later "sql" is not seen.
      {R"({"params":{"NR":"5"},"sql":"SELECT 1"})", "", {{"NR", "5"}}},
      // Nor is anything after it, however broken.
      {R"({"sql":"S","params":{}} trailing garbage)", "S", {}},
      {R"({"sql":"S","params":{},"x":[[[ )", "S", {}},
      // Other members are skipped, whatever they hold.
      {R"({"v":{"sql":"no","params":{"a":"b"}},"list":[1,[2,{"x":3}]],"sql":"S"})", "S", {}},
      // Names are compared with case.
      {R"({"SQL":"no","sql":"S","Params":{"a":"1"}})", "S", {}},
      // Non-string values are taken as text; names keep their case.
      {R"({"sql":"S","params":{"i":42,"f":1.50,"t":true,"n":null,"a":"A","A":"B"}})",
       "S",
       {{"i", "42"}, {"f", "1.50"}, {"t", "true"}, {"n", ""}, {"a", "A"}, {"A", "B"}}},
      {R"(  {"sql":"\u00e4\n\"x\""}  )", "\xC3\xA4\n\"x\"", {}},
  };
  for (const auto& c : cases) {
    const TRequestStatement s = ReadStatementBody(c.body);
    EXPECT_EQ(s.Sql, c.sql) << c.body;
    EXPECT_EQ(s.Params, c.params) << c.body;
  }
}

TEST(BodyReaderTest, RefusesWhatIsNoStatementBody) {
  // `deep` fails at its first bracket, because the root must be an object. `deepMember` is skipped
  // level by level and then fails only because the text ends before the nesting closes.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepMember = R"({"x":)" + std::string(100000, '{');
  const std::string cases[] = {
      "",
      "   ",
      "null",
      "[1,2]",
      "\"sql\"",
      R"({"sql":"S")",
      R"({"sql":"S","params":{"a":"1","a":"2"}})",
      R"({"sql":"S","params":{"a":{"b":"c"}}})",
      R"({"sql":"S","params":{"a":[1]}})",
      R"({"sql":"S","params":"x"})",
      R"({"sql":{"a":1}})",
      R"({"sql":"S",})",
      R"({"sql":"a)"
      "\x01"
      R"("})",
      deep,
      deepMember,
  };
  for (const auto& body : cases) EXPECT_THROW(ReadStatementBody(body), EBadRequest) << body.substr(0, 40);
}

TEST(BodyReaderTest, DeepNestingInSkippedMembersIsRead) {
  // 100,000 levels inside a member the reader skips: no recursion, no limit.
  const std::string body = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"sql":"S"})";
  EXPECT_EQ(ReadStatementBody(body).Sql, "S");
}

TEST(BodyReaderTest, RandomBytesAreRefused) {
  // The fixed seed keeps the 20 MiB of noise the same on every run.
  std::mt19937 rng(7);
  std::string noise(20 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  EXPECT_THROW(ReadStatementBody(PayloadToText(noise)), EBadRequest);
  EXPECT_THROW(ReadBatchBody(PayloadToText(noise)), EBadRequest);
}

TEST(BodyReaderTest, PayloadTextDropsByteOrderMarkAndReplacesInvalidUtf8) {
  EXPECT_EQ(PayloadToText("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(PayloadToText("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Invalid bytes inside a string still give a readable body.
  EXPECT_EQ(ReadStatementBody(PayloadToText("{\"sql\":\"\xC3(\"}")).Sql, "\xEF\xBF\xBD(");
  // Each of the two invalid bytes becomes U+FFFD, which leaves text that does not start a JSON
  // value.
  EXPECT_THROW(ReadStatementBody(PayloadToText("\xFF\xFE{")), EBadRequest);
  // Overlong forms are no characters: every byte becomes U+FFFD, so an
  // overlong "/" or quotation mark never counts as one.
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> overlong[] = {
      {"\xC0\xAF", r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"\xF0\x80\x80\xAF", r + r + r + r},
      {"\xC1\xBF", r + r},
  };
  for (const auto& [bytes, text] : overlong) EXPECT_EQ(PayloadToText("a" + bytes + "b"), "a" + text + "b");
  // The overlong quotation mark becomes two U+FFFD, so the string runs on to the real quote and
  // takes in the "}".
  EXPECT_EQ(ReadStatementBody(PayloadToText("{\"sql\":\"a\xC0\xA2}\"}")).Sql, "a" + r + r + "}");
}

TEST(BodyReaderTest, BatchReadsEveryStatementInOrder) {
  // QueryBatch stops when the first "statements" array ends. The second "statements", a string
  // that would otherwise fail, is never seen. The empty third object still adds a statement.
  const auto batch = ReadBatchBody(
      R"({"x":1,"statements":[{"params":{"a":"1"},"sql":"S1"},{"sql":"S2","other":[1,{}]},{}],"statements":"ignored"})");
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].Sql, "S1");
  EXPECT_EQ(batch[0].Params, (Params{{"a", "1"}}));
  EXPECT_EQ(batch[1].Sql, "S2");
  EXPECT_TRUE(batch[1].Params.empty());
  EXPECT_EQ(batch[2].Sql, "");
  // The same name in two statements is no repetition.
  EXPECT_EQ(ReadBatchBody(R"({"statements":[{"params":{"a":"1"}},{"params":{"a":"2"}}]})").size(), 2u);
  // Without "statements", the end of the root object stops the reading and leaves the batch empty.
  EXPECT_TRUE(ReadBatchBody(R"({"other":1})").empty());

  const char* refused[] = {
      R"({"statements":{}})",
      R"({"statements":["S"]})",
      R"({"statements":[{"params":{"a":"1","a":"1"}}]})",
      R"({"statements":[{"sql":"S"})",
      "[]",
  };
  for (const char* body : refused) EXPECT_THROW(ReadBatchBody(body), EBadRequest) << body;
}

TEST(BodyReaderTest, RootMemberOfAnnouncement) {
  bool found = false;
  // The nested "url" inside "x" is skipped, and the trailing CR LF is only whitespace after the
  // root.
  EXPECT_EQ(ReadRootMember("{\"x\":{\"url\":\"no\"},\"url\":\"https://a.example\"}\r\n", "url", &found),
            "https://a.example");
  EXPECT_TRUE(found);
  EXPECT_EQ(ReadRootMember(R"({"other":"x"})", "url", &found), "");
  EXPECT_FALSE(found);
  EXPECT_THROW(ReadRootMember("not json\r\n", "url"), EBadRequest);
  // A root string is a scalar in the Start state, so the reader fails.
  EXPECT_THROW(ReadRootMember("\"https://a.example\"", "url"), EBadRequest);
}

TEST(WriteBodyTest, BatchReadsEveryStatementsMemberInOrder) {
  // The "statements" inside "x" is skipped because it is not a root member. The names set is
  // cleared for each element, so "A" and "a" are two names here. Null gives "".
  const auto s = ReadExecuteBatchBody(
      R"({"x":{"statements":[1]},"statements":[{"params":{"A":"1","a":"2"},"sql":"S1"},{"sql":"S2"}],)"
      R"("y":[[]],"statements":[{"sql":"S3","z":{"sql":"nicht"},"params":{"B":null}}]})");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Sql, "S1");
  EXPECT_EQ(s[0].Params, (Params{{"A", "1"}, {"a", "2"}}));
  EXPECT_EQ(s[1].Sql, "S2");
  EXPECT_TRUE(s[1].Params.empty());
  EXPECT_EQ(s[2].Sql, "S3");
  EXPECT_EQ(s[2].Params, (Params{{"B", ""}}));
  EXPECT_TRUE(ReadExecuteBatchBody(R"({"statements":[]})").empty());
  EXPECT_TRUE(ReadExecuteBatchBody(R"({})").empty());
}

TEST(WriteBodyTest, UnreadableBatchesAreBadRequests) {
  const char* cases[] = {
      "",
      "[]",
      R"({"statements":{}})",
      R"({"statements":[1]})",
      R"({"statements":[{"sql":["S"]}]})",
      R"({"statements":[{"sql":"S","params":{"A":"1","A":"2"}}]})",
      R"({"statements":[{"sql":"S","params":{"A":{}}}]})",
      R"({"statements":[{"sql":"S"}],"statements":[{"sql":"T"})",  // cut short
      R"({"statements":[{"sql":"S"}]} trailing)",
  };
  for (const char* c : cases) {
    // ExecuteBatch stops at the end of the root object, so the trailing word is never parsed and
    // the one statement is returned.
    if (std::string_view(c).find("trailing") != std::string_view::npos) {
      // Nothing after the root object is read.
      EXPECT_EQ(ReadExecuteBatchBody(c).size(), 1u);
      continue;
    }
    EXPECT_THROW(ReadExecuteBatchBody(c), EBadRequest) << c;
  }
}

TEST(WriteBodyTest, InvokeBodyUpperCasesNamesAndStopsAfterParams) {
  // UpperText maps ü (C3 BC) to Ü (C3 9C). ß (C3 9F) is outside the A0..BE range and stays as it
  // is. The trailing "method":1 and the missing brace are never read.
  TRequestStatement s = ReadInvokeBody(R"({"method":"decrypt","params":{"value":"x","gr\u00fc\u00df":"y"},"method":1)");
  EXPECT_EQ(s.Sql, "decrypt");
  EXPECT_EQ(s.Params, (Params{{"VALUE", "x"}, {"GR\xC3\x9C\xC3\x9F", "y"}}));
  // "params" first: the method stays empty.
  s = ReadInvokeBody(R"({"params":{"Value":"x"},"method":"Encrypt"})");
  EXPECT_EQ(s.Sql, "");
  EXPECT_THROW(ReadInvokeBody(R"({"method":"Encrypt","params":{"Value":"x","VALUE":"y"}})"), EBadRequest);
  // ä upper-cases to Ä, so the two names collide after upper-casing.
  EXPECT_THROW(ReadInvokeBody(R"({"method":"Encrypt","params":{"\u00e4":"x","\u00c4":"y"}})"), EBadRequest);
  // An object under the text key fails instead of being skipped.
  EXPECT_THROW(ReadInvokeBody(R"({"method":{"x":1}})"), EBadRequest);
  EXPECT_THROW(ReadInvokeBody("kein json"), EBadRequest);
}

}  // namespace
}  // namespace tarvo::server
