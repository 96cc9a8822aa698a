// libFuzzer target: the report engine's reader of text with simple HTML
// tags takes any text without crashing or throwing.
#include <cstdint>
#include <string_view>

#include "report/engine/RichText.h"
#include "report/engine/Template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarvo::report::RichText rich = tarvo::report::ReadHtmlText(text, {}, tarvo::report::HAlign::Left);
  (void)rich.PlainText();
  return 0;
}
