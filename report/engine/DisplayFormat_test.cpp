/*
 * Checks FormatValue against a table of values, formats and expected strings. It uses German
 * settings and a copy with a decimal point, slash dates and a dollar symbol. The table covers
 * fixed, integer and currency kinds, dates, empty formats, nulls, numeric and non-numeric text,
 * and number patterns. Finally it expects errors for an unknown kind, a non-numeric decimal count
 * and a pattern with two points.
 */
#include "report/engine/DisplayFormat.h"

#include <gtest/gtest.h>

namespace tarvo::report {
namespace {

TEST(DisplayFormat, NumbersAndDatesInTheLocalesForm) {
  FormatSettings de = FormatSettings::German();
  // The copy changes only these fields, so everything else, such as time separators and the long
  // time form, stays German.
  FormatSettings en = de;
  en.DecimalSeparator = '.';
  en.ShortDateFormat = "MM/dd/yyyy";
  en.DateSeparator = '/';
  en.CurrencySymbol = "$";
  const DateTime dt{2024, 2, 29, 10, 15, 0, 0};
  const struct {
    const FormatSettings* fs;
    Value v;
    const char* format;
    const char* expected;
  } cases[] = {
      {&de, Value(1234567.891), "number:2", "1.234.567,89"},
      {&en, Value(1234567.891), "number:2", "1,234,567.89"},
      {&de, Value(-0.001), "number:2", "0,00"},
      {&de, Value(-1234.5), "number:1", "-1.234,5"},
      {&de, Value(int64_t{42}), "number", "42,00"},
      {&de, Value("17,5"), "number:2", "17,50"},
      {&de, Value("kein"), "number:2", "kein"},
      {&de, Value(999.995), "integer", "1.000"},
      {&de, Value(1500.0), "currency:2", "1.500,00 \xE2\x82\xAC"},
      {&en, Value(1500.0), "currency:0", "1,500 $"},
      {&de, Value(dt), "date", "29.02.2024"},
      {&en, Value(dt), "date", "02/29/2024"},
      {&de, Value(dt), "time", "10:15:00"},
      {&de, Value(dt), "datetime", "29.02.2024 10:15:00"},
      {&de, Value(dt), "date:dd/mm/yy hh:nn", "29.02.24 10:15"},
      {&de, Value(dt), "", "29.02.2024 10:15:00"},
      {&de, Value(2.5), "", "2,5"},
      {&de, Value(), "number:2", ""},
      // Number patterns: grouping, decimals, percent, currency before or after.
      {&de, Value(1234567.891), "#,##0.00", "1.234.567,89"},
      {&en, Value(1234567.891), "#,##0.00", "1,234,567.89"},
      {&de, Value(1234.5), "#,##0.00 \xE2\x82\xAC", "1.234,50 \xE2\x82\xAC"},
      {&de, Value(-1234.5), "\xC2\xA4 #,##0.00", "\xE2\x82\xAC -1.234,50"},
      {&en, Value(1234.5), "\xC2\xA4#,##0.00", "$1,234.50"},
      {&de, Value(0.19), "0 %", "19 %"},
      {&de, Value(0.075), "0.0%", "7,5%"},
      {&de, Value(1234.0), "0", "1234"},
      {&de, Value(0.5), "#.##", ",5"},
      {&de, Value(2.5), "0.0#", "2,5"},
      {&de, Value(2.126), "0.0#", "2,13"},
      {&de, Value(7), "000", "007"},
      {&de, Value(-0.001), "0.00", "0,00"},
      {&de, Value("17,5"), "#,##0.00", "17,50"},
      {&de, Value("kein"), "#,##0.00", "kein"},
  };
  // Worked case: 999.995 under "integer" is printed with 0 decimals as "1000" and grouped to
  // "1.000"; streaming the format shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v, c.format, *c.fs), c.expected) << c.format;
  EXPECT_THROW(FormatValue(Value(1.0), "prozent", de), std::runtime_error);
  EXPECT_THROW(FormatValue(Value(1.0), "number:x", de), std::runtime_error);
  EXPECT_THROW(FormatValue(Value(1.0), "0.0.0", de), std::runtime_error);
}

}  // namespace
}  // namespace tarvo::report
