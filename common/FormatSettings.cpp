/*
 * Builds the date, time, decimal and currency settings and formats date-times with them.
 * FromSystemLocale starts from the German defaults and overrides only what the process locale's
 * strftime formats, radix and currency string yield in a form it can translate. A two-digit year
 * is expanded by a window that reaches back from the current year. One process-wide instance is
 * created lazily from the locale by SystemFormatSettings, or replaced by SetSystemFormatSettings.
 * Every instance ever installed is kept alive, so a reference handed out earlier never dangles.
 */
#include "common/FormatSettings.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvo {

// The German values are simply the member defaults of FormatSettings.
FormatSettings FormatSettings::German() { return FormatSettings{}; }

namespace {

// Turns a strftime date or time format (%d.%m.%Y, %H:%M:%S) into our
// pattern; false when it holds anything we do not translate.
bool TranslateStrftime(const std::string& fmt, std::string& pattern, char& separator) {
  pattern.clear();
  separator = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      // The separator is the first literal character outside a conversion, e.g. "%d.%m.%Y" gives
      // "dd.MM.yyyy" and '.'.
      if (separator == 0) separator = fmt[i];
      pattern.push_back(fmt[i]);
      continue;
    }
    // A '%' at the very end of the format fails the whole translation.
    if (++i >= fmt.size()) return false;
    switch (fmt[i]) {
      case 'd':
      // The blank-padded %e and %k map to the same zero-padded two-digit fields as %d and %H.
      case 'e':
        pattern += "dd";
        break;
      case 'm':
        pattern += "MM";
        break;
      case 'Y':
        pattern += "yyyy";
        break;
      case 'y':
        pattern += "yy";
        break;
      case 'H':
      case 'k':
        pattern += "hh";
        break;
      case 'M':
        pattern += "mm";
        break;
      case 'S':
        pattern += "ss";
        break;
      case 'T':
        pattern += "hh:mm:ss";
        // The composite conversions set their separator only when no literal came before them.
        if (!separator) separator = ':';
        break;
      case 'D':
        pattern += "MM/dd/yy";
        if (!separator) separator = '/';
        break;
      case 'F':
        pattern += "yyyy-MM-dd";
        if (!separator) separator = '-';
        break;
      default:
        // Any other conversion makes the format untranslatable, so the caller keeps its default
        // for that value.
        return false;
    }
  }
  // An empty format also gives false.
  return !pattern.empty();
}

// A null or empty name counts as POSIX, as do "C", "POSIX" and any name beginning with "C.".
bool IsPosixLocale(const char* name) {
  if (!name) return true;
  const std::string n = name;
  return n.empty() || n == "C" || n == "POSIX" || n.rfind("C.", 0) == 0;
}

}  // namespace

FormatSettings FormatSettings::FromSystemLocale() {
  // Starting from German means each value the locale cannot supply keeps its German default.
  FormatSettings fs = German();
  // The empty name takes the locale from the environment (LC_ALL, then LC_*, then LANG); if that
  // fails, the defaults are returned unchanged.
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return fs;
  const char* timeName = nullptr;
#ifdef _NL_LOCALE_NAME
  timeName = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc);
#endif
  if (IsPosixLocale(timeName)) {
    freelocale(loc);
    return fs;
  }
  std::string pattern;
  char sep;
  if (TranslateStrftime(nl_langinfo_l(D_FMT, loc), pattern, sep)) {
    fs.ShortDateFormat = pattern;
    if (sep) fs.DateSeparator = sep;
  }
  if (TranslateStrftime(nl_langinfo_l(T_FMT, loc), pattern, sep)) {
    fs.LongTimeFormat = pattern;
    if (sep) fs.TimeSeparator = sep;
    // The short time drops the last separator and what follows it, e.g. "hh:mm:ss" gives "hh:mm";
    // a pattern without the separator is used whole.
    const auto last = pattern.rfind(sep);
    fs.ShortTimeFormat = last == std::string::npos ? pattern : pattern.substr(0, last);
  }
  const char* radix = nl_langinfo_l(RADIXCHAR, loc);
  // Only a one-byte radix is taken; a longer one keeps the default.
  if (radix && radix[0] && !radix[1]) fs.DecimalSeparator = radix[0];
  const char* currency = nl_langinfo_l(CRNCYSTR, loc);
  // Used only when at least one character follows the leading position sign.
  if (currency && currency[0] && currency[1]) fs.CurrencySymbol = currency + 1;  // skip the position sign
  freelocale(loc);
  return fs;
}

std::string FormatSettings::FormatShortDate(const DateTime& v) const {
  return FormatDateTime(ShortDateFormat, v, DateSeparator, TimeSeparator);
}

std::string FormatSettings::FormatLongTime(const DateTime& v) const {
  return FormatDateTime(LongTimeFormat, v, DateSeparator, TimeSeparator);
}

std::string FormatSettings::FormatDefault(const DateTime& v) const {
  std::string text = FormatShortDate(v);
  // The time is added only when the value is not exactly midnight, e.g. "05.03.2024" versus
  // "05.03.2024 00:00:01".
  if (!v.IsMidnight()) {
    text.push_back(' ');
    text += FormatLongTime(v);
  }
  return text;
}

int FormatSettings::ExpandTwoDigitYear(int twoDigitYear, int currentYear) const {
  const int start = currentYear - TwoDigitYearCenturyWindow;
  // With a window of 50 and the current year 2026, start is 1976: 75 gives 1975, which is below
  // start, so 2075; 76 gives 1976.
  int year = (start / 100) * 100 + twoDigitYear;
  if (year < start) year += 100;
  return year;
}

namespace {
// Every value ever set stays alive for the life of the process: callers may
// still hold references to a replaced one. They are few (set at start-up),
// and they stay owned here, never destroyed, so that threads still running
// at exit can read them.
std::mutex gSystemMutex;
// Stays null until the first read or set.
std::atomic<const FormatSettings*> gSystem{nullptr};

const FormatSettings* Keep(const FormatSettings& settings) {
  // Allocated and never deleted, so no static destructor frees the settings while other threads
  // are still reading them at exit.
  static auto* kept = new std::vector<std::unique_ptr<const FormatSettings>>();
  kept->push_back(std::make_unique<const FormatSettings>(settings));
  return kept->back().get();
}
}  // namespace

const FormatSettings& SystemFormatSettings() {
  // This acquire load pairs with the release stores below, so a thread that sees the pointer also
  // sees the settings it points to.
  if (const FormatSettings* current = gSystem.load(std::memory_order_acquire)) return *current;
  std::lock_guard lock(gSystemMutex);
  // Checking again under the lock ensures that two threads calling for the first time at once
  // create only one instance.
  if (!gSystem.load()) gSystem.store(Keep(FormatSettings::FromSystemLocale()), std::memory_order_release);
  return *gSystem.load();
}

void SetSystemFormatSettings(const FormatSettings& settings) {
  std::lock_guard lock(gSystemMutex);
  // The previous instance stays in Keep's list, so references to it remain valid.
  gSystem.store(Keep(settings), std::memory_order_release);
}

}  // namespace tarvo
