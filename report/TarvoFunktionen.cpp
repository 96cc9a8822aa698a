/*
 * Implements the helper functions that report scripts can call, and registers them.
 * RegisterTarvoFunktionen describes each function as a FunctionDef with a declaration, a
 * description, typed parameters and a runner, and Wrap turns each one into a ScriptFunction. That
 * ScriptFunction checks the argument count, returns empty text for a missing date, converts
 * arguments through ConvertArgument unless AlreadyOfType, fills in defaults for optional ones and
 * then calls the runner. The runners keep the FormatSettings by reference, so that object must
 * outlive the registry. External parameters and the active report engine are fetched anew at each
 * call. TarvoFunktionenListing prints the registered declarations and descriptions.
 */
#include "report/TarvoFunktionen.h"

#include <QString>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/DateTime.h"
#include "common/IBTarvoDetail.h"
#include "common/RtfToText.h"
#include "common/TextUtil.h"
#include "report/Zeigebelegt.h"
#include "report/engine/Layout.h"

namespace tarvo::report {

namespace {

constexpr const char* kCR = "\r";
constexpr const char* kCRLF = "\r\n";

// Equal-length pure ASCII strings are compared byte by byte, ignoring case. Different lengths or
// any byte of 0x80 or more fall through to Qt's case-insensitive comparison of the decoded text,
// so non-ASCII letters also match across case.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() == b.size()) {
    bool ascii = true, same = true;
    for (size_t i = 0; i < a.size() && same; ++i) {
      const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x >= 0x80 || y >= 0x80) {
        ascii = false;
        break;
      }
      same = std::tolower(x) == std::tolower(y);
    }
    if (ascii) return same;
  }
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// An empty `from` returns s unchanged, since find would otherwise match at every position. The
// search resumes after the inserted text, so replacing "=" with ":   " cannot loop on its own
// output.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Turns the day count used by DaysFromCivil back into year, month and day; KW uses it to find the
// year that a week's Thursday falls in.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// "00" pattern: at least two digits, a minus sign in front.
std::string TwoDigits(int64_t v) {
  // Example: -5 gives "-05", 7 gives "07" and 123 stays "123".
  char buf[32];
  if (v < 0)
    std::snprintf(buf, sizeof buf, "-%02lld", static_cast<long long>(-v));
  else
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

// --- ZahlInWort -----------------------------------------------------------

const char* const kOnes[10] = {"", "ein", "zwei", "drei", "vier", "f\xC3\xBCnf", "sechs", "sieben", "acht", "neun"};
// Word stems for the tens digit, indexed like kOnes. Index 0 is empty and index 1 serves only
// TwoDigitWords' teen branch.
const char* const kTens[10] = {"", "zehn", "zwan", "drei", "vier", "f\xC3\xBCnf", "sech", "sieb", "acht", "neun"};

// Spells 0 to 99 from the tens digit t and the units digit u. 00 gives empty text, so 100 reads
// only as hundreds. 01 gives "eins", and 11 and 12 are special. Other teens join a stem with
// "zehn", so t=1, u=7 gives "siebzehn". From 20 up, the units come first joined by "und", so t=2,
// u=1 gives "einundzwanzig".
std::string TwoDigitWords(int t, int u) {
  if (t == 0) {
    if (u == 0) return "";
    if (u == 1) return "eins";
    return kOnes[u];
  }
  if (t == 1) {
    if (u == 1) return "elf";
    if (u == 2) return "zw\xC3\xB6lf";
    return std::string(kTens[u]) + "zehn";
  }
  std::string s;
  if (u > 0) s = std::string(kOnes[u]) + "und";
  s += kTens[t];
  s += t == 3 ? "\xC3\x9F"
                "ig"
              : "zig";
  return s;
}

// Spells a positive number group by group, recursing on the billions, millions and thousands.
// Exactly one billion or one million uses the singular form. A thousands group ending in "eins"
// loses its final s, so 101000 gives "einhundertein" + "tausend". Zero gives empty text, which
// ZahlInWort handles itself.
std::string Words(int64_t n) {
  std::string s;
  if (n >= 1000000000) {
    const std::string w = Words(n / 1000000000);
    s += w == "eins" ? "einemilliarde" : w + "milliarden";
    n %= 1000000000;
  }
  if (n >= 1000000) {
    const std::string w = Words(n / 1000000);
    s += w == "eins" ? "einemillion" : w + "millionen";
    n %= 1000000;
  }
  if (n >= 1000) {
    std::string w = Words(n / 1000);
    if (w.size() >= 4 && w.compare(w.size() - 4, 4, "eins") == 0) w.pop_back();
    s += w + "tausend";
    n %= 1000;
  }
  // The hundreds digit takes its word from kOnes, so 100 gives "einhundert".
  if (n / 100 > 0) s += std::string(kOnes[n / 100]) + "hundert";
  s += TwoDigitWords(static_cast<int>(n % 100 / 10), static_cast<int>(n % 10));
  return s;
}

// --- rounding -------------------------------------------------------------

// 10^g and its reciprocal in extended precision, g in -20..20.
struct PowerOfTen {
  // f is 10^g, and reciprocal is 1/10^g, which the value is multiplied by before rounding.
  long double f, reciprocal;
};
// The power is built for |g|. For a negative g the two fields swap, so f = 10^g in both cases.
PowerOfTen Power(int g) {
  long double p = 1;
  for (int i = 0; i < std::abs(g); ++i) p *= 10;  // exact up to 10^27
  return g >= 0 ? PowerOfTen{p, 1 / p} : PowerOfTen{1 / p, p};
}

void CheckRange(const char* name, int genauigkeit) {
  // Checked before Power runs, so the loop never passes 20 steps. The message names the calling
  // function and the value given.
  if (genauigkeit < -20 || genauigkeit > 20)
    throw ERangeError(std::string(name) +
                      ": Fehler bei Bereichspr\xC3\xBC"
                      "fung (genauigkeit " +
                      std::to_string(genauigkeit) + " liegt nicht zwischen -20 und 20)");
}

// The scaled value as an integer in the direction asked for; values within
// a few units of the last place of a double from an integer are that
// integer (they come from a decimal input stored in binary).
long double Directed(long double scaled, bool up) {
  // The tolerance is relative to the size of the value. Example: 1.1 scaled by 10 is
  // 11.0000000000000009 in binary, which snaps to 11; without the snap, ceil would give 12 and
  // Aufrunden(1.1, -1) would return 1.2.
  const long double nearest = nearbyintl(scaled);
  if (fabsl(scaled - nearest) <= fabsl(scaled) * 0x1p-51L) return nearest;
  return up ? ceill(scaled) : floorl(scaled);
}

// genauigkeit counts powers of ten up from the units. Aufrunden(1234, 2): reciprocal 0.01 makes
// 12.34, ceil makes 13, and 13 * 100 = 1300. Abrunden(3.14159, -2): 314.159 floors to 314, giving
// 3.14.
double Round(const char* name, double zahl, int genauigkeit, bool up) {
  CheckRange(name, genauigkeit);
  const PowerOfTen p = Power(genauigkeit);
  const long double scaled = static_cast<long double>(zahl) * p.reciprocal;
  return static_cast<double>(Directed(scaled, up) * p.f);
}

// --- argument conversion --------------------------------------------------

std::string Shown(const Value& v, const FormatSettings& fs) {
  // Shows "Null" for a null value, otherwise the text in quotes, for use in error messages.
  if (v.IsNull()) return "Null";
  return "'" + v.ToText(fs) + "'";
}

// The locale's decimal separator becomes '.', and any other character besides digits, '.', signs
// and e/E rejects the text, so thousands separators and blanks fail. With ',' as separator, "1,5"
// parses as 1.5, while "1.234,5" becomes "1.234.5" and fails because strtod stops early. The whole
// string must be consumed, and the result must be finite.
bool ParseFloat(std::string text, const FormatSettings& fs, double& out) {
  if (text.empty()) return false;
  for (auto& c : text)
    if (c == fs.DecimalSeparator) c = '.';
  for (char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(out);
}

// YYYY-MM-DD, YYYY-MM-DDThh:mm:ss or YYYY-MM-DD hh:mm:ss.
bool ParseIsoDate(const std::string& t, DateTime& d) {
  // The options also accept the date-only form and a blank in place of the 'T'.
  const std::optional<DateTime> v = ParseIsoDateTime(t, {.dateOnly = true, .blankSeparator = true});
  if (v) d = *v;
  return v.has_value();
}

// Both accessors read a value that ConvertArgument or AlreadyOfType has already brought to the
// declared type.
int64_t ToInt(const Value& v) { return v.Integer(); }
const std::string& ToStr(const Value& v) { return v.Text(); }

// --- registration table ---------------------------------------------------

struct ParamDef {
  const char* name;
  ArgType type;
  // A missing argument is filled by position from defaultValue, so optional parameters only work
  // after all the required ones.
  bool optional = false;
  Value defaultValue = {};
};

struct FunctionDef {
  const char* name;
  // The declaration and description are shown as given by TarvoFunktionenListing.
  std::string declaration;
  std::string description;
  std::vector<ParamDef> params;
  // Receives exactly params.size() values, each already of its declared type.
  std::function<Value(const std::vector<Value>&)> run;
};

// A value that needs no conversion (the common case: fields and literals of
// the declared type).
bool AlreadyOfType(const Value& v, ArgType type) {
  // An integer must fit into 32 bits to pass unchanged; a larger one goes through ConvertArgument
  // and fails its range check. A date must be a valid calendar date.
  switch (type) {
    case ArgType::Text:
      return v.IsText();
    case ArgType::Integer:
      return v.IsInteger() && v.Integer() >= -2147483648LL && v.Integer() <= 2147483647LL;
    case ArgType::Float:
      return v.IsFloat();
    case ArgType::Boolean:
      return v.IsBool();
    case ArgType::Date:
      return v.IsDateTime() && v.AsDateTimeValue().HasValidDate();
  }
  return false;
}

// Example: 1 gives "1 Argument", 2 gives "2 Argumente".
std::string CountText(size_t n) { return std::to_string(n) + (n == 1 ? " Argument" : " Argumente"); }

// The call captures the definition by value, the number of required parameters, and fs by
// reference.
ScriptFunction Wrap(FunctionDef def, const FormatSettings& fs) {
  ScriptFunction f;
  f.name = def.name;
  f.declaration = def.declaration;
  f.category = kTarvoKategorie;
  f.description = def.description;
  size_t required = 0;
  for (const auto& p : def.params)
    if (!p.optional) ++required;
  f.call = [def = std::move(def), required, &fs](const std::vector<Value>& args) -> Value {
    const size_t most = def.params.size();
    // Example: SekundenInStunden has one required parameter and two in all, so calling it with
    // three names "1 bis 2 Argumente" as expected. A function without parameters names "keine
    // Argumente".
    if (args.size() < required || args.size() > most) {
      std::string expected = required == most ? CountText(most) : std::to_string(required) + " bis " + CountText(most);
      if (most == 0) expected = "keine Argumente";
      throw EArgumentError(std::string(def.name) + ": " + expected + " erwartet, " + std::to_string(args.size()) +
                           " \xC3\xBC"
                           "bergeben");
    }
    // A missing date (a NULL date field reads as empty text) gives an empty
    // result instead of failing the whole report.
    for (size_t i = 0; i < args.size() && i < most; ++i)
      if (def.params[i].type == ArgType::Date && (args[i].IsNull() || (args[i].IsText() && args[i].Text().empty())))
        return Value(std::string());
    // Always holds `most` values, the given ones followed by the defaults.
    std::vector<Value> converted;
    converted.reserve(most);
    for (size_t i = 0; i < most; ++i) {
      const ParamDef& p = def.params[i];
      if (i < args.size())
        converted.push_back(AlreadyOfType(args[i], p.type)
                                ? args[i]
                                : ConvertArgument(args[i], p.type, fs, std::string(def.name) + ", Argument " + p.name));
      else
        converted.push_back(p.defaultValue);
    }
    return def.run(converted);
  };
  return f;
}

}  // namespace

// Computes the ISO calendar week: it moves to the Thursday of the same Monday-based week, and the
// day of year of that Thursday divided by 7 gives the week. Example: Friday 2021-01-01 has weekday
// 5, so the Thursday is 2020-12-31, day 365 of a leap year, and 365/7 + 1 = 53.
int KW(const DateTime& datum) {
  const int64_t days = DaysFromCivil(datum.year, static_cast<unsigned>(datum.month), static_cast<unsigned>(datum.day));
  // The modulo is taken twice so that days before 1970 still give 1 to 7.
  const int64_t weekday = ((days + 3) % 7 + 7) % 7 + 1;  // 1970-01-01 was a Thursday; Monday = 1
  const int64_t thursday = days + 4 - weekday;
  int y = 0, m = 0, d = 0;
  CivilFromDays(thursday, y, m, d);
  const int64_t dayOfYear = thursday - DaysFromCivil(y, 1, 1);
  return static_cast<int>(dayOfYear / 7 + 1);
}

// Folds each digit into the carry through the table and returns (10 - carry) % 10 as a single
// digit. Empty text, or any character other than 0 to 9, returns the invalid-number text instead
// of a digit.
std::string Pruefziffer(const std::string& text) {
  static const int kCarry[10] = {0, 9, 4, 6, 8, 2, 7, 1, 3, 5};
  if (text.empty()) return "ung\xC3\xBCltige Zahl";
  int carry = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "ung\xC3\xBCltige Zahl";
    carry = kCarry[(carry + (c - '0')) % 10];
  }
  return std::string(1, static_cast<char>('0' + (10 - carry) % 10));
}

// Empty input returns empty text without the rich-text conversion. Otherwise each line of the
// plain text gets its tabs replaced by four spaces and ends with CR LF, the last line included.
std::string TextFormat(const std::string& text) {
  if (text.empty()) return {};
  const std::string plain = RtfToText(text);
  std::string out;
  out.reserve(plain.size() + 8);
  for (const std::string& line : SplitLines(plain)) {
    out += ReplaceAll(line, "\t", "    ");
    out += kCRLF;
  }
  return out;
}

// An empty name lists every parameter as "name=value\r" and then the two user entries. USERNAME
// and LOGINNAME, in any letter case, are answered before the list is searched. Otherwise the first
// parameter whose name matches by SameText wins. An unknown name or a null list gives empty text.
std::string ParamByName(const std::vector<ExternalParam>* params, const std::string& name, const FormatSettings& fs) {
  if (name.empty()) {
    std::string out;
    if (params)
      for (const auto& p : *params) out += p.name + "=" + p.value.ToText(fs) + kCR;
    out += "USERNAME=" + SignedInUserName() + kCR + "LOGINNAME=" + SignedInLoginName() + kCR;
    return out;
  }
  const std::string upper = AsciiUpper(name);
  if (upper == "USERNAME") return SignedInUserName();
  if (upper == "LOGINNAME") return SignedInLoginName();
  if (params)
    for (const auto& p : *params)
      if (SameText(p.name, name)) return p.value.ToText(fs);
  return {};
}

// F returns a field's text. The inner Trim calls keep single blanks when parts are empty: Titel
// "", NAME1 "Max", NAME2 "" and Namenszusatz "" give "Max". The contact-person line replaces Name3
// only when AName1 or AName2 holds text. The two street fields are joined without a blank.
std::string PostAnschrift(const FieldText& F) {
  std::string out = F("Anrede") + kCR;
  out += Trim(F("Titel") + " " + Trim(F("NAME1") + " " + F("NAME2")) + " " + F("Namenszusatz")) + kCR;
  if (!Trim(F("AName1") + F("AName2")).empty()) {
    out += Trim(Trim(Trim(Trim(F("AAnrede") + " " + F("ATitel")) + " " + F("AName1")) + " " + F("AName2")) + " " +
                F("ANamenszusatz")) +
           kCR;
  } else {
    const std::string name3 = F("Name3");
    if (!name3.empty()) out += name3 + kCR;
  }
  out += F("Strasse") + F("Strasse2") + kCR;
  out += Trim(F("PLZ") + " " + F("Ort")) + kCR;
  out += F("Land") + kCR;
  return Trim(out);
}

// Zero returns "null" and negatives get "minus " in front. Only an ASCII first letter is
// capitalised, so 21 gives "Einundzwanzig".
std::string ZahlInWort(int64_t zahl) {
  if (zahl == 0) return "null";
  if (zahl < 0) return "minus " + ZahlInWort(-zahl);
  std::string s = Words(zahl);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Example: 4510 seconds gives h=1, m=15, s=10 and "01 Std :15 Min :10 Sek"; without seconds it is
// "01 Std :15 Min ". The hours part appears only when h > 0.
std::string SekundenInStunden(int64_t sec, bool showSec) {
  const int64_t h = sec / 3600, m = (sec % 3600) / 60, s = (sec % 3600) % 60;
  std::string out = showSec ? ":" + TwoDigits(s) + " Sek" : std::string();
  out = TwoDigits(m) + " Min " + out;
  if (h > 0) out = TwoDigits(h) + " Std :" + out;
  return out;
}

// Content lines read "Name=Wert". Quotes are dropped, and '~' inside a value becomes a line break.
// An empty Wert returns all lines with '=' shown as ":   ". The keywords LINES, LABELS and FIELDS,
// in any case, come before a field of the same name. Otherwise the first line whose name matches
// Wert regardless of case is returned, so "Farbe=rot~blau" with "farbe" gives "rot\r\nblau".
std::string ZusatzFeld(const std::string& content, const std::string& wert) {
  const std::string trimmed = Trim(content);
  if (trimmed.empty()) return {};
  const std::vector<std::string> lines = SplitLines(ReplaceAll(trimmed, "\"", ""));
  auto nameOf = [](const std::string& l) {
    const size_t eq = l.find('=');
    return eq == std::string::npos ? std::string() : l.substr(0, eq);
  };
  auto valueOf = [](const std::string& l) {
    const size_t eq = l.find('=');
    return eq == std::string::npos ? std::string() : l.substr(eq + 1);
  };
  std::string out;
  if (Trim(wert).empty()) {
    for (const auto& l : lines) out += l + kCRLF;
    out = ReplaceAll(ReplaceAll(out, "=", ":   "), "~", kCRLF);
  } else {
    const std::string key = AsciiUpper(wert);
    if (key == "LINES") {
      // Counts the lines SplitLines yields, including lines without '='.
      out = std::to_string(lines.size());
    } else if (key == "LABELS") {
      for (const auto& l : lines) out += nameOf(l) + kCR;
    } else if (key == "FIELDS") {
      for (const auto& l : lines) out += ReplaceAll(valueOf(l), "~", kCRLF) + kCR;
    } else {
      for (const auto& l : lines) {
        if (l.find('=') != std::string::npos && SameText(nameOf(l), wert)) {
          out = ReplaceAll(valueOf(l), "~", kCRLF);
          break;
        }
      }
    }
  }
  return Trim(out);
}

// Works on the decoded text, so the case-insensitive match also covers non-ASCII letters. Empty s
// or von returns s unchanged.
std::string Replacetext(const std::string& s, const std::string& von, const std::string& nach) {
  if (von.empty() || s.empty()) return s;
  QString q = QString::fromStdString(s);
  q.replace(QString::fromStdString(von), QString::fromStdString(nach), Qt::CaseInsensitive);
  return q.toStdString();
}

// Returns the currency symbol exactly as the format settings hold it.
std::string EU(const FormatSettings& fs) { return fs.CurrencySymbol; }

// Rounding in the direction asked for stands in for switching the
// processor's rounding mode around the conversion to an integer.
double Aufrunden(double zahl, int genauigkeit) { return Round("Aufrunden", zahl, genauigkeit, true); }
// Rounds toward minus infinity, so a negative value moves away from zero: Abrunden(-1.25, -1)
// scales to -12.5, floors to -13 and returns -1.3.
double Abrunden(double zahl, int genauigkeit) { return Round("Abrunden", zahl, genauigkeit, false); }

Value ConvertArgument(const Value& v, ArgType type, const FormatSettings& fs, const std::string& what) {
  // `what` prefixes every message, so the failing function and argument are named.
  auto fail = [&](const char* kind) -> EArgumentError {
    return EArgumentError(what + ": " + Shown(v, fs) + " ist kein g\xC3\xBCltig" + kind);
  };
  switch (type) {
    case ArgType::Text:
      if (v.IsText()) return v;
      return Value(v.ToText(fs));
    case ArgType::Integer: {
      double d = 0;
      if (v.IsInteger()) {
        d = static_cast<double>(v.Integer());
      } else if (v.IsFloat() && std::isfinite(v.Float())) {
        // nearbyint rounds in the current rounding mode, which is to nearest with ties to even by
        // default, so 2.5 becomes 2.
        d = std::nearbyint(v.Float());
      } else if (v.IsText()) {
        const std::string t = Trim(v.Text());
        int64_t n = 0;
        // Text is tried as an integer first and then as a float that is rounded, so "3,7" with a
        // comma separator gives 4.
        if (TryParseInt(t, n))
          d = static_cast<double>(n);
        else if (ParseFloat(t, fs, d))
          d = std::nearbyint(d);
        else
          throw fail("er Integerwert");
      } else {
        throw fail("er Integerwert");
      }
      // The 32-bit range is checked after every conversion path, including plain integers.
      if (d < -2147483648.0 || d > 2147483647.0)
        throw EArgumentError(what + ": " + Shown(v, fs) +
                             " liegt au\xC3\x9F"
                             "erhalb des Integer-Bereichs");
      return Value(static_cast<int64_t>(d));
    }
    case ArgType::Float: {
      if (v.IsFloat()) return v;
      if (v.IsInteger()) return Value(static_cast<double>(v.Integer()));
      double d = 0;
      if (v.IsText() && ParseFloat(Trim(v.Text()), fs, d)) return Value(d);
      throw fail("er Gleitkommawert");
    }
    case ArgType::Boolean: {
      if (v.IsBool()) return v;
      // Any non-zero number is true.
      if (v.IsNumber()) return Value(v.ToNumber() != 0);
      if (v.IsText()) {
        const std::string t = AsciiUpper(Trim(v.Text()));
        if (t == "TRUE") return Value(true);
        if (t == "FALSE") return Value(false);
        double d = 0;
        if (ParseFloat(t, fs, d)) return Value(d != 0);
      }
      throw fail("er Boolescher Wert");
    }
    case ArgType::Date: {
      DateTime d;
      if (v.IsDateTime()) {
        d = v.AsDateTimeValue();
        // A DateTime without a valid date falls through to the error below.
        if (d.HasValidDate()) return v;
      } else if (v.IsText()) {
        const std::string t = Trim(v.Text());
        // ISO forms are tried first, then the locale's date formats through TryParseDateTimeText,
        // which is also given today's date.
        if (ParseIsoDate(t, d)) return Value(d);
        const DateTime today = DateTime::Now();
        if (db::detail::TryParseDateTimeText(t, fs, today, d) && d.HasValidDate()) return Value(d);
      }
      throw fail("es Datum");
    }
  }
  // Reached only for a type value outside the listed cases.
  throw fail("er Wert");
}

// params is called on every ParamByName call, so the list current at that moment is read.
void RegisterTarvoFunktionen(FunctionRegistry& registry, const FormatSettings& fs,
                             std::function<const ExternalParams*()> params) {
  // A std::string, so the description pieces can be joined with +.
  const std::string CR = kCR;
  auto text = [](std::string s) { return Value(std::move(s)); };
  std::vector<FunctionDef> defs;

  defs.push_back({"KW",
                  "Function KW(Datum: TDate): String",
                  "Ermittelt die Kalenderwoche aus dem gegebenen Datum",
                  {{"Datum", ArgType::Date}},
                  [](const std::vector<Value>& a) { return Value(std::to_string(KW(a[0].AsDateTimeValue()))); }});
  defs.push_back({"Pruefziffer",
                  "Function Pruefziffer(text: String): String",
                  "ermittelt UBS-Pr\xC3\xBC"
                  "fziffer",
                  {{"text", ArgType::Text}},
                  [text](const std::vector<Value>& a) { return text(Pruefziffer(ToStr(a[0]))); }});
  defs.push_back({"TextFormat",
                  "Function TextFormat(text: String): String",
                  "Wandelt Richtext (Text mit Schriftformatierung) in reinen Text um",
                  {{"text", ArgType::Text}},
                  [text](const std::vector<Value>& a) { return text(TextFormat(ToStr(a[0]))); }});
  defs.push_back(
      {"ParamByName",
       "Function ParamByName(Parametername: String): String",
       "Wenn Parametername leer '' dann Auflistung aller Parameter" + CR +
           "Gibt den Wert des Parameters zur\xC3\xBC"
           "ck",
       {{"Parametername", ArgType::Text}},
       [params, &fs](const std::vector<Value>& a) { return Value(ParamByName(params(), ToStr(a[0]), fs)); }});
  defs.push_back({"PostAnschrift",
                  "Function PostAnschrift(Queryname: String): String",
                  "(Queryname=Tabelle mit Adressfeldern) Um den Namen des Ansprechpartners einzuf\xC3\xBC"
                  "gen, "
                  "m\xC3\xBCssen Felder wie z.B. ANAME1, ANAME2 usw. vorhanden sein" +
                      CR + "Erzeugt eine Anschrit nach DIN 5008",
                  {{"Queryname", ArgType::Text}},
                  [&fs](const std::vector<Value>& a) -> Value {
                    // Reads the data set of the engine active at call time. With no engine or no
                    // such data set the result is empty text. Names are looked up in upper case,
                    // and a missing column reads as empty.
                    ReportEngine* engine = ReportEngine::Active();
                    Cursor* c = engine ? engine->DataSet(ToStr(a[0])) : nullptr;
                    if (!c) return Value(std::string());
                    const FormatSettings& settings = fs;
                    return Value(PostAnschrift([c, &settings](const std::string& name) {
                      const std::string upper = AsciiUpper(name);
                      if (c->ColumnIndex(upper) < 0) return std::string();
                      return Trim(c->Field(upper).ToText(settings));
                    }));
                  }});
  defs.push_back({"ZahlInWort",
                  "Function ZahlInWort(zahl:Integer): String",
                  "ZahlInWort(zahl:Integer): String" + CR + "Gibt eine Zahl in Worten aus",
                  {{"zahl", ArgType::Integer}},
                  [text](const std::vector<Value>& a) { return text(ZahlInWort(ToInt(a[0]))); }});
  defs.push_back({"SekundenInStunden",
                  "Function SekundenInStunden(Sec:Integer;showSec:boolean=true): String",
                  "SekundenInStunden(Sec:Integer;showSec:boolean): String" + CR +
                      "Gibt Sekunden im Format Std., Min., Sek. aus. (01 Std:15 Min:10 Sek)" + CR +
                      "(showSec gibt an, ob auch Sekunden angezeigt werden sollen)",
                  {{"Sec", ArgType::Integer}, {"showSec", ArgType::Boolean, true, Value(true)}},
                  [text](const std::vector<Value>& a) { return text(SekundenInStunden(ToInt(a[0]), a[1].Bool())); }});
  defs.push_back({"Zeigebelegt",
                  "Function Zeigebelegt(ZielImage:string;Definition:string;BelegtPlatzQuery:String;"
                  "ZeigePlatzNr:String='1'): String",
                  "ZielImage=Name Bildcomponente, Definition=Feld aus T_GERAET, BelegtPlatzQuery=Name der Query mit "
                  "den Feldern PLATZNUMMER. Wenn das Feld BESCHRIFTUNG vorhanden ist, wird es angezeigt. "
                  "ZEIGEPLATZNR 0=SitzplatzNr unterdr\xC3\xBC"
                  "cken, 1=Nr anzeigen." +
                      CR + "Markiert alle belegten Pl\xC3\xA4tze auf einem Sitzplatzspiegel" + CR +
                      "(WICHTIG:Funktion muss im selben Band des Bildes sein + [nach vorne setzen] )",
                  {{"ZielImage", ArgType::Text},
                   {"Definition", ArgType::Text},
                   {"BelegtPlatzQuery", ArgType::Text},
                   {"ZeigePlatzNr", ArgType::Text, true, Value("1")}},
                  [&fs](const std::vector<Value>& a) {
                    return Value(
                        Zeigebelegt(ReportEngine::Active(), ToStr(a[0]), ToStr(a[1]), ToStr(a[2]), ToStr(a[3]), fs));
                  }});
  defs.push_back({"ZusatzFeld",
                  "Function ZusatzFeld(Content:String;Wert:String): String",
                  "ZusatzFeld(Content:String;Wert:String): String" + CR +
                      "Liest einen Wert aus den benutzerdefinierten Feldern (Content)" + CR +
                      "(Wert: LABELS ALLE Labels,FIELDS alle Feldinhalte, LINES Anzahl Felder)",
                  {{"Content", ArgType::Text}, {"Wert", ArgType::Text}},
                  [text](const std::vector<Value>& a) { return text(ZusatzFeld(ToStr(a[0]), ToStr(a[1]))); }});
  defs.push_back(
      {"Replacetext",
       "Function Replacetext(S:String;Von:String;Nach:String): String",
       "Replacetext(S:String;Von:String;Nach:String): String" + CR +
           "Ersetzt einen Text (Von) innerhalb einer Zeichenkette (S) durch einen anderen Text (Nach)" + CR +
           "Gross / Kleinschreibung bei [Von] ist hierbei gleichg\xC3\xBCltig)",
       {{"S", ArgType::Text}, {"Von", ArgType::Text}, {"Nach", ArgType::Text}},
       [text](const std::vector<Value>& a) { return text(Replacetext(ToStr(a[0]), ToStr(a[1]), ToStr(a[2]))); }});
  defs.push_back({"EU",
                  "Function EU: String",
                  "EU:String" + CR + "Gibt das W\xC3\xA4hrungssymbol aus",
                  {},
                  [&fs](const std::vector<Value>&) { return Value(EU(fs)); }});
  defs.push_back(
      {"Aufrunden",
       "Function Aufrunden(zahl:Extended;genauigkeit:Integer):Extended",
       "Aufrunden(zahl:Extended;genauigkeit:Integer):Extended" + CR +
           "Aufrunden auf n\xC3\xA4"
           "chste Zahl" +
           CR + "(Genauigkeit :0=Einer ,1=Zehner, 2=Hunderter... -1=Zehntel, -2=Hundertstel...)",
       {{"zahl", ArgType::Float}, {"genauigkeit", ArgType::Integer}},
       [](const std::vector<Value>& a) { return Value(Aufrunden(a[0].Float(), static_cast<int>(ToInt(a[1])))); }});
  defs.push_back(
      {"Abrunden",
       "Function Abrunden(zahl:Extended;genauigkeit:Integer):Extended",
       "Abrunden(zahl:Extended;genauigkeit:Integer):Extended" + CR +
           "Abfrunden zur n\xC3\xA4"
           "chste Zahl" +
           CR + "(Genauigkeit :0=Einer ,1=Zehner, 2=Hunderter... -1=Zehntel, -2=Hundertstel...)",
       {{"zahl", ArgType::Float}, {"genauigkeit", ArgType::Integer}},
       [](const std::vector<Value>& a) { return Value(Abrunden(a[0].Float(), static_cast<int>(ToInt(a[1])))); }});

  // Each definition is moved into Wrap, so defs holds only moved-from entries afterwards.
  for (auto& d : defs) registry.Add(Wrap(std::move(d), fs));
}

// Lists each function in registry order: the declaration, the category, and each description line
// indented by four blanks, followed by an empty line.
std::string TarvoFunktionenListing(const FunctionRegistry& registry) {
  std::string out;
  for (const auto& f : registry.Functions()) {
    out += f.declaration + "\n";
    out += "    Kategorie: " + f.category + "\n";
    for (const std::string& line : SplitLines(f.description)) out += "    " + line + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace tarvo::report
