// The date-text normaliser: short, hand-typed date entries ("5", "1503",
// "15-3", "15.3.25 14.30") become full date texts in the locale's short
// date (and long time) format, so that the server can cast them.
//
// The conversion of the assembled text follows the Delphi run-time
// library's StrToDate / StrToDateTime, which the entries were designed
// around: numbers separated by the date separator in the short date
// format's order, blanks skipped before every number and separator, a
// number stops once it reaches four digits, two-digit years go through the
// century window, an optional trailing date separator, an optional time of
// hours[:minutes[:seconds[,milliseconds]]].
#include "common/NormalizeDateText.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "common/DatabaseError.h"
#include "common/IBTarvoDetail.h"
#include "common/TextUtil.h"

namespace tarvo::db {

namespace {

// The message of the EDatabaseError raised for every entry that cannot be turned into a date.
const char kInvalidDate[] =
    "Bitte geben Sie ein g\xC3\xBCltiges Datum ein, oder dr\xC3\xBC"
    "cken Sie die [ESC]-Taste";

enum class DateOrder { DMY, MDY, YMD };

// The first of D, M, Y or E met in the format decides the order, with E counting as Y:
// "dd.MM.yyyy" gives DMY and "yyyy-MM-dd" gives YMD. With none of these letters the order is MDY.
DateOrder OrderOf(const std::string& shortDateFormat) {
  for (char c : shortDateFormat) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
      case 'D':
        return DateOrder::DMY;
      case 'M':
        return DateOrder::MDY;
      case 'Y':
      case 'E':
        return DateOrder::YMD;
    }
  }
  return DateOrder::MDY;
}

// A cursor over one text. It holds references, so the text, settings and today must outlive it.
class Scanner {
 public:
  Scanner(const std::string& text, const FormatSettings& settings, const DateTime& today)
      : s_(text), fs_(settings), today_(today) {}

  bool AtEnd() const { return pos_ >= s_.size(); }

  void Blanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }

  bool Char(char c) {
    Blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Reading stops once the value reaches 1000, so "20250" reads 2025 and leaves "0". Leading zeros
  // do not raise the value, so "00012" reads all five digits. digits counts the characters read,
  // so "05" counts as a two-digit year.
  bool Number(int& value, int& digits) {
    Blanks();
    size_t i = pos_;
    int n = 0;
    while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i])) && n < 1000) {
      n = n * 10 + (s_[i] - '0');
      ++i;
    }
    if (i == pos_) return false;
    digits = static_cast<int>(i - pos_);
    value = n;
    pos_ = i;
    return true;
  }

  // With three numbers, DMY "15.3.25" gives n1=15, n2=3, n3=25, and since l3 is 2 the year goes
  // through ExpandTwoDigitYear. With two numbers the year is today's, and only MDY puts the month
  // first.
  bool Date(DateTime& value) {
    int n1, n2, n3, l1, l2, l3;
    const char sep = fs_.DateSeparator;
    if (!(Number(n1, l1) && Char(sep) && Number(n2, l2))) return false;
    const DateOrder order = OrderOf(fs_.ShortDateFormat);
    int y, m, d;
    if (Char(sep)) {
      if (!Number(n3, l3)) return false;
      // Year first unless the order puts it last.
      const bool yearLast = order == DateOrder::MDY || order == DateOrder::DMY;
      y = yearLast ? n3 : n1;
      m = order == DateOrder::MDY ? n1 : n2;
      d = order == DateOrder::MDY ? n2 : order == DateOrder::DMY ? n1 : n3;
      if ((yearLast ? l3 : l1) <= 2) y = fs_.ExpandTwoDigitYear(y, today_.year);
    } else {
      y = today_.year;
      m = order == DateOrder::MDY ? n1 : n2;
      d = order == DateOrder::MDY ? n2 : n1;
    }
    // An optional trailing date separator is consumed.
    Char(sep);
    Blanks();
    DateTime v{y, m, d, 0, 0, 0, 0};
    // Impossible days such as 31 in February are rejected here.
    if (!v.HasValidDate()) return false;
    value = v;
    return true;
  }

  bool Time(DateTime& value) {
    int hour, minute = 0, second = 0, ms = 0, junk;
    if (!Number(hour, junk)) return false;
    if (Char(fs_.TimeSeparator)) {
      if (!Number(minute, junk)) return false;
      if (Char(fs_.TimeSeparator)) {
        if (!Number(second, junk)) return false;
        // Milliseconds follow the decimal separator and are only accepted after seconds.
        if (Char(fs_.DecimalSeparator) && !Number(ms, junk)) return false;
      }
    }
    Blanks();
    if (hour >= 24 || minute >= 60 || second >= 60 || ms >= 1000) return false;
    value.hour = hour;
    value.minute = minute;
    value.second = second;
    value.millisecond = ms;
    return true;
  }

  void Rewind() { pos_ = 0; }

 private:
  const std::string& s_;
  const FormatSettings& fs_;
  const DateTime& today_;
  size_t pos_ = 0;
};

// Internal failure signal, turned into EDatabaseError only at the public entry point.
struct InvalidDate {};

// StrToDate: a date and nothing else.
DateTime ToDate(const std::string& text, const FormatSettings& fs, const DateTime& today) {
  Scanner scan(text, fs, today);
  DateTime value;
  if (!scan.Date(value) || !scan.AtEnd()) throw InvalidDate{};
  return value;
}

// StrToDateTime: a date with an optional time, or a time alone.
bool TryToDateTime(const std::string& text, const FormatSettings& fs, const DateTime& today, DateTime& out) {
  Scanner scan(text, fs, today);
  DateTime value;
  // A date that stops early must be followed by a time that reaches the end.
  if (scan.Date(value) && (scan.AtEnd() || (scan.Time(value) && scan.AtEnd()))) {
    out = value;
    return true;
  }
  // If no date fits, the same text is tried again from the start as a time alone, on the fixed
  // date part below.
  scan.Rewind();
  DateTime time{1899, 12, 30, 0, 0, 0, 0};
  if (scan.Time(time) && scan.AtEnd()) {
    out = time;
    return true;
  }
  return false;
}

DateTime ToDateTime(const std::string& text, const FormatSettings& fs, const DateTime& today) {
  DateTime value;
  if (!TryToDateTime(text, fs, today, value)) throw InvalidDate{};
  return value;
}

std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  const size_t e = text.find_last_not_of(' ');
  return text.substr(b, e - b + 1);
}

// "5" becomes "05" and an empty piece becomes "00".
std::string PadTwo(std::string piece) {
  while (piece.size() < 2) piece.insert(piece.begin(), '0');
  return piece;
}

// The result always has at least one piece, and adjacent separators produce empty pieces.
std::vector<std::string> SplitAt(const std::string& text, const std::string& separators) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (separators.find(c) != std::string::npos)
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  return pieces;
}

// The entry parser: assembles day, month, year (and a time) and converts.
DateTime ParseEntry(const std::string& p, const FormatSettings& fs, const DateTime& today) {
  const char sep = fs.DateSeparator;
  const std::string s(1, sep);
  const std::string currentYear = std::to_string(today.year);
  // Without a separator the length decides the split. "503" gives "5", "03" and the current year;
  // "1503" gives "15", "03" and the current year; "150325" gives "15", "03" and "25". Fewer than
  // three characters is invalid. ToDate reads the pieces in the format's order.
  if (p.find(sep) == std::string::npos) {
    std::string assembled;
    if (p.size() == 3)
      assembled = p.substr(0, 1) + s + p.substr(1, 2) + s + currentYear;
    else if (p.size() == 4)
      assembled = p.substr(0, 2) + s + p.substr(2, 2) + s + currentYear;
    else if (p.size() >= 5)
      assembled = p.substr(0, 2) + s + p.substr(2, 2) + s + p.substr(4);
    else
      throw InvalidDate{};
    return ToDate(assembled, fs, today);
  }
  const std::vector<std::string> pieces = SplitAt(p, s);
  std::string day = std::to_string(today.day);
  std::string month = std::to_string(today.month);
  std::string year = currentYear;
  std::string hours = "00", minutes = "00", seconds = "00";
  day = pieces[0];
  if (pieces.size() > 1) month = pieces[1];
  if (pieces.size() > 2) {
    year = Trim(pieces[2]);
    // Pieces past the third were time parts split at the date separator. With '.' as separator,
    // "15.3.25 14.30" yields "25 14" and "30", which are joined with the time separator.
    for (size_t i = 3; i < pieces.size(); ++i) {
      year.push_back(fs.TimeSeparator);
      year += pieces[i];
    }
  }
  // The first blank splits year from time: "25 14:30" gives year "25", hours "14", minutes "30"
  // and seconds "00".
  const size_t blank = year.find(' ');
  if (blank != std::string::npos) {
    const std::string time = Trim(year.substr(blank + 1));
    year = Trim(year.substr(0, blank));
    const std::vector<std::string> parts = SplitAt(time, std::string{':', sep, fs.TimeSeparator});
    if (parts.size() > 0) hours = PadTwo(parts[0]);
    if (parts.size() > 1) minutes = PadTwo(parts[1]);
    if (parts.size() > 2) seconds = PadTwo(parts[2]);
  }
  const std::string assembled = day + s + month + s + year + " " + hours + ":" + minutes + ":" + seconds;
  return ToDateTime(assembled, fs, today);
}

// Texts containing any of these words, in any case, are returned unchanged by NormalizeDateText.
bool ContainsWord(const std::string& text) {
  const std::string upper = AsciiUpper(text);
  return upper.find("HEUTE") != std::string::npos || upper.find("MONATSANFANG") != std::string::npos ||
         upper.find("MONATSENDE") != std::string::npos;
}

// Leading blanks, then decimal digits to the end.
bool ReadInteger(const std::string& text, int& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return false;
  const std::string_view digits = std::string_view(text).substr(i);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return TryParseInt(digits, value);  // false when it does not fit
}

}  // namespace

namespace detail {
bool TryParseDateTimeText(const std::string& text, const FormatSettings& settings, const DateTime& today,
                          DateTime& value) {
  // Exactly 19 characters in the form YYYY-MM-DDTHH:MM:SS are read directly. If any field fails or
  // is out of range, parsing falls back to the locale rules.
  if (text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T') {
    DateTime v{};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &v.year, &v.month, &v.day, &v.hour, &v.minute,
                    &v.second) == 6 &&
        v.HasValidDate() && v.HasValidTime()) {
      value = v;
      return true;
    }
  }
  return TryToDateTime(text, settings, today, value);
}
}  // namespace detail

std::string NormalizeDateText(const std::string& text, const FormatSettings& fs, const DateTime& today) {
  if (text.empty() || ContainsWord(text)) return text;
  const char sep = fs.DateSeparator;
  std::string work;
  // Only one trailing separator is removed, and in that case no other character is mapped to the
  // separator.
  if (text.back() == sep) {
    work = text.substr(0, text.size() - 1);
  } else {
    // Every character other than a blank, a digit, a colon or the date
    // separator becomes the separator (one per character, not per byte).
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == ' ' || std::isdigit(c) || c == ':' || c == static_cast<unsigned char>(sep)) {
        work.push_back(static_cast<char>(c));
      } else {
        // Each UTF-8 character counts once, so "15ä3" becomes "15", one separator, then "3".
        if ((c & 0xC0) == 0x80) continue;  // continuation byte of a UTF-8 character
        work.push_back(sep);
      }
    }
  }
  try {
    // A value up to 31 is a day of the current month, so "5" gives day 5. A value like "45" is
    // split into "4" and "5" and read as two numbers.
    if (work.size() == 1 || work.size() == 2) {
      int value = 0;
      if (!ReadInteger(work, value)) throw InvalidDate{};
      if (value <= 31) {
        DateTime date{today.year, today.month, value, 0, 0, 0, 0};
        if (!date.HasValidDate()) throw InvalidDate{};
        return fs.FormatShortDate(date);
      }
      const std::string p = std::string(1, work[0]) + sep + work[1];
      return fs.FormatShortDate(ParseEntry(p, fs, today));
    }
    // Longer entries keep their time and are formatted with date and time.
    return fs.FormatDefault(ParseEntry(work, fs, today));
  } catch (const InvalidDate&) {
    throw EDatabaseError(kInvalidDate);
  }
}

// Uses the system's format settings and the current moment.
std::string NormalizeDateText(const std::string& text) {
  return NormalizeDateText(text, SystemFormatSettings(), DateTime::Now());
}

}  // namespace tarvo::db
