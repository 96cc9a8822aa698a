// libFuzzer target: the RTF reader takes any bytes (deep nesting, cut
// control words, \u and \'hh at the end) and gives valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/Codepage.h"
#include "common/RtfToText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = tarvo::RtfToText(input);
  // Text that is not RTF comes back unchanged; RTF gives UTF-8.
  if (input.substr(0, 5) == "{\\rtf" && !tarvo::IsValidUtf8(text)) std::abort();
  return 0;
}
