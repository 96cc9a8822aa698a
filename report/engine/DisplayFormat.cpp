/*
 * Formats report values for display following the kinds and number patterns listed in the header.
 * FormatValue splits the format at its first colon into a kind and an argument. Number kinds go
 * through NumberOf and Fixed, date kinds go to the FormatSettings functions or FormatDateTime, and
 * any other format holding '#' or '0' goes to FormatPattern. Values that fit no format fall back
 * to Value::ToText, while unknown formats and bad decimal counts raise ETemplateError.
 */
#include "report/engine/DisplayFormat.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/TextUtil.h"
#include "report/engine/Template.h"

namespace tarvo::report {

namespace {

// Text must parse completely after commas become points, so "17,5" gives 17.5, but "kein", "" and
// "17,5 kg" fail and are printed as text.
bool NumberOf(const Value& v, double& out) {
  if (v.IsNumber()) {
    out = v.ToNumber();
    return true;
  }
  if (v.IsText()) {
    std::string t = v.Text();
    for (auto& c : t)
      if (c == ',') c = '.';
    if (t.empty()) return false;
    char* end = nullptr;
    out = std::strtod(t.c_str(), &end);
    return end && *end == 0;
  }
  return false;
}

// A minus followed by no non-zero digit is removed, so -0.001 at 2 decimals prints "-0.00" and
// becomes "0.00".
std::string Fixed(double d, int decimals, const FormatSettings& fs) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
  std::string s = buf;
  if (s == "-0" || s.rfind("-0.", 0) == 0) {
    bool zero = true;
    for (char c : s)
      if (c >= '1' && c <= '9') zero = false;
    if (zero) s.erase(0, 1);
  }
  const size_t dot = s.find('.');
  std::string intPart = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  std::string sign;
  if (!intPart.empty() && intPart[0] == '-') {
    sign = "-";
    intPart.erase(0, 1);
  }
  std::string grouped;
  const char sep = ThousandSeparator(fs);
  // Puts a separator before each group of three digits counted from the right: "1234567" becomes
  // "1.234.567" with a decimal comma.
  for (size_t i = 0; i < intPart.size(); ++i) {
    if (i > 0 && (intPart.size() - i) % 3 == 0) grouped += sep;
    grouped += intPart[i];
  }
  return sign + grouped + (frac.empty() ? "" : std::string(1, fs.DecimalSeparator) + frac);
}

// Any argument other than a whole number from 0 to 15, such as "x", is a template error.
int Decimals(const std::string& arg, int def) {
  if (arg.empty()) return def;
  char* end = nullptr;
  long n = std::strtol(arg.c_str(), &end, 10);
  if (*end != 0 || n < 0 || n > 15) throw ETemplateError("Ungültige Nachkommastellen \"" + arg + "\"");
  return static_cast<int>(n);
}

// A number pattern: literal text, a mask of '#', '0', ',' and '.', literal
// text. '0' is a digit always written, '#' one written when needed; ','
// anywhere in the integer part groups thousands, '.' starts the decimals.
// A '%' in the literal text takes the value times 100, "¤" stands for the
// locale's currency symbol. The output uses the locale's separators.
bool FormatPattern(double d, const std::string& pattern, const FormatSettings& fs, std::string& out) {
  // The mask runs from the first to the last '#' or '0', widened left over separators just before
  // it; "0.0 %" gives mask "0.0" and suffix " %".
  const size_t first = pattern.find_first_of("#0");
  if (first == std::string::npos) return false;
  size_t begin = first;
  while (begin > 0 && (pattern[begin - 1] == ',' || pattern[begin - 1] == '.')) --begin;
  size_t end = pattern.find_last_of("#0") + 1;
  std::string prefix = pattern.substr(0, begin), suffix = pattern.substr(end);
  const std::string mask = pattern.substr(begin, end - begin);
  for (char c : mask)
    if (c != '#' && c != '0' && c != ',' && c != '.') return false;
  const size_t dot = mask.find('.');
  const std::string intMask = mask.substr(0, dot);
  const std::string fracMask = dot == std::string::npos ? "" : mask.substr(dot + 1);
  // A second point, as in "0.0.0", rejects the pattern, and FormatValue raises.
  if (fracMask.find(',') != std::string::npos || fracMask.find('.') != std::string::npos) return false;
  const bool group = intMask.find(',') != std::string::npos;
  // Every '0' left of the point counts, but after it only leading zeros count, so "0.0#" requires
  // one decimal and allows two.
  int minInt = 0;
  for (char c : intMask)
    if (c == '0') ++minInt;
  int minFrac = 0;
  while (minFrac < static_cast<int>(fracMask.size()) && fracMask[static_cast<size_t>(minFrac)] == '0') ++minFrac;
  const int maxFrac = static_cast<int>(fracMask.size());
  // Example: 0.19 with "0 %" prints "19 %".
  if ((prefix + suffix).find('%') != std::string::npos) d *= 100;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", maxFrac, std::fabs(d));
  std::string digits = buf;
  const size_t p = digits.find('.');
  std::string ip = digits.substr(0, p), fp = p == std::string::npos ? "" : digits.substr(p + 1);
  while (static_cast<int>(fp.size()) > minFrac && fp.back() == '0') fp.pop_back();
  // Example: 0.5 with "#.##" gives ",5", and "000" pads 7 to "007".
  if (ip == "0" && minInt == 0) ip.clear();
  while (static_cast<int>(ip.size()) < minInt) ip.insert(ip.begin(), '0');
  std::string grouped;
  const char sep = ThousandSeparator(fs);
  for (size_t i = 0; i < ip.size(); ++i) {
    if (group && i > 0 && (ip.size() - i) % 3 == 0) grouped += sep;
    grouped += ip[i];
  }
  // The minus is written only before a non-zero digit, so -0.001 with "0.00" gives "0,00".
  bool nonZero = false;
  for (char c : ip + fp)
    if (c >= '1' && c <= '9') nonZero = true;
  const std::string sign = d < 0 && nonZero ? "-" : "";
  // The search resumes after the inserted symbol, so the replacement is never scanned again.
  auto currency = [&](std::string t) {
    for (size_t at = t.find("\xC2\xA4"); at != std::string::npos;
         at = t.find("\xC2\xA4", at + fs.CurrencySymbol.size()))
      t.replace(at, 2, fs.CurrencySymbol);
    return t;
  };
  out = currency(prefix) + sign + grouped + (fp.empty() ? "" : std::string(1, fs.DecimalSeparator) + fp) +
        currency(suffix);
  return true;
}

}  // namespace

char ThousandSeparator(const FormatSettings& fs) { return fs.DecimalSeparator == ',' ? '.' : ','; }

std::string FormatValue(const Value& v, const std::string& format, const FormatSettings& fs) {
  // Null values and the empty format both use ToText.
  if (format.empty() || v.IsNull()) return v.ToText(fs);
  // Only the first colon splits, so "date:dd/mm/yy hh:nn" keeps its own colon in the argument.
  const size_t colon = format.find(':');
  const std::string kind = AsciiLower(format.substr(0, colon));
  const std::string arg = colon == std::string::npos ? "" : format.substr(colon + 1);
  double d = 0;
  if (kind == "number" || kind == "currency" || kind == "integer") {
    // Decimals is checked before the value, so "number:x" raises even for text values.
    const int decimals = kind == "integer" ? 0 : Decimals(arg, 2);
    if (!NumberOf(v, d)) return v.ToText(fs);
    std::string s = Fixed(d, decimals, fs);
    if (kind == "currency") s += " " + fs.CurrencySymbol;
    return s;
  }
  if (kind == "date" || kind == "time" || kind == "datetime") {
    if (!v.IsDateTime()) return v.ToText(fs);
    const DateTime& dt = v.AsDateTimeValue();
    if (!arg.empty()) return FormatDateTime(arg, dt, fs.DateSeparator, fs.TimeSeparator);
    if (kind == "date") return fs.FormatShortDate(dt);
    if (kind == "time") return fs.FormatLongTime(dt);
    return fs.FormatDefault(dt);
  }
  // Text that is no number is returned before the pattern itself is checked.
  if (format.find_first_of("#0") != std::string::npos) {
    std::string out;
    if (!NumberOf(v, d)) return v.ToText(fs);
    if (FormatPattern(d, format, fs, out)) return out;
  }
  throw ETemplateError("Unbekanntes Anzeigeformat \"" + format + "\"");
}

}  // namespace tarvo::report
