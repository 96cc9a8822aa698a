/*
 * Percent-encodes bytes for the protocol: letters, digits and bytes in `safe` pass through, a
 * blank becomes '+', and everything else becomes "%HH".
 */
#include "server/protocol/HexText.h"

namespace tarvo::server {

std::string PercentEncode(std::string_view bytes, std::string_view safe) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // NUL is encoded even when `safe` contains it; a blank listed in `safe` stays a blank.
    if (alnum || (c != 0 && safe.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace tarvo::server
