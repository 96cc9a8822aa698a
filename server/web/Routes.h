// The route table of the web module: for a method and a path, the action
// that answers it, whether its body is streamed to the action, and whether
// the listener answers it itself. The rows are built in RouteRows.cpp,
// the one file that includes every action family; this header knows none
// of them, so the listener, the module and the monitor read the table from
// below.
//
// Threads: the table is built once, on first use, and only read after.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvo::server {

struct ServerContext;  // server/ServerContext.h
class TActionRequest;  // server/web/ActionRequest.h
struct TWebResponse;   // server/web/WebRequest.h

struct TRoute {
  const char* Name;
  const char* Method;  // nullptr: every method
  const char* Path;    // compared whole, without regard to case
  // Runs the action for one request with the request object the module
  // made; may throw, which the module's exception handler answers.
  void (*Action)(TActionRequest& request);
  // The body is not held but handed to the action as it arrives
  // (TWebRequest::ReadContent), up to MaxStreamBodyBytes.
  bool StreamedBody = false;
  // Set for the routes the listener answers itself, without a module
  // ("/v2/health", "/v2/metrics"): a server whose modules are all busy
  // still tells its state.
  void (*ListenerAnswer)(ServerContext& context, TWebResponse& response) = nullptr;
};

// The table, in match order.
const std::vector<TRoute>& RouteTable();
// The route for method and path, nullptr when none matches.
const TRoute* FindRoute(std::string_view method, std::string_view path);
// The row's place in the table: how the metrics count a route.
size_t RouteIndex(const TRoute& route);

}  // namespace tarvo::server
