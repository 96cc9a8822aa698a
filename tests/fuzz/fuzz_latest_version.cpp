// libFuzzer target: the update check's reader of the platform's answer
// takes any text without crashing; it gives a version text or raises
// std::runtime_error.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "server/host/LatestVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)tarvo::server::ReadLatestVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
