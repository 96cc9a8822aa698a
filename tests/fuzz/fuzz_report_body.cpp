// libFuzzer target: the report request's body reader takes any decrypted
// text without crashing; it reads a job or refuses with EBadRequest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/spool/ReportJob.h"
#include "server/web/BodyReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)tarvo::server::ReadReportBody(text);
  } catch (const tarvo::server::EBadRequest&) {
  }
  return 0;
}
