/*
 * Holds the text helpers of the legacy endpoints: decoding form-urlencoded bodies into ordered
 * name/value pairs, looking up a field by name, translating the regional short date and time
 * patterns into the web platform's notation, building the "/settings" JSON from them, and trimming
 * "/updateblob" error messages. ReplaceAll is the single substitution step behind both pattern
 * translations, applied in a fixed sequence.
 */
#include "server/web/WebLegacy.h"

#include <string>

#include "common/TextUtil.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      // Together with the loop's ++i, this skips the two hex digits that were just consumed.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Every occurrence, left to right; with `ignoreCase` letters match in
// either case.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to, bool ignoreCase) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // After a match, scanning resumes behind the replaced text, so each replacement's output is
    // never matched again within the same call.
    if (i + from.size() <= s.size() && (ignoreCase ? EqualsNoCase(std::string_view(s).substr(i, from.size()), from)
                                                   : std::string_view(s).substr(i, from.size()) == from)) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

TFormFields ParseFormFields(std::string_view text) {
  TFormFields fields;
  size_t i = 0;
  // The "<=" lets the loop visit the piece after the last "&"; for empty text it runs once, sees
  // an empty piece and adds nothing.
  while (i <= text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(i, amp - i);
    // Pieces left by "&&" or a trailing "&" are dropped; a piece without "=" becomes a name with
    // empty value.
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        fields.emplace_back(FormDecode(piece), std::string());
      else
        fields.emplace_back(FormDecode(piece.substr(0, eq)), FormDecode(piece.substr(eq + 1)));
    }
    // After the last piece, amp equals the size, so i passes it and the loop ends.
    i = amp + 1;
  }
  return fields;
}

std::string FormField(const TFormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (EqualsNoCase(k, name)) return v;
  return {};
}

std::string PlatformDateFormat(const FormatSettings& settings) {
  // The "/" placeholder becomes the actual separator before any other step: "yyyy/MM/dd" with '-'
  // gives "yyyy-MM-dd" and finally "Y-m-d".
  std::string f = ReplaceAll(settings.ShortDateFormat, "/", std::string(1, settings.DateSeparator), false);
  // After lowering, "MM" and "mm" both read as "mm", and a single "M" is already the platform's
  // "m".
  f = AsciiLower(f);
  // "yyyy" must be replaced before "yy", or a four-digit year would become "yy" and then "y".
  f = ReplaceAll(f, "yyyy", "Y", true);
  f = ReplaceAll(f, "yy", "y", true);
  f = ReplaceAll(f, "mm", "m", true);
  // "ddd" before "dd": "ddd dd.mm.Y" becomes "d dd.m.Y", then "d d.m.Y".
  f = ReplaceAll(f, "ddd", "d", true);
  f = ReplaceAll(f, "dd", "d", true);
  return f;
}

std::string PlatformTimeFormat(const FormatSettings& settings) {
  std::string f = AsciiLower(settings.ShortTimeFormat);
  // Only a doubled hour is rewritten: "hh:mm" gives "H:i", while "h:mm" keeps its "h" and gives
  // "h:i".
  f = ReplaceAll(f, "hh", "H", false);
  f = ReplaceAll(f, "mm", "i", false);
  return f;
}

std::string SettingsJson(const FormatSettings& settings) {
  // Each value is inserted between quotes exactly as the settings hold it.
  return "{\"dateformat\":\"" + PlatformDateFormat(settings) + "\",\"timeformat\":\"" + PlatformTimeFormat(settings) +
         "\",\"dateseparator\":\"" + std::string(1, settings.DateSeparator) + "\",\"timeseparator\":\"" +
         std::string(1, settings.TimeSeparator) + "\",\"currencystring\":\"" + settings.CurrencySymbol + "\"}";
}

std::string UpdateBlobErrorText(const std::string& message) {
  const size_t marker = message.find("ERR:");
  if (marker == std::string::npos) return message;
  // The seven characters skipped are the four of "ERR:" and three more; "ERR:abcd" gives "d",
  // while "ERR:abc" or anything shorter gives empty text.
  const size_t from = marker + 7;
  return from < message.size() ? message.substr(from) : std::string();
}

}  // namespace tarvo::server
