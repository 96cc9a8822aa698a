/*
 * Unit tests for the legacy endpoints' text work: the two-stage JSON escaping of legacy values,
 * form-field parsing and lookup, the settings translated into platform notation, RTF and plain
 * blobs converted to CR LF lines through the data module's converter, and the trimming of
 * "/updateblob" error messages. Each test builds its inputs in place and needs no database.
 */
#include "server/web/WebLegacy.h"

#include <gtest/gtest.h>

#include "common/RtfToText.h"
#include "server/web/DataModul.h"

namespace tarvo::server {
namespace {

TEST(LegacyTest, EscapeJsonTextInItsOrder) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The cases show slash and backslash escaped, CR LF BS TAB FF as named escapes, other control
  // bytes (NUL included) turned into blanks, and double quotes and UTF-8 bytes left as they are.
  const Case cases[] = {
      {"a/b", "a\\/b"},
      {"a\\b", "a\\\\b"},
      {"\\/", "\\\\\\/"},
      {"x\r\ny", "x\\r\\ny"},
      {"\b\t\f", "\\b\\t\\f"},
      {std::string("a\0b\x01\x1F", 5), "a b  "},
      {"\"zitiert\"", "\"zitiert\""},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonText(c.text), c.escaped) << c.text;
}

TEST(LegacyTest, EscapeJsonTextOfAnEightMegabyteValue) {
  // A "/" every 64 bytes and a backslash every 4096: the text grows by one
  // byte per such character, and every one of them is escaped in place.
  std::string value(8 << 20, 'x');
  // Positions 63, 127, ... hold "/"; since 4095 is 64 * 64 - 1, each backslash position overwrites
  // one of these slashes.
  for (size_t i = 63; i < value.size(); i += 64) value[i] = '/';
  for (size_t i = 4095; i < value.size(); i += 4096) value[i] = '\\';
  const std::string escaped = EscapeJsonText(value);
  // Every escaped character adds exactly one byte, and the special characters number size / 64 in
  // all (slashes plus backslashes).
  ASSERT_EQ(escaped.size(), value.size() + value.size() / 64);
  size_t slashes = 0, backslashes = 0;
  // Every backslash begins a pair (backslash and "/", or two backslashes);
  // no "/" stands alone.
  for (size_t i = 0; i < escaped.size(); ++i) {
    ASSERT_NE(escaped[i], '/') << i;
    if (escaped[i] != '\\') continue;
    ASSERT_LT(i + 1, escaped.size());
    ++i;
    if (escaped[i] == '/')
      ++slashes;
    else if (escaped[i] == '\\')
      ++backslashes;
    else
      FAIL() << i;
  }
  // For 8 MiB that is 131072 - 2048 = 129024 slashes and 2048 backslashes.
  EXPECT_EQ(slashes, value.size() / 64 - value.size() / 4096);
  EXPECT_EQ(backslashes, value.size() / 4096);
  // 63 "x", then the escaped slash (two bytes), then the next "x": 66 bytes.
  EXPECT_EQ(escaped.substr(0, 66), std::string(63, 'x') + "\\/x");
}

TEST(LegacyTest, TwoStagesOfTheLegacyJsonString) {
  std::string out;
  AppendLegacyJsonString(out, EscapeJsonText("a/b"));
  // a, three backslashes, /, b: a JSON reader sees a, backslash, /, b.
  EXPECT_EQ(out, "\"a\\\\\\/b\"");
  out.clear();
  AppendLegacyJsonString(out, EscapeJsonText("1\n2 \"q\""));
  EXPECT_EQ(out, "\"1\\\\n2 \\\"q\\\"\"");
  out.clear();
  // The second stage turns BS TAB LF FF CR into named escapes, yet lets 0x01 and the three-byte
  // UTF-8 sequence pass unchanged.
  AppendLegacyJsonString(out, "\b\t\n\f\r\x01\xE2\x80\xA8");
  EXPECT_EQ(out, "\"\\b\\t\\n\\f\\r\x01\xE2\x80\xA8\"");
}

TEST(LegacyTest, FormFields) {
  const TFormFields f =
      ParseFormFields("SQL=SELECT+1+FROM+RDB%24DATABASE&statement=abc&&leer=&ohne&x=a%3Db%ZZ&sql=zwei");
  // Seven pieces, minus the empty one between "&&", give six fields; f[1] is "statement" and f[5]
  // the second "sql".
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"SQL", "SELECT 1 FROM RDB$DATABASE"}));
  EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"leer", ""}));
  EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"ohne", ""}));
  // "%3D" decodes to "=", while "%ZZ" lacks hex digits and stays literal.
  EXPECT_EQ(f[4].second, "a=b%ZZ");
  // Both "SQL" and "sql" are present; lookup ignores letter case and returns the first match.
  EXPECT_EQ(FormField(f, "sql"), "SELECT 1 FROM RDB$DATABASE");  // the first, any letter case
  EXPECT_EQ(FormField(f, "Statement"), "abc");
  EXPECT_EQ(FormField(f, "fehlt"), "");
  EXPECT_TRUE(ParseFormFields("").empty());
  EXPECT_EQ(ParseFormFields("a=%").at(0).second, "%");
  EXPECT_EQ(ParseFormFields("a=%4").at(0).second, "%4");
}

TEST(LegacyTest, SettingsInThePlatformsNotation) {
  struct Case {
    const char* date;
    char dateSep;
    const char* time;
    const char* dateFormat;
    const char* timeFormat;
  };
  const Case cases[] = {
      {"dd.MM.yyyy", '.', "hh:mm", "d.m.Y", "H:i"},       {"M/d/yyyy", '/', "h:mm", "m/d/Y", "h:i"},
      {"yyyy/MM/dd", '-', "HH:mm", "Y-m-d", "H:i"},       {"d.M.yy", '.', "hh:mm", "d.m.y", "H:i"},
      {"ddd dd.MM.yyyy", '.', "hh:mm", "d d.m.Y", "H:i"},
  };
  for (const auto& c : cases) {
    // German settings supply the fields the cases leave alone, such as the time separator and
    // currency used by the JSON check below.
    FormatSettings s = FormatSettings::German();
    s.ShortDateFormat = c.date;
    s.DateSeparator = c.dateSep;
    s.ShortTimeFormat = c.time;
    EXPECT_EQ(PlatformDateFormat(s), c.dateFormat) << c.date;
    EXPECT_EQ(PlatformTimeFormat(s), c.timeFormat) << c.time;
  }
  EXPECT_EQ(SettingsJson(FormatSettings::German()),
            "{\"dateformat\":\"d.m.Y\",\"timeformat\":\"H:i\",\"dateseparator\":\".\",\"timeseparator\":\":\","
            "\"currencystring\":\"\xE2\x82\xAC\"}");
}

TEST(LegacyTest, RtfBlobToTextGivesOneLinePerParagraph) {
  int calls = 0;
  // The lambda counts its calls so the test can tell that RtfBlobToText went through this
  // converter.
  TDatamod datamod([&calls](const std::string& rtf) {
    ++calls;
    return RtfToText(rtf);
  });
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Text without an RTF header is read as the system code page; bare LF and CR become CR LF, a
  // final CR LF is added, and empty input stays empty.
  const Case cases[] = {
      {"{\\rtf1\\ansi Hallo\\par Welt}", "Hallo\r\nWelt\r\n"},
      {"{\\rtf1\\ansi Gr\\'fc\\'dfe\\par}",
       "Gr\xC3\xBC\xC3\x9F"
       "e\r\n"},
      {"Gr\xFC\xDF"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e\r\n"},  // plain text in the system's code page
      {"a\nb\r\nc\r", "a\r\nb\r\nc\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(datamod.RtfBlobToText(c.bytes), c.text) << c.bytes;
  // Every conversion goes through the module's converter (and its lock).
  EXPECT_EQ(calls, 5);
}

TEST(LegacyTest, UpdateBlobErrorText) {
  // After "ERR:" the next three characters, " 12", are skipped, which leaves the leading blank of
  // " Kunde gesperrt".
  EXPECT_EQ(UpdateBlobErrorText("exception 1\nE_X\nFehler ERR: 12 Kunde gesperrt"), " Kunde gesperrt");
  EXPECT_EQ(UpdateBlobErrorText("ERR:ab"), "");
  EXPECT_EQ(UpdateBlobErrorText("ERR:abc"), "");
  EXPECT_EQ(UpdateBlobErrorText("ERR:abcd"), "d");
  EXPECT_EQ(UpdateBlobErrorText("Table unknown"), "Table unknown");
}

}  // namespace
}  // namespace tarvo::server
