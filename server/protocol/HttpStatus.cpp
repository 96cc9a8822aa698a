#include "server/protocol/HttpStatus.h"

#include <sstream>
#include <string>

namespace tarvo::server {

int StatusCodeOf(const Poco::Net::HTTPResponse& response) {
  // "HTTP/1.1 950 Reason\r\n...": the number after the first blank.
  std::ostringstream head;
  try {
    response.write(head);
  } catch (...) {
    return 0;
  }
  const std::string text = head.str();
  size_t i = text.find(' ');
  if (i == std::string::npos) return 0;
  int code = 0;
  for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && code < 100000; ++i)
    code = code * 10 + (text[i] - '0');
  return code;
}

}  // namespace tarvo::server
