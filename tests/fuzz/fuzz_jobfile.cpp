// libFuzzer target: the job-file reader takes any bytes, and the entries it
// reads are written and read back unchanged (the record-number entries
// the writer puts first aside).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Codepage.h"
#include "common/JobFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const tarvo::JobFileEntries read = tarvo::ParseJobFileText(tarvo::DecodeBomText(bytes));
  std::string text;
  try {
    text = tarvo::JobFileText(read, "7");
  } catch (const tarvo::JobFileValueError&) {
    std::abort();  // nothing the reader gives holds a line break or a name with "="
  }
  const tarvo::JobFileEntries again = tarvo::ParseJobFileText(text);
  if (again.area != read.area || again.kind != read.kind || again.name != read.name || again.format != read.format)
    std::abort();
  if (again.params.size() != read.params.size() + 2) std::abort();
  for (size_t i = 0; i < read.params.size(); ++i)
    if (again.params[i + 2] != read.params[i]) std::abort();
  return 0;
}
