#include "server/protocol/HttpStatus.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarvo::server {
namespace {

// Codes as they arrive on the wire, read the way the clients read them;
// the 9xx codes lie beyond POCO's enum.
TEST(HttpStatusTest, CodesBeyondPocosEnumArriveAsSent) {
  for (const char* code : {"200", "401", "503", "950", "951", "999"}) {
    std::istringstream wire(std::string("HTTP/1.1 ") + code + " Reason\r\nContent-Length: 0\r\n\r\n");
    Poco::Net::HTTPResponse response;
    response.read(wire);
    EXPECT_EQ(StatusCodeOf(response), std::stoi(code)) << code;
  }
}

}  // namespace
}  // namespace tarvo::server
