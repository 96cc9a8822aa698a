#include "server/protocol/HttpStatus.h"

#include <sstream>
#include <string>

#include "common/TextUtil.h"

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
  const size_t end = text.find_first_not_of("0123456789", ++i);
  int code = 0;
  TryParseInt(std::string_view(text).substr(i, end - i), code);  // 0 when there is no number
  return code;
}

}  // namespace tarvo::server
