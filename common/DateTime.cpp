/*
 * Implements DateTime's clock reading, calendar checks, Delphi-style formatting and strict ISO
 * parsing. HasValidDate builds on DaysInMonth and IsLeapYear, and ParseIsoDateTime accepts a text
 * only once both validity checks pass. FormatDateTime scans its pattern in runs of one letter
 * (ignoring case), and an hour element changes how a following m run is read.
 */
#include "common/DateTime.h"

#include <cctype>
#include <chrono>
#include <ctime>

namespace tarvo {

DateTime DateTime::Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // The milliseconds come from the same time point as t, so seconds and milliseconds agree; after
  // the epoch the remainder is 0..999.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
}

bool DateTime::IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of the year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: March 1 gives (0 + 2) / 5 = 0, and January 1 gives (1530
  // + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080; 4 × 146097 + 135080 − 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int DateTime::DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// A month outside 1..12 fails here because DaysInMonth returns 0.
bool DateTime::HasValidDate() const { return year >= 1 && year <= 9999 && day >= 1 && day <= DaysInMonth(year, month); }

bool DateTime::HasValidTime() const {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 && millisecond >= 0 &&
         millisecond < 1000;
}

namespace {

// The sign comes before the zero padding: −5 with width 2 gives "-05".
void AppendNumber(std::string& out, int value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

}  // namespace

std::string FormatDateTime(const std::string& pattern, const DateTime& v, char dateSep, char timeSep) {
  std::string out;
  out.reserve(pattern.size() + 8);
  bool afterHour = false;
  const size_t n = pattern.size();
  size_t i = 0;
  while (i < n) {
    const char c = pattern[i];
    const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t run = 1;
    while (i + run < n && std::tolower(static_cast<unsigned char>(pattern[i + run])) == lc) ++run;
    switch (lc) {
      case 'y':
        // A run of 1 or 2 gives the last two digits (2024 → "24"); a run of 3 or more gives four
        // digits.
        if (run <= 2)
          AppendNumber(out, v.year % 100, 2);
        else
          AppendNumber(out, v.year, 4);
        afterHour = false;
        break;
      case 'm':
        // afterHour survives characters handled by the ':' case and the default case, so in
        // "hh:mm" the mm writes minutes; "mmm" is always a month.
        if (afterHour && run <= 2)
          AppendNumber(out, v.minute, static_cast<int>(run));
        else
          AppendNumber(out, v.month, run == 1 ? 1 : 2);
        afterHour = false;
        break;
      case 'd':
        AppendNumber(out, v.day, run == 1 ? 1 : 2);
        afterHour = false;
        break;
      case 'h':
        AppendNumber(out, v.hour, run == 1 ? 1 : 2);
        afterHour = true;
        break;
      case 'n':
        AppendNumber(out, v.minute, run == 1 ? 1 : 2);
        afterHour = false;
        break;
      case 's':
        AppendNumber(out, v.second, run == 1 ? 1 : 2);
        afterHour = false;
        break;
      case 'z':
        // Runs of 1 or 2 give unpadded milliseconds; 3 or more pad to three digits.
        AppendNumber(out, v.millisecond, run >= 3 ? 3 : 1);
        afterHour = false;
        break;
      case '\'':
      case '"': {
        // The text ends at the next quote of the same kind; an unclosed quote copies the rest of
        // the pattern.
        size_t end = pattern.find(c, i + 1);
        if (end == std::string::npos) end = n;
        out.append(pattern, i + 1, end - i - 1);
        // i already points past the quoted text, so continue skips the i += run below.
        i = end < n ? end + 1 : n;
        continue;
      }
      case '/':
        out.append(run, dateSep);
        break;
      case ':':
        out.append(run, timeSep);
        break;
      default:
        out.append(pattern, i, run);
        break;
    }
    i += run;
  }
  return out;
}

std::optional<DateTime> ParseIsoDateTime(std::string_view t, IsoDateTimeForms forms) {
  auto digits = [&](size_t at, size_t n, int& v) {
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return true;
  };
  // The length alone selects the form: 10 characters count only when the date-only form is
  // allowed; otherwise exactly 19 are required.
  const bool dateOnly = t.size() == 10 && forms.dateOnly;
  if (t.size() != 19 && !dateOnly) return std::nullopt;
  DateTime d;
  if (!digits(0, 4, d.year) || t[4] != '-' || !digits(5, 2, d.month) || t[7] != '-' || !digits(8, 2, d.day))
    return std::nullopt;
  if (!dateOnly && ((t[10] != 'T' && !(t[10] == ' ' && forms.blankSeparator)) || !digits(11, 2, d.hour) ||
                    t[13] != ':' || !digits(14, 2, d.minute) || t[16] != ':' || !digits(17, 2, d.second)))
    return std::nullopt;
  // A date-only text leaves the time at zero, so it passes as midnight.
  if (!d.HasValidDate() || !d.HasValidTime()) return std::nullopt;
  return d;
}

}  // namespace tarvo
