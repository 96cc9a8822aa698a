/*
 * Answers the three legacy endpoints for the web platform's old client. Each action opens the
 * database before anything else; the execute and updateblob actions also hold a CloseAtEnd guard
 * on the request for the rest of their work. Execute chooses between reading and executing by
 * comparing the "statement" field with MD5 digests of statement-kind tokens. Updateblob runs one
 * statement with a bound text parameter inside its own transaction. The free handlers at the end
 * build a fresh TLegacyActions on each request object and run one of its actions.
 */
#include "server/web/WebLegacy.h"

#include <stdexcept>

#include "server/web/DataModul.h"
#include "server/web/WebError.h"
#include "server/web/WebText.h"

namespace tarvo::server {

std::string TLegacyActions::md5(const std::string& text) {
  LogDebug("ENTER: md5");
  std::string digest = Md5Hex(text);
  LogDebug("LEAVE: md5");
  return digest;
}

void TLegacyActions::UpdateBlob(const std::string& sql, const std::string& content) {
  LogDebug("ENTER: UpdateBlob");
  // Closing first lets the same query object be reused by one call after another before its SQL is
  // replaced.
  BLOBQuery.Close();
  BLOBQuery.SetSQL(sql);
  BLOBQuery.SetParamText("content", content);
  // The transaction starts only after SetSQL and SetParamText, so a failure in those steps leaves
  // this method unwrapped and without a rollback.
  Datenbank.StartTransaction();
  try {
    BLOBQuery.ExecSQL();
    // The commit runs only while a transaction is still active; the retaining commit keeps the
    // connection's transaction context for later work.
    if (Datenbank.InTransaction()) Datenbank.CommitRetaining();
  } catch (const db::EAbort&) {
    try {
      if (Datenbank.InTransaction()) Datenbank.RollbackRetaining();
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      // Errors of the rollback itself are swallowed so that the statement's own message is the one
      // that gets rethrown.
      if (Datenbank.InTransaction()) Datenbank.RollbackRetaining();
    } catch (...) {
    }
    // A message such as "Fehler ERR: 12 Kunde gesperrt" is rethrown as " Kunde gesperrt".
    throw EActionFailed(UpdateBlobErrorText(e.what()));
  }
  LogDebug("LEAVE: UpdateBlob");
}

void TLegacyActions::WebModulExecuteHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulExecuteHandlerAction");
  Datenbank.Open();
  {
    // The guard's destructor runs at the end of this inner block, on both the success path and the
    // error path, before LEAVE is logged.
    CloseAtEnd close(request_);
    const TFormFields fields = ParseFormFields(request.Content);
    try {
      Datamod->AttachDatabase(Datenbank);
      std::string sql = FormField(fields, "sql");
      // The query string is consulted only when the body has no "sql" field or an empty one.
      if (sql.empty()) sql = FormField(ParseFormFields(request.Query), "sql");
      const std::string statement = FormField(fields, "statement");
      std::string body;
      // The digests are recomputed on every request; an empty or unknown code matches none of them
      // and reaches the throw below.
      if (statement == md5(std::string(TStatementTokens::Select))) {
        body = Datamod->ReadSql(sql);
      } else if (statement == md5(std::string(TStatementTokens::Update)) ||
                 statement == md5(std::string(TStatementTokens::Insert)) ||
                 statement == md5(std::string(TStatementTokens::Delete))) {
        body = Datamod->ExecuteSql(sql);
      } else {
        throw std::invalid_argument("Statement (" + statement + ") nicht erlaubt. ");
      }
      response.ContentType = kLegacyJsonContentType;
      response.Content = std::move(body);
    } catch (const std::exception& e) {
      std::string text;
      // The error answer echoes every parsed body field, each followed by CR LF, and then the
      // exception's message.
      for (const auto& [name, value] : fields) text += name + "=" + value + "\r\n";
      text += "  TARVOserver: ";
      text += e.what();
      // The status is forced to 200 and the content type cleared, so the old client reads the
      // failure text from the body.
      response.StatusCode = 200;
      response.ContentType.clear();
      response.Content = std::move(text);
    }
  }
  LogDebug("LEAVE: WebModulExecuteHandlerAction");
}

void TLegacyActions::WebModulSettingsHandlerAction(const TWebRequest&, TWebResponse& response) {
  LogDebug("ENTER: WebModulSettingsHandlerAction");
  response.ContentType = kLegacyJsonContentType;
  response.Content = SettingsJson(SystemFormatSettings());
  LogDebug("LEAVE: WebModulSettingsHandlerAction");
}

void TLegacyActions::WebModulUpdateBlobHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulUpdateBlobHandlerAction");
  Datenbank.Open();
  {
    CloseAtEnd close(request_);
    const TFormFields fields = ParseFormFields(request.Content);
    const std::string sql = FormField(fields, "sql");
    const std::string content = FormField(fields, "blobcontent");
    try {
      UpdateBlob(sql, content);
      // No status or content type is set here on either path; the body alone tells "OK" apart from
      // the error text.
      response.Content = "OK";
    } catch (const std::exception& e) {
      response.Content = e.what();
    }
  }
  LogDebug("LEAVE: WebModulUpdateBlobHandlerAction");
}

void ExecuteHandler(TActionRequest& request) {
  // The temporary family lives only for this call.
  TLegacyActions(request).WebModulExecuteHandlerAction(request.Request, request.Response);
}

void SettingsHandler(TActionRequest& request) {
  TLegacyActions(request).WebModulSettingsHandlerAction(request.Request, request.Response);
}

void UpdateBlobHandler(TActionRequest& request) {
  TLegacyActions(request).WebModulUpdateBlobHandlerAction(request.Request, request.Response);
}

}  // namespace tarvo::server
