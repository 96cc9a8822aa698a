// The write actions of the web module:
//
//   POST "/v2/execute"        one statement, or a "TARVOSERVER:" command
//   POST "/v2/executebatch"   every statement of the body as one unit
//   "/v2/executestream"       one statement from the encrypted header
//                             "x-qx-command"; the decrypted body is the
//                             value of the parameter named BYTES (any
//                             letter case), an empty body a zero-byte blob
//
// Each answers exactly {"data":[]} (encrypted). Work runs in the module's
// default transaction: commit-retaining once everything succeeded,
// rollback-retaining of everything the request did on any failure, which
// then travels on to the module's error answer (950/951). A batch is also
// rolled back, not committed, when its client has closed the connection
// before the commit.
#pragma once

#include "server/web/StatementRunner.h"

namespace tarvo::server {

class TWriteActions : public TStatementRunner {
 public:
  using TStatementRunner::TStatementRunner;

  void WebModulV2ExecuteHandlerAction(const TWebRequest& request, TWebResponse& response);
  void WebModulV2ExecuteBatchHandlerAction(const TWebRequest& request, TWebResponse& response);
  void WebModulV2ExecuteStreamHandlerAction(const TWebRequest& request, TWebResponse& response);
};

// The route table's entries (RouteRows.cpp): each builds the family on
// the request object and runs one of its actions.
void V2ExecuteHandler(TActionRequest& request);
void V2ExecuteBatchHandler(TActionRequest& request);
void V2ExecuteStreamHandler(TActionRequest& request);

}  // namespace tarvo::server
