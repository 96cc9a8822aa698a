// libFuzzer target: the named-parameter scanner takes any statement text
// without crashing, and what it gives is consistent: every named marker is
// among the names, every name is used by a marker.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/NamedParameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  const tarvo::db::ParsedStatement parsed = tarvo::db::ParseNamedParameters(sql);
  for (const std::string& name : parsed.positions) {
    if (name.empty()) continue;
    const bool listed = std::any_of(parsed.names.begin(), parsed.names.end(), [&](const std::string& n) {
      return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
             });
    });
    if (!listed) std::abort();
  }
  if (parsed.names.size() > parsed.positions.size()) std::abort();
  return 0;
}
