// The statement-kind tokens of the legacy "/execute" request, shared by the
// server and the platform's side (the client tool).
#pragma once

#include <string>
#include <string_view>

namespace tarvo::server {

// The "statement" field carries the MD5 of one of them (32 lower-case hex
// digits). Twelve ASCII characters each; they are shared with the web
// platform and must equal the web platform's, or its legacy requests are
// refused.
struct TStatementTokens {
  static constexpr std::string_view Select = "TvLsSelect17";
  static constexpr std::string_view Update = "TvLsUpdate42";
  static constexpr std::string_view Insert = "TvLsInsert08";
  static constexpr std::string_view Delete = "TvLsDelete93";
};

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace tarvo::server
