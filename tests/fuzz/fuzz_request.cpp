// libFuzzer target: the request line and header fields as the listener
// reads them (method, URI with path and query, the header fields, the
// announced length and transfer encoding, the credentials of the
// Authorization field) take any bytes without crashing.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "server/protocol/Envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Poco::Net::HTTPRequest req;
  try {
    req.read(in);
  } catch (const Poco::Exception&) {
    return 0;  // the listener answers 400
  }
  try {
    Poco::URI uri(req.getURI());
    (void)uri.getPath();
    (void)uri.getRawQuery();
  } catch (const Poco::Exception&) {
  }
  try {
    if (req.hasContentLength()) (void)req.getContentLength64();
  } catch (const Poco::Exception&) {
  }
  (void)req.getChunkedTransferEncoding();
  const std::string auth = req.get("Authorization", "");
  const size_t blank = auth.find(' ');
  if (blank != std::string::npos)
    (void)tarvo::server::envelope::Base64DecodeLenient(std::string_view(auth).substr(blank + 1));
  for (const auto& [name, value] : req) (void)name, (void)value;
  return 0;
}
