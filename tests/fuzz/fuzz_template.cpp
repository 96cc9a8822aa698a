// libFuzzer target: the template XML reader takes any bytes and either
// gives a template or raises its error; a parent chain that names itself
// ends with an error, not a stack overflow.
#include <cstdint>
#include <exception>
#include <string>

#include "report/engine/Template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  try {
    tarvo::report::ReadTemplate(xml, [&](const std::string&) { return xml; });
  } catch (const std::exception&) {
  }
  return 0;
}
