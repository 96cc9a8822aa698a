// "/v2/report": the web platform asks for a rendered report document. The
// action (TReportAction::WebModulV2ReportHandlerAction) admits
// the job into the spooler (server/spool/Spooler.h), runs it in its slot and
// answers with the document's bytes in the encrypted envelope.
#pragma once

#include "server/spool/Spooler.h"
#include "server/web/ActionFamily.h"

namespace tarvo::server {

class TReportAction : public TActionFamily {
 public:
  using TActionFamily::TActionFamily;

  void WebModulV2ReportHandlerAction(const TWebRequest& request, TWebResponse& response);
};

// The route table's entries (RouteRows.cpp): each builds the family on
// the request object and runs one of its actions.
void V2ReportHandler(TActionRequest& request);

}  // namespace tarvo::server
