// Windows-1252 at the edges: the configuration file, log files, job files
// and the database connection speak it; inside the programs text is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// Characters Windows-1252 lacks (and invalid UTF-8 bytes) become '?'.
std::string Utf8ToCp1252(std::string_view utf8);
// Every byte has a meaning; the five unassigned ones map to U+0081 etc.
std::string Cp1252ToUtf8(std::string_view cp1252);
bool IsValidUtf8(std::string_view text);
// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()) into `cp`;
// returns its length, 0 when it is no valid sequence (cut short, overlong,
// a surrogate or beyond U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp);
// The text with every byte that starts no valid UTF-8 sequence replaced
// by U+FFFD; valid sequences stay as they are.
std::string ToValidUtf8(std::string_view text);
// Appends the UTF-8 encoding of one code point (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, char32_t cp);
// The text of a file's bytes as UTF-8: a byte-order mark selects UTF-8 or
// UTF-16 (little or big endian), otherwise the bytes are Windows-1252. A
// UTF-8 body that is not valid UTF-8 is read as Windows-1252; a lone
// surrogate becomes U+FFFD.
std::string DecodeBomText(std::string_view bytes);

}  // namespace tarvo
