// The values a request and its answer travel in between the listener, the
// module and the actions: TWebRequest (filled by the listener) and
// TWebResponse (filled by the module or the action, written by the
// listener).
//
// Threads: values; used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/web/WebText.h"

namespace tarvo::server {

// A request as the module sees it; filled by the listener.
struct TWebRequest {
  std::string Method;    // as sent, e.g. "POST"
  std::string PathInfo;  // the path without query and fragment
  std::string Query;     // after "?", without it
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Content;        // the whole body (empty when ReadContent is set)
  std::string RemoteAddress;  // the client's IP address as text
  // Set by the listener for a body it does not read ahead (the byte value
  // of "/v2/executestream"): fills up to `capacity` body bytes, 0 at the
  // end; throws when the client stalls past the read deadline or is gone.
  // Valid only while the request is being handled.
  std::function<size_t(char* buffer, size_t capacity)> ReadContent;
  // Whether the client can still take the answer; set by the listener.
  // A client that only shut down its sending side counts as connected;
  // one that reset or closed the connection does not. Empty: connected.
  std::function<bool()> ClientConnected;

  // The first header of that name (compared without regard to case);
  // empty when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers)
      if (EqualsNoCase(k, name)) return v;
    return {};
  }
};

// The answer the listener sends once the module is done.
struct TWebResponse {
  int StatusCode = 200;
  std::string ReasonPhrase;  // empty: the standard phrase of the status
  std::string ContentType;   // empty: kDefaultContentType
  std::string Content;
  // Further header fields of the answer, written as given.
  std::vector<std::pair<std::string, std::string>> CustomHeaders;
  // When set, the body is written by this call (chunked) instead of
  // Content. Runs on the connection thread while the module is still
  // leased; may throw, which aborts the connection.
  std::function<void(std::ostream&)> ContentStream;

  void Reset() { *this = TWebResponse(); }
};

inline constexpr const char* kDefaultContentType = "text/html; charset=utf-8";

}  // namespace tarvo::server
