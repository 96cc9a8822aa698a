// The web module: one TWebModul instance answers one HTTP request at a time
// (instances are pooled by the listener, TWebServer). It runs the request's
// route (Routes.h) with a request object (ActionRequest.h) on its own
// database objects, checks the credentials before every action (unless the
// listener did), and turns every failure into the error answers the web
// platform expects:
//
//   401 "Transaction-ID nicht korrekt"   credentials refused
//   500, 950 or 951                      by the type of the error (WebError.h)
//   500 text/plain message               building the error answer failed
//
// A request that matches no action gets 404 "Not Found". The status page
// (GET and HEAD "/") is not in the table: the listener answers it without a
// module (TStatusPage, WebStatus.h), so that busy modules never delay it.
//
// Threads: an instance is used by one connection thread at a time; the
// pool hands it to the next request afterwards. State left by one request
// (an open connection, the plain-stream query) is cleared by the next.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "server/ServerContext.h"
#include "server/web/ActionRequest.h"
#include "server/web/Routes.h"
#include "server/web/WebError.h"
#include "server/web/WebRequest.h"

namespace tarvo::server {

class TDatamod;  // server/web/DataModul.h

class TWebModul : public TLevelLogger {
 public:
  explicit TWebModul(ServerContext& context);  // WebModuleCreate
  ~TWebModul() override;                       // WebModuleDestroy
  TWebModul(const TWebModul&) = delete;
  TWebModul& operator=(const TWebModul&) = delete;

  // The whole pipeline for one request: the credentials and the route,
  // before-dispatch, the action, the exception handler. Never throws.
  void HandleRequest(const TWebRequest& request, TWebResponse& response);
  // Called by the listener after the response went out (or failed to):
  // releases what a streamed body held (its query and the connection).
  void ResponseSent();

  // Runs the route's action for a request whose credentials and route the
  // listener has judged already (once, from its head): `route` is nullptr
  // when none matches (404). Never throws.
  void HandleAdmitted(const TWebRequest& request, const TRoute* route, TWebResponse& response);

  // Credentials: HTTP Basic (the scheme word "Basic", in any case) with
  // user name and password both equal to the configured security key,
  // compared in constant time. Reads only the headers, so the listener
  // calls it before any body byte is read.
  static bool CheckTransactionId(const TWebRequest& request);
  // The same check of the "Authorization" field's value.
  static bool CheckCredentials(std::string_view authorization);
  // The answer to a request whose credentials were refused (401), with the
  // log lines the module writes for it; the listener sends it without a
  // module.
  static void AnswerRefusedCredentials(TWebResponse& response);
  // Whether a request needs the credentials: everything but GET and HEAD
  // "/" (the status page, which the listener serves beside the modules:
  // TStatusPage in WebStatus.h) and "/favicon.ico" (which browsers ask for
  // beside the page and which is not there: 404).
  static bool NeedsCredentials(std::string_view method, std::string_view pathInfo);
  // The status and text of an error message: 951 and the extracted user
  // text when it carries "ERR:", else 950 and the message.
  static std::pair<int, std::string> ErrorAnswer(const std::string& message);

 private:
  // Before-dispatch, the action (404 when none), the exception handler.
  void Dispatch(const TWebRequest& request, const TRoute* route, bool admitted, TWebResponse& response);
  void WebModuleBeforeDispatch(bool admitted, TWebResponse& response, bool& handled);
  // Logs the authorisation step; prepares the 401 answer when `admitted`
  // is false and returns `admitted`.
  static bool QXAuthorizeBeforeDispatch(bool admitted, TWebResponse& response);
  // Answers `error` as its type says, logs it and closes the connection.
  void WebModuleException(const EWebModule& error, TWebResponse& response);

  void CloseDatabase();

  // The module's own connection; its name is set before every request, and
  // it takes its attachment from context.Attachments when there is a pool.
  // Closing it commits an open transaction.
  db::TIBRDATABASE Datenbank;
  // The query of the legacy blob update, on Datenbank.
  db::TIBRQuery BLOBQuery{Datenbank};
  // The legacy SQL operations; created and freed with the module.
  std::unique_ptr<TDatamod> Datamod;

  ServerContext& context_;
  // The query a plain-stream response reads from while it is sent.
  std::unique_ptr<db::TIBRQuery> plainQuery_;
};

}  // namespace tarvo::server
