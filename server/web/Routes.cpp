// The rows of the route table (Routes.h): the one file that knows every
// action family.
#include "server/web/Routes.h"

#include "server/web/Web.h"
#include "server/web/WebInvoke.h"
#include "server/web/WebLegacy.h"
#include "server/web/WebMonitor.h"
#include "server/web/WebRead.h"
#include "server/web/WebReport.h"
#include "server/web/WebText.h"
#include "server/web/WebWrite.h"

namespace tarvo::server {

const std::vector<TRoute>& RouteTable() {
  static const std::vector<TRoute> table = {
      {"V2QueryHandler", "POST", "/v2/query", &RunAction<TReadActions, &TReadActions::WebModulV2QueryHandlerAction>},
      {"V2StreamHandler", "POST", "/v2/stream", &RunAction<TReadActions, &TReadActions::WebModulV2StreamHandlerAction>},
      {"V2PlainStreamHandler", "POST", "/v2/plainstream",
       &RunAction<TReadActions, &TReadActions::WebModulV2PlainStreamHandlerAction>},
      {"V2QueryBatchHandler", "POST", "/v2/querybatch",
       &RunAction<TReadActions, &TReadActions::WebModulV2QueryBatchHandlerAction>},
      {"V2ExecuteHandler", "POST", "/v2/execute",
       &RunAction<TWriteActions, &TWriteActions::WebModulV2ExecuteHandlerAction>},
      {"ExecuteHandler", nullptr, "/execute",
       &RunAction<TLegacyActions, &TLegacyActions::WebModulExecuteHandlerAction>},
      {"SettingsHandler", nullptr, "/settings",
       &RunAction<TLegacyActions, &TLegacyActions::WebModulSettingsHandlerAction>},
      {"UpdateBlobHandler", nullptr, "/updateblob",
       &RunAction<TLegacyActions, &TLegacyActions::WebModulUpdateBlobHandlerAction>},
      {"V2ExecuteBatchHandler", "POST", "/v2/executebatch",
       &RunAction<TWriteActions, &TWriteActions::WebModulV2ExecuteBatchHandlerAction>},
      {"V2ExecuteStreamHandler", nullptr, "/v2/executestream",
       &RunAction<TWriteActions, &TWriteActions::WebModulV2ExecuteStreamHandlerAction>, true},
      {"V2InvokeHandler", nullptr, "/v2/invoke",
       &RunAction<TInvokeAction, &TInvokeAction::WebModulV2InvokeHandlerAction>},
      {"V2ReportHandler", nullptr, "/v2/report",
       &RunAction<TReportAction, &TReportAction::WebModulV2ReportHandlerAction>},
      {"V2HealthHandler", "GET", "/v2/health",
       &RunAction<TMonitorActions, &TMonitorActions::WebModulV2HealthHandlerAction>, false, &AnswerHealth},
      {"V2MetricsHandler", "GET", "/v2/metrics",
       &RunAction<TMonitorActions, &TMonitorActions::WebModulV2MetricsHandlerAction>, false, &AnswerMetrics},
  };
  return table;
}

const TRoute* FindRoute(std::string_view method, std::string_view path) {
  for (const TRoute& route : RouteTable()) {
    if (route.Method && method != route.Method) continue;
    if (EqualsNoCase(path, route.Path)) return &route;
  }
  return nullptr;
}

size_t RouteIndex(const TRoute& route) { return static_cast<size_t>(&route - RouteTable().data()); }

}  // namespace tarvo::server
