/*
 * Handles three write requests. Each opens Datenbank, reads its statement from the request, runs
 * it in a transaction and answers with the encrypted empty data list. RollbackUnlessDone ties the
 * transaction to scope, so an exception before CommitRetaining rolls back. The single handler
 * routes kCommandPrefix statements to ConfigureTarvoserver without a transaction. The batch
 * handler reuses queries for repeated SQL and checks the client; the stream handler feeds the
 * BYTES parameter from the body.
 */
#include "server/web/WebWrite.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/Platform.h"
#include "server/protocol/EnvelopeReader.h"
#include "server/web/Reconfigure.h"
#include "server/web/RowFormat.h"
#include "server/web/WebError.h"
#include "server/web/BodyReader.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

// The answer of every handler here: an empty data list.
constexpr const char* kEmptyData = "{\"data\":[]}";
// A batch looks at its client's connection after this many statements.
constexpr size_t kConnectionCheckInterval = 100;

// Rolls back (retaining) unless Done() was called: every exit by an
// exception undoes the request's work.
class RollbackUnlessDone {
 public:
  explicit RollbackUnlessDone(db::TIBRDATABASE& d) : d_(d) {}
  ~RollbackUnlessDone() {
    if (done_) return;
    // Swallowed, because an exception escaping a destructor during unwinding would end the
    // program.
    try {
      d_.RollbackRetaining();
    } catch (...) {
      // The connection is closed next, which rolls back what is left.
    }
  }
  void Done() { done_ = true; }
  RollbackUnlessDone(const RollbackUnlessDone&) = delete;
  RollbackUnlessDone& operator=(const RollbackUnlessDone&) = delete;

 private:
  db::TIBRDATABASE& d_;
  bool done_ = false;
};

// A request without a ClientConnected callback counts as connected. The thrown EActionFailed skips
// the commit, so the guard rolls back.
void RequireClient(const TWebRequest& request) {
  if (request.ClientConnected && !request.ClientConnected())
    throw EActionFailed("Client hat die Verbindung getrennt; nichts gespeichert");
}

}  // namespace

void TWriteActions::WebModulV2ExecuteHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2ExecuteHandlerAction");
  {
    Datenbank.Open();
    CloseAtEnd close(request_);
    const TRequestStatement statement = request_.ReadBody(ReadStatementBody);
    // A prefix match from position 0; such a command opens no transaction.
    if (statement.Sql.compare(0, kCommandPrefix.size(), kCommandPrefix) == 0) {
      ConfigureTarvoserver(context_, statement.Sql, statement.Params);
    } else {
      Datenbank.StartTransaction();
      // Created after StartTransaction so it only rolls back a started transaction; Done after
      // CommitRetaining keeps the committed work.
      RollbackUnlessDone guard(Datenbank);
      db::TIBRQuery query(Datenbank);
      query.SetSQL(statement.Sql);
      BindWriteParams(query, statement);
      ExecTraced(query, statement);
      Datenbank.CommitRetaining();
      guard.Done();
      query.Close();
    }
    request_.SetEncryptedAnswer(kEmptyData);
  }
  LogDebug("LEAVE: WebModulV2ExecuteHandlerAction");
}

void TWriteActions::WebModulV2ExecuteBatchHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2ExecuteBatchHandlerAction");
  {
    Datenbank.Open();
    CloseAtEnd close(request_);
    const std::vector<TRequestStatement> statements = request_.ReadBody(ReadExecuteBatchBody);
    // One query per statement; a statement with the same text as the one
    // before re-uses its prepared query.
    std::vector<std::unique_ptr<db::TIBRQuery>> queries;
    queries.reserve(statements.size());
    Datenbank.StartTransaction();
    {
      RollbackUnlessDone guard(Datenbank);
      for (size_t i = 0; i < statements.size(); ++i) {
        const TRequestStatement& statement = statements[i];
        // Only consecutive equal SQL reuses a query: A, A, B, A prepares three. ClearParams drops
        // the previous binding first.
        if (i > 0 && statement.Sql == statements[i - 1].Sql) {
          queries.back()->ClearParams();
        } else {
          queries.push_back(std::make_unique<db::TIBRQuery>(Datenbank));
          queries.back()->SetSQL(statement.Sql);
        }
        BindWriteParams(*queries.back(), statement);
        ExecTraced(*queries.back(), statement);
        // Checks after statements 100, 200 and so on (i = 99, 199, ...), and once more before
        // commit, so a client that has left gets no commit.
        if ((i + 1) % kConnectionCheckInterval == 0) RequireClient(request);
      }
      RequireClient(request);
      Datenbank.CommitRetaining();
      guard.Done();
    }
    // Closed after the guard's scope, once commit or rollback has run.
    for (auto& q : queries) q->Close();
    queries.clear();
    request_.SetEncryptedAnswer(kEmptyData);
  }
  LogDebug("LEAVE: WebModulV2ExecuteBatchHandlerAction");
}

void TWriteActions::WebModulV2ExecuteStreamHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2ExecuteStreamHandlerAction");
  {
    Datenbank.Open();
    CloseAtEnd close(request_);
    const TRequestStatement statement = ReadStatementBody(request_.DecryptedHeader("x-qx-command"));
    // A body the listener did not read ahead goes from the connection
    // through the decryption into the blob while the statement runs.
    std::string bytes;
    std::shared_ptr<envelope::TEnvelopeReader> body;
    // With ReadContent the blob source pulls the body on demand; otherwise the whole body is
    // decrypted into bytes first.
    if (request.ReadContent) {
      body = request_.DecryptingBodyReader();
    } else {
      bytes = request_.DecryptedBody();
    }
    Datenbank.StartTransaction();
    RollbackUnlessDone guard(Datenbank);
    db::TIBRQuery query(Datenbank);
    query.SetSQL(statement.Sql);
    for (const auto& [name, value] : statement.Params) {
      // Compared after UpperText, so "bytes" is the blob too; other parameters are bound one at a
      // time through BindWriteParams.
      if (UpperText(name) == "BYTES") {
        if (body)
          query.SetParamBlobSource(name,
                                   [body](char* buffer, size_t capacity) { return body->Read(buffer, capacity); });
        else
          query.SetParamBlob(name, bytes);
      } else {
        TRequestStatement one;
        one.Params.emplace_back(name, value);
        BindWriteParams(query, one);
      }
    }
    // The query holds its own copy from here on.
    std::string().swap(bytes);
    ExecTraced(query, statement, true);
    Datenbank.CommitRetaining();
    guard.Done();
    query.Close();
    request_.SetEncryptedAnswer(kEmptyData);
  }
  LogDebug("LEAVE: WebModulV2ExecuteStreamHandlerAction");
}

void V2ExecuteHandler(TActionRequest& request) {
  // Each request gets a fresh TWriteActions.
  TWriteActions(request).WebModulV2ExecuteHandlerAction(request.Request, request.Response);
}

void V2ExecuteBatchHandler(TActionRequest& request) {
  TWriteActions(request).WebModulV2ExecuteBatchHandlerAction(request.Request, request.Response);
}

void V2ExecuteStreamHandler(TActionRequest& request) {
  TWriteActions(request).WebModulV2ExecuteStreamHandlerAction(request.Request, request.Response);
}

}  // namespace tarvo::server
