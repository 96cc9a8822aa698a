// The parts of the platform unit that need no operating-system call.
#include "common/Platform.h"

#include <openssl/rand.h>

#include <cstdio>

namespace tarvo {

std::string NewTraceId() {
  unsigned char b[16];
  // Only a return of 1 from RAND_bytes means all 16 bytes were filled; any other result gives "?"
  // instead of a GUID built from unfilled bytes.
  if (RAND_bytes(b, sizeof b) != 1) return "?";
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the terminating NUL.
  char text[39];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  // Everything up to and including the last '/' is kept, so "/opt/app/run" gives "/opt/app/"; a
  // path with no slash gives empty.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

std::string TemporaryNameBeside(const std::string& path) { return path + ".tmp" + std::to_string(CurrentProcessId()); }

}  // namespace tarvo
