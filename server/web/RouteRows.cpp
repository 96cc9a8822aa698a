// The rows of the route table (Routes.h): the one file that knows every
// action family. Routes.h declares the table and knows no family, so that
// the listener, the module and the monitor read it from below; the rows
// are defined here, above the families.
#include "server/web/Routes.h"
#include "server/web/WebInvoke.h"
#include "server/web/WebLegacy.h"
#include "server/web/WebMonitor.h"
#include "server/web/WebRead.h"
#include "server/web/WebReport.h"
#include "server/web/WebWrite.h"

namespace tarvo::server {

const std::vector<TRoute>& RouteTable() {
  static const std::vector<TRoute> table = {
      {"V2QueryHandler", "POST", "/v2/query", &V2QueryHandler},
      {"V2StreamHandler", "POST", "/v2/stream", &V2StreamHandler},
      {"V2PlainStreamHandler", "POST", "/v2/plainstream", &V2PlainStreamHandler},
      {"V2QueryBatchHandler", "POST", "/v2/querybatch", &V2QueryBatchHandler},
      {"V2ExecuteHandler", "POST", "/v2/execute", &V2ExecuteHandler},
      {"ExecuteHandler", nullptr, "/execute", &ExecuteHandler},
      {"SettingsHandler", nullptr, "/settings", &SettingsHandler},
      {"UpdateBlobHandler", nullptr, "/updateblob", &UpdateBlobHandler},
      {"V2ExecuteBatchHandler", "POST", "/v2/executebatch", &V2ExecuteBatchHandler},
      {"V2ExecuteStreamHandler", nullptr, "/v2/executestream", &V2ExecuteStreamHandler, true},
      {"V2InvokeHandler", nullptr, "/v2/invoke", &V2InvokeHandler},
      {"V2ReportHandler", nullptr, "/v2/report", &V2ReportHandler},
      {"V2HealthHandler", "GET", "/v2/health", &V2HealthHandler, false, &AnswerHealth},
      {"V2MetricsHandler", "GET", "/v2/metrics", &V2MetricsHandler, false, &AnswerMetrics},
  };
  return table;
}

}  // namespace tarvo::server
