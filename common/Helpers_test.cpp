// The small shared helpers: code page conversion, date-time formatting and
// the locale values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/Codepage.h"
#include "common/DateTime.h"
#include "common/FormatSettings.h"

namespace tarvo {
namespace {

// Every byte from 1 to 255 must survive the trip to UTF-8 and back unchanged, bytes without an
// assigned character included.
TEST(Codepage, Windows1252RoundTripOfEveryByte) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = Cp1252ToUtf8(all);
  EXPECT_TRUE(IsValidUtf8(utf8));
  EXPECT_EQ(Utf8ToCp1252(utf8), all);
}

TEST(Codepage, Conversions) {
  const std::pair<std::string, std::string> toUtf8[] = {
      {"\x80", "\xE2\x82\xAC"},                      // €
      {"\x8A\x9A\x9F", "\xC5\xA0\xC5\xA1\xC5\xB8"},  // Š š Ÿ
      {"\xE4\xF6\xFC\xDF", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
      {"\x81", "\xC2\x81"},  // unassigned byte keeps its value
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Each pair is checked in both directions.
  for (const auto& [cp, utf8] : toUtf8) {
    EXPECT_EQ(Cp1252ToUtf8(cp), utf8);
    EXPECT_EQ(Utf8ToCp1252(utf8), cp);
  }
  // A valid character outside the code page becomes one '?', however many bytes it takes. A
  // malformed sequence (overlong, surrogate, stray byte) becomes one '?' per rejected byte.
  const std::pair<std::string, std::string> lossy[] = {
      {"\xE2\x9C\x93", "?"},      // ✓ is not in the code page
      {"\xF0\x9F\x98\x80", "?"},  // emoji: one character, one '?'
      {"\xC2\x80", "?"},          // U+0080 has no byte
      {"\xC3", "?"},              // truncated sequence
      {"\xC0\xAF", "??"},         // overlong
      {"\xED\xA0\x80", "???"},    // surrogate
      {"\xFF"
       "a",
       "?a"},
  };
  for (const auto& [utf8, cp] : lossy) EXPECT_EQ(Utf8ToCp1252(utf8), cp);
  // Overlong forms (a character in more bytes than it needs) are refused,
  // the shortest forms at each length's lower bound accepted.
  for (const char* overlong :
       {"\xC0\xAF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF"})
    EXPECT_FALSE(IsValidUtf8(overlong)) << overlong;
  // The smallest value of each sequence length is accepted.
  for (const char* shortest : {"\xC2\x80", "\xE0\xA0\x80", "\xF0\x90\x80\x80"})
    EXPECT_TRUE(IsValidUtf8(shortest)) << shortest;
  EXPECT_FALSE(IsValidUtf8("\xC3"));
  // Four-byte sequences are bounded above as well as below.
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(IsValidUtf8("\xF4\x8F\xBF\xBF"));
}

TEST(DateTime, FormatPatterns) {
  // The last field is milliseconds, so "zzz" gives "023" and "z" gives "23".
  const DateTime v{2024, 3, 5, 14, 7, 9, 23};
  const std::pair<const char*, const char*> cases[] = {
      {"YYYY-MM-DD hh:nn:ss,zzz", "2024-03-05 14:07:09,023"},
      {"dd.mm.yyyy", "05.03.2024"},
      {"d.m.yy", "5.3.24"},
      {"hh:mm:ss", "14:07:09"},  // mm right after an hour is the minute
      {"h:m", "14:7"},
      {"dd/mm/yyyy", "05-03-2024"},
      {"'Uhr' hh \"h\"", "Uhr 14 h"},
      {"mmmm", "03"},
      {"z", "23"},
  };
  // A '/' or ':' in a pattern becomes the separator passed in, so "dd/mm/yyyy" with '-' gives
  // "05-03-2024". Quoted text is copied literally, and "mmmm" still gives the month number.
  for (const auto& [pattern, text] : cases) EXPECT_EQ(FormatDateTime(pattern, v, '-', ':'), text) << pattern;
  // Both separators can be the same character.
  EXPECT_EQ(FormatDateTime("hh:nn", v, '.', '.'), "14.07");
}

TEST(DateTime, CalendarChecks) {
  // The century rule makes 1900 a common year and the 400-year rule makes 2000 a leap year.
  EXPECT_TRUE(DateTime::IsLeapYear(2000));
  EXPECT_FALSE(DateTime::IsLeapYear(1900));
  EXPECT_TRUE(DateTime::IsLeapYear(2024));
  EXPECT_EQ(DateTime::DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DateTime::DaysInMonth(2024, 2), 29);
  // An out-of-range month has 0 days rather than raising.
  EXPECT_EQ(DateTime::DaysInMonth(2024, 13), 0);
  EXPECT_TRUE((DateTime{2024, 2, 29}).HasValidDate());
  EXPECT_FALSE((DateTime{2023, 2, 29}).HasValidDate());
  EXPECT_FALSE((DateTime{0, 1, 1}).HasValidDate());
  EXPECT_FALSE((DateTime{2024, 0, 1}).HasValidDate());
  EXPECT_TRUE((DateTime{1, 1, 1, 23, 59, 59, 999}).HasValidTime());
  EXPECT_FALSE((DateTime{1, 1, 1, 24, 0, 0, 0}).HasValidTime());
  // The current time must fall within the valid ranges.
  const DateTime now = DateTime::Now();
  EXPECT_TRUE(now.HasValidDate());
  EXPECT_TRUE(now.HasValidTime());
}

// The one ISO reader of the programs: the strict form always, the
// date-only and blank-separated forms only when a caller asks for them.
TEST(DateTime, IsoTextsAndTheFormsACallerAllows) {
  // The default-constructed options accept only the "T" form.
  const IsoDateTimeForms strict{}, lenient{.dateOnly = true, .blankSeparator = true};
  const struct {
    const char* text;
    std::optional<DateTime> strict, lenient;
  } cases[] = {
      {"2024-02-29T10:15:00", DateTime{2024, 2, 29, 10, 15, 0, 0}, DateTime{2024, 2, 29, 10, 15, 0, 0}},
      {"2024-02-29 10:15:00", std::nullopt, DateTime{2024, 2, 29, 10, 15, 0, 0}},
      {"2024-02-29", std::nullopt, DateTime{2024, 2, 29, 0, 0, 0, 0}},
      {"2023-02-29T10:15:00", std::nullopt, std::nullopt},  // no leap year
      {"2024-13-01T00:00:00", std::nullopt, std::nullopt},
      {"2024-01-01T24:00:00", std::nullopt, std::nullopt},
      {"2024-01-01T00:60:00", std::nullopt, std::nullopt},
      {"2024-01-01X00:00:00", std::nullopt, std::nullopt},
      {"+024-01-01T00:00:00", std::nullopt, std::nullopt},
      {"2024-01-01T00:00:0 ", std::nullopt, std::nullopt},
      {"2024-01-01T00:00:00Z", std::nullopt, std::nullopt},
      {"2024-1-01", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Every text is read under both sets of options.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIsoDateTime(c.text, strict), c.strict) << c.text;
    EXPECT_EQ(ParseIsoDateTime(c.text, lenient), c.lenient) << c.text;
  }
}

// At midnight the default form is the short date alone; one second later the long time follows.
TEST(FormatSettings, GermanDefaultsAndFormatting) {
  const FormatSettings de = FormatSettings::German();
  EXPECT_EQ(de.FormatDefault(DateTime{2024, 3, 5}), "05.03.2024");
  EXPECT_EQ(de.FormatDefault(DateTime{2024, 3, 5, 0, 0, 1}), "05.03.2024 00:00:01");
  EXPECT_EQ(de.FormatShortDate(DateTime{2024, 12, 31, 8}), "31.12.2024");
  EXPECT_EQ(de.FormatLongTime(DateTime{2024, 12, 31, 8, 5, 3}), "08:05:03");
  EXPECT_EQ(de.DecimalSeparator, ',');
  EXPECT_EQ(de.CurrencySymbol, "\xE2\x82\xAC");
}

TEST(FormatSettings, TwoDigitYearWindow) {
  const FormatSettings fs = FormatSettings::German();
  const std::tuple<int, int, int> cases[] = {
      {26, 2026, 2026}, {75, 2026, 2075}, {76, 2026, 1976}, {0, 2026, 2000},
      {99, 2026, 1999}, {50, 2000, 1950}, {49, 2000, 2049},
  };
  // Traced with start = current - 50: 0 in 2026 gives 1900, below 1976, so 2000; 49 in 2000 gives
  // 1949, below 1950, so 2049.
  for (const auto& [yy, current, year] : cases)
    EXPECT_EQ(fs.ExpandTwoDigitYear(yy, current), year) << yy << " in " << current;
}

TEST(FormatSettings, PosixLocalesGiveTheGermanValues) {
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old ? old : "";
  for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
    // LC_ALL overrides every other locale variable, so FromSystemLocale sees exactly this name.
    setenv("LC_ALL", name, 1);
    const FormatSettings fs = FormatSettings::FromSystemLocale();
    EXPECT_EQ(fs.ShortDateFormat, "dd.MM.yyyy") << name;
    EXPECT_EQ(fs.LongTimeFormat, "hh:mm:ss") << name;
    EXPECT_EQ(fs.DecimalSeparator, ',') << name;
    EXPECT_EQ(fs.CurrencySymbol, "\xE2\x82\xAC") << name;
  }
  // Restores the earlier LC_ALL, or removes it if there was none, so later tests see the original
  // environment.
  old ? setenv("LC_ALL", saved.c_str(), 1) : unsetenv("LC_ALL");
}

TEST(FormatSettings, SystemValueCanBeReplaced) {
  FormatSettings custom;
  custom.DateSeparator = '/';
  custom.ShortDateFormat = "MM/dd/yyyy";
  SetSystemFormatSettings(custom);
  EXPECT_EQ(SystemFormatSettings().FormatShortDate(DateTime{2024, 3, 5}), "03/05/2024");
  // Installs German rather than the earlier value, so later readers in this process get German
  // settings.
  SetSystemFormatSettings(FormatSettings::German());
  EXPECT_EQ(SystemFormatSettings().FormatShortDate(DateTime{2024, 3, 5}), "05.03.2024");
}

TEST(DateTime, DaysFromCivilCountsFrom1970) {
  struct Case {
    int year, month, day;
    int64_t days;
  };
  // 1899-12-30 is the zero of AsDouble's day count. The two dates around 2000-02-29 show the leap
  // day counted once, and years 1 and 9999 bound the range.
  const Case cases[] = {{1970, 1, 1, 0},       {1899, 12, 30, -25569}, {2000, 2, 29, 11016},   {2000, 3, 1, 11017},
                        {2024, 12, 31, 20088}, {1, 1, 1, -719162},     {9999, 12, 31, 2932896}};
  for (const auto& c : cases)
    EXPECT_EQ(DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)), c.days)
        << c.year << "-" << c.month << "-" << c.day;
}

}  // namespace
}  // namespace tarvo
