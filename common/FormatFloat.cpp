// Numbers as text: Delphi's general float format and the scaled integers
// of NUMERIC/DECIMAL columns.
#include "common/FormatFloat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/IBTarvoDetail.h"

namespace tarvo::db {

// ---------------------------------------------------------------------------
// Numbers as text

namespace {

// Delphi's general float format from a rounded digit string: `digits` has no
// leading or trailing zeros, value = 0.digits × 10^exponent.
std::string GeneralFormat(bool negative, std::string digits, int exponent, int precision, char decimalSeparator) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return "0";
  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (exponent > precision || exponent < -3) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back(decimalSeparator);
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('E');
    out += std::to_string(exponent - 1);
    return out;
  }
  if (exponent <= 0) {
    out.push_back('0');
    out.push_back(decimalSeparator);
    out.append(static_cast<size_t>(-exponent), '0');
    out += digits;
    return out;
  }
  if (n <= exponent) {
    out += digits;
    out.append(static_cast<size_t>(exponent - n), '0');
    return out;
  }
  out.append(digits, 0, static_cast<size_t>(exponent));
  out.push_back(decimalSeparator);
  out.append(digits, static_cast<size_t>(exponent), std::string::npos);
  return out;
}

// Digits and exponent of `value` written with `significant` digits.
void DecimalDigits(double value, int significant, std::string& digits, int& exponent) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*e", significant - 1, std::fabs(value));
  // d.dddde±XX
  digits.clear();
  const char* p = buffer;
  for (; *p && *p != 'e'; ++p)
    if (std::isdigit(static_cast<unsigned char>(*p))) digits.push_back(*p);
  exponent = (*p == 'e') ? std::atoi(p + 1) + 1 : 1;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) digits.clear();
}

std::string NonFinite(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

// A single-precision value: the shortest digit string that reads back as
// the same float (at most 9 digits).
}  // namespace

namespace detail {

std::string FormatSingle(float value, char decimalSeparator) {
  if (!std::isfinite(value)) return NonFinite(value);
  if (value == 0) return "0";
  std::string digits;
  int exponent = 0;
  for (int p = 1; p <= 9; ++p) {
    DecimalDigits(value, p, digits, exponent);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*e", p - 1, static_cast<double>(value));
    if (std::strtof(buffer, nullptr) == value) break;
  }
  return GeneralFormat(value < 0, digits, exponent, 15, decimalSeparator);
}

// An exact scaled integer (value × 10^scale), rounded half away from zero
// to 15 significant digits.
std::string FormatScaled(int64_t value, int scale, char decimalSeparator) {
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  if (magnitude == 0) return "0";
  std::string digits = std::to_string(magnitude);
  int exponent = static_cast<int>(digits.size()) + scale;
  if (digits.size() > 15) {
    const bool roundUp = digits[15] >= '5';
    digits.resize(15);
    if (roundUp) {
      int i = 14;
      while (i >= 0 && digits[static_cast<size_t>(i)] == '9') digits[static_cast<size_t>(i--)] = '0';
      if (i < 0) {
        digits.insert(digits.begin(), '1');
        digits.pop_back();
        ++exponent;
      } else {
        ++digits[static_cast<size_t>(i)];
      }
    }
  }
  return GeneralFormat(negative, digits, exponent, 15, decimalSeparator);
}

}  // namespace detail

std::string FormatFloat(double value, char decimalSeparator, int precision) {
  if (!std::isfinite(value)) return NonFinite(value);
  if (precision < 1) precision = 1;
  if (precision > 17) precision = 17;
  std::string digits;
  int exponent = 0;
  DecimalDigits(value, precision, digits, exponent);
  if (digits.empty()) return "0";
  return GeneralFormat(value < 0, digits, exponent, precision, decimalSeparator);
}

}  // namespace tarvo::db
