// Hexadecimal digits and percent-encoding as the protocol writes them, for
// the server's side and the platform's side (the client tool) alike.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::server {

// The digits of a byte written in hexadecimal, upper case.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of a hex digit (either case), -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Every byte but the ASCII letters and digits and the bytes of `safe` as
// "%HH" (upper-case digits); a blank as "+".
std::string PercentEncode(std::string_view bytes, std::string_view safe);

}  // namespace tarvo::server
