// The base of the web module's action families (reads, writes, invoke,
// report, legacy). The module makes one family object for each action it
// runs (RunAction below); through it the action reaches what the module
// holds for the request: its connection, the legacy query and data
// module, the plain-stream query, the envelope on the live security key,
// the RTF conversion and the server's shared context.
//
// Lifetime and threads: a family object lives for one action call on the
// connection thread that serves the request; it holds references into the
// module, which outlives it. Nothing here is shared between requests.
#pragma once

#include <memory>
#include <string>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "server/ServerContext.h"
#include "server/web/Web.h"

namespace tarvo::server {

class TActionFamily : public TLevelLogger {
 public:
  explicit TActionFamily(TWebModul& module);
  TActionFamily(const TActionFamily&) = delete;
  TActionFamily& operator=(const TActionFamily&) = delete;

 protected:
  // The module's envelope operations; see Web.cpp.
  std::string ReadEncryptedRequestStream(const TWebRequest& request) {
    return module_.ReadEncryptedRequestStream(request);
  }
  std::string ReadEncryptedRequestHeader(const TWebRequest& request, const std::string& name) {
    return module_.ReadEncryptedRequestHeader(request, name);
  }
  void WriteEncryptedResponseStream(std::string payload, TWebResponse& response) {
    module_.WriteEncryptedResponseStream(std::move(payload), response);
  }
  // RTF text -> plain text under the process-wide RTF lock; empty on error.
  std::string ParseRTF(const std::string& rtf) { return module_.ParseRTF(rtf); }
  // Logs "Close Database Connection" and closes the module's connection.
  void CloseDatabase() { module_.CloseDatabase(); }
  // Commits and closes the module's connection; raises when the commit
  // fails (after closing), so the request fails instead of losing its work.
  void CommitAndCloseDatabase() { module_.CommitAndCloseDatabase(); }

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
  TWebModul& module_;
};

// Runs `Action` of a family object made for `module`: the form in which
// the action table holds an action.
template <class Family, void (Family::*Action)(const TWebRequest&, TWebResponse&)>
void RunAction(TWebModul& module, const TWebRequest& request, TWebResponse& response) {
  Family family(module);
  (family.*Action)(request, response);
}

}  // namespace tarvo::server
