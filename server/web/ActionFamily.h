// The base of the web module's action families (reads, writes, invoke,
// report, legacy, monitor). One family object is made for each action run
// (RunAction below) from the request's TActionRequest; through it the
// action reaches what the request holds: the connection, the legacy query
// and data module, the plain-stream query, the envelope on the live
// security key, the RTF conversion and the server's shared context.
//
// Lifetime and threads: a family object lives for one action call on the
// worker thread that serves the request; it holds references into the
// request object. Nothing here is shared between requests.
#pragma once

#include <memory>
#include <string>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "server/ServerContext.h"
#include "server/web/ActionRequest.h"
#include "server/web/WebRequest.h"

namespace tarvo::server {

class TActionFamily : public TLevelLogger {
 public:
  explicit TActionFamily(TActionRequest& request);
  TActionFamily(const TActionFamily&) = delete;
  TActionFamily& operator=(const TActionFamily&) = delete;

 protected:
  // The request's envelope codec (ActionRequest.cpp).
  std::string ReadEncryptedRequestStream(const TWebRequest& request);
  std::string ReadEncryptedRequestHeader(const TWebRequest& request, const std::string& name);
  void WriteEncryptedResponseStream(std::string payload, TWebResponse& response);
  // RTF text -> plain text under the process-wide RTF lock; empty on error.
  std::string ParseRTF(const std::string& rtf);
  // Logs "Close Database Connection" and closes the request's connection.
  void CloseDatabase();
  // Commits and closes the request's connection; raises when the commit
  // fails (after closing), so the request fails instead of losing its work.
  void CommitAndCloseDatabase();

  // The module's own connection, its name set for this request.
  db::TIBRDATABASE& Datenbank;
  // The query of the legacy blob update, on Datenbank.
  db::TIBRQuery& BLOBQuery;
  // The legacy SQL operations of the module.
  std::unique_ptr<TDatamod>& Datamod;
  ServerContext& context_;
  // The query a plain-stream response reads from while it is sent; the
  // module releases it after the response (TWebModul::ResponseSent).
  std::unique_ptr<db::TIBRQuery>& plainQuery_;

 private:
  friend class CloseAtEnd;  // WebHelpers.h
  TActionRequest& request_;
};

// Runs `Action` of a family object made for the request: the form in which
// the route table holds an action.
template <class Family, void (Family::*Action)(const TWebRequest&, TWebResponse&)>
void RunAction(TActionRequest& request) {
  Family family(request);
  (family.*Action)(request.Request, request.Response);
}

}  // namespace tarvo::server
