// "/v2/report": the web platform asks for a rendered report document. The
// action (TWebModul::WebModulV2ReportHandlerAction, WebReport.cpp) admits
// the job into the spooler (server/spool/Spooler.h), runs it in its slot and
// answers with the document's bytes in the encrypted envelope.
#pragma once

#include "server/spool/Spooler.h"

namespace tarvo::server {

}  // namespace tarvo::server
