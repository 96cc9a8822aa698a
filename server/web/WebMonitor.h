// The answers for monitoring tools: "/v2/health" (JSON, status 200 or 503,
// for load balancers and uptime checkers) and "/v2/metrics" (the Prometheus
// text exposition format 0.0.4). Both need the credentials of every "/v2/"
// request and are built only from figures the server already keeps
// (ServerContext::Metrics, the attachment pool, the spooler, the
// configuration, the process): they never touch the database or the
// network. The listener answers them itself, without a web module, so a
// server whose 32 modules are all busy still tells so.
//
// Never the security key and never the database password appear in either
// answer.
//
// Threads: any connection thread; the figures are read without blocking
// the request path.
#pragma once

#include <string>

#include "server/ServerContext.h"
#include "server/web/ActionFamily.h"

namespace tarvo::server {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4";
inline constexpr const char* kHealthContentType = "application/json; charset=utf-8";

// The metrics page.
std::string MetricsText(ServerContext& context);

// The health answer and its HTTP status (200 for "ok" and "degraded", 503
// for "failing").
std::string HealthJson(ServerContext& context, int& status);

// The two answers, as the listener gives them itself (TRoute::ListenerAnswer).
void AnswerHealth(ServerContext& context, TWebResponse& response);
void AnswerMetrics(ServerContext& context, TWebResponse& response);

// The same answers as rows of the action table, for a module that is
// handed such a request.
class TMonitorActions : public TActionFamily {
 public:
  using TActionFamily::TActionFamily;
  void WebModulV2HealthHandlerAction(const TWebRequest& request, TWebResponse& response);
  void WebModulV2MetricsHandlerAction(const TWebRequest& request, TWebResponse& response);
};

// The route table's entries (RouteRows.cpp): each builds the family on
// the request object and runs one of its actions.
void V2HealthHandler(TActionRequest& request);
void V2MetricsHandler(TActionRequest& request);

}  // namespace tarvo::server
