// The numeric status of an HTTP answer POCO has read.
#pragma once

#include <Poco/Net/HTTPResponse.h>

namespace tarvo::server {

// The status code of `response` as the number it arrived as (200, 404,
// the protocol's own 950 and 951, anything of three digits). POCO keeps the
// code in its HTTPStatus enum, whose declared values end at 511; reading a
// larger code through getStatus() is undefined behaviour, so the code is
// taken from POCO's own status-line writer instead. Raises nothing.
int StatusCodeOf(const Poco::Net::HTTPResponse& response);

}  // namespace tarvo::server
