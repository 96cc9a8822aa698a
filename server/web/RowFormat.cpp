/*
 * Text helpers for row values: a fixed two-decimal number format, ISO date-time formatting and
 * parsing, recognition of zero dates, and lowercasing of UTF-8 column names.
 */
#include "server/web/RowFormat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarvo::server {

std::string FormatFloatEnUS(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // 15 significant digits, decimal: d.dddddddddddddde±X
  char buf[40];
  // Precision 14 gives 15 significant digits; one byte of buf stays free for the terminator.
  const auto res = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific, 14);
  *res.ptr = '\0';
  const bool negative = buf[0] == '-';
  const char* m = buf + (negative ? 1 : 0);
  char digits[15];
  digits[0] = m[0];
  // The 15 mantissa digits are copied without the decimal point.
  std::memcpy(digits + 1, m + 2, 14);
  const int exponent = std::atoi(std::strchr(m, 'e') + 1);
  bool allZero = true;
  for (char d : digits) allZero = allZero && d == '0';
  // Also covers -0.0, which prints without a sign.
  if (allZero) return "0.00";

  // Only values of 1e15 and above take the exponent form: 1.5e20 gives "1.50000000000000E+20".
  if (exponent + 1 > 15) {
    // More integer digits than the precision: exponent form.
    std::string out = negative ? "-" : "";
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits + 1, 14);
    char e[16];
    std::snprintf(e, sizeof e, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += e;
    return out;
  }
  // Digit at power p of ten (p = exponent is the first significant one).
  auto digitAt = [&](int p) -> int {
    const int i = exponent - p;
    return i >= 0 && i < 15 ? digits[i] - '0' : 0;
  };
  // Value times 100, as decimal digits, then rounded half away from zero
  // at the third decimal.
  const int top = exponent > 0 ? exponent : 0;
  std::string n;
  for (int p = top; p >= -2; --p) n.push_back(static_cast<char>('0' + digitAt(p)));
  if (digitAt(-3) >= 5) {
    int i = static_cast<int>(n.size()) - 1;
    while (i >= 0 && n[i] == '9') n[i--] = '0';
    if (i >= 0)
      ++n[i];
    else
      n.insert(n.begin(), '1');
  }
  // Drop leading zeros of the integer part, keep one.
  size_t lead = 0;
  while (lead + 3 < n.size() && n[lead] == '0') ++lead;
  n.erase(0, lead);
  bool zero = true;
  for (char c : n) zero = zero && c == '0';
  // A negative value that rounds to zero gets no sign, so -0.001 gives "0.00".
  std::string out = negative && !zero ? "-" : "";
  out.append(n, 0, n.size() - 2);
  out.push_back('.');
  out.append(n, n.size() - 2, 2);
  return out;
}

bool IsZeroDateTime(const DateTime& v) {
  // An all-zero date counts whatever its time; 1899-12-30 counts only at exactly midnight.
  if (v.year == 0 && v.month == 0 && v.day == 0) return true;
  return v.year == 1899 && v.month == 12 && v.day == 30 && v.hour == 0 && v.minute == 0 && v.second == 0 &&
         v.millisecond == 0;
}

std::string FormatIsoDateTime(const DateTime& v) {
  // The year is clamped to 0..9999 and the other fields to 0..99, so the result is always 19
  // characters; milliseconds are dropped and month or day are not checked.
  auto clamp = [](int x, int hi) { return x < 0 ? 0 : x > hi ? hi : x; };
  const int y = clamp(v.year, 9999);
  char buf[19];
  auto two = [&](int at, int x) {
    x = clamp(x, 99);
    buf[at] = static_cast<char>('0' + x / 10);
    buf[at + 1] = static_cast<char>('0' + x % 10);
  };
  buf[0] = static_cast<char>('0' + y / 1000);
  buf[1] = static_cast<char>('0' + y / 100 % 10);
  buf[2] = static_cast<char>('0' + y / 10 % 10);
  buf[3] = static_cast<char>('0' + y % 10);
  buf[4] = '-';
  two(5, v.month);
  buf[7] = '-';
  two(8, v.day);
  buf[10] = 'T';
  two(11, v.hour);
  buf[13] = ':';
  two(14, v.minute);
  buf[16] = ':';
  two(17, v.second);
  return std::string(buf, 19);
}

bool HasIsoDateShape(std::string_view t) {
  // Only length and separator positions are checked; the digits are left to ParseIsoDateTime.
  return t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':';
}

DateTime ParseISODate(std::string_view t) {
  // The two messages tell a wrongly shaped text apart from a well-shaped but invalid one.
  if (!HasIsoDateShape(t)) throw std::invalid_argument("Invalid ISO Date");
  const std::optional<DateTime> d = ParseIsoDateTime(t);
  if (!d) throw std::invalid_argument("'" + std::string(t) + "' is not a valid date and time");
  return *d;
}

std::string LowerColumnName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      // Only ASCII A to Z change here; other single bytes stay as they are.
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      // U+00C0..U+00DE except U+00D7 (multiplication sign).
      auto n = static_cast<unsigned char>(out[i + 1]);
      // Adding 0x20 to the second byte lowercases these letters: "\xC3\x84" becomes "\xC3\xA4".
      if (n >= 0x80 && n <= 0x9E && n != 0x97) out[i + 1] = static_cast<char>(n + 0x20);
      // Skips the continuation byte so it is never read as the start of a character.
      ++i;
    }
  }
  return out;
}

}  // namespace tarvo::server
