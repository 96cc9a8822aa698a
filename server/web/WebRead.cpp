/*
 * Carries out the four read actions. Query, batch and stream all go through AnswerRead: it opens
 * the module's database connection, reads the body with a reader from BodyReader.h, and hands the
 * body and a scoped query to a lambda that builds the plaintext answer. The plain stream works
 * differently. It keeps the connection open and, for a blob in the last column, passes the query
 * to plainQuery_ so the blob can be read while the listener writes the body. The free functions
 * build a fresh TReadActions for each request and run one action.
 */
#include "server/web/WebRead.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "server/web/BodyReader.h"

namespace tarvo::server {

// Does nothing when the header has no root member "url". In dev mode, or when the address matches
// the configured one, nothing is stored, so repeated queries do not rewrite the file.
void TReadActions::AnnouncePlatform(const std::string& headerText) {
  bool found = false;
  const std::string url = ReadRootMember(headerText, "url", &found);
  if (!found) return;
  TKonfiguration& config = Konfiguration();
  if (config.DevMode.get() || config.MatchesWebplattformURL(url)) return;
  // A line break would add keys of its own to tarvoserver.ini.
  if (!TKonfiguration::IsStorableValue(url)) {
    LogError(
        "Webplattform-URL not stored: the value holds control characters or characters outside the "
        "system code page");
    return;
  }
  const std::string id = NewTraceId();
  LogTrace(id + " | Enter Critical Section (Request): Neue Webplattform-URL");
  {
    // EventLock serialises the change and the file save with the lock's other holders. A failed
    // save is only logged; the request goes on.
    std::lock_guard lock(context_.EventLock);
    LogTrace(id + " | Enter Critical Section (Success): Neue Webplattform-URL");
    LogTrace("Webplattform-URL: neu=[" + url + "], alt=[" + config.FWebplattformURL.get() + "]");
    config.SetWebplattformURL(url);
    std::string why;
    if (!config.SaveToFile(&why)) LogError("Saving tarvoserver.ini failed: " + why);
    LogTrace(id + " | Leave Critical Section (Request): Neue Webplattform-URL");
  }
  LogTrace(id + " | Leave Critical Section (Success): Neue Webplattform-URL");
}

template <class Read, class Answer>
void TReadActions::AnswerRead(Read&& read, Answer&& answer) {
  Datenbank.Open();
  // The guard is created right after Open, so a body that fails to read or an answer that throws
  // still closes the connection.
  CloseAtEnd close(request_);
  const auto body = request_.ReadBody(read);
  std::string text;
  {
    db::TIBRQuery query(Datenbank);
    text = answer(body, query);
  }
  request_.AnswerAndClose(std::move(text), close);
}

void TReadActions::WebModulV2QueryHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2QueryHandlerAction");
  // The header is decrypted only when it is present, and this happens before the body is read or
  // the database is opened.
  if (!request.Header("x-qx-platform").empty()) AnnouncePlatform(request_.DecryptedHeader("x-qx-platform"));
  AnswerRead(ReadStatementBody,
             [this](const TRequestStatement& statement, db::TIBRQuery& query) { return RowsAnswer(query, statement); });
  LogDebug("LEAVE: WebModulV2QueryHandlerAction");
}

void TReadActions::WebModulV2QueryBatchHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2QueryBatchHandlerAction");
  AnswerRead(ReadBatchBody, [this](const std::vector<TRequestStatement>& statements, db::TIBRQuery& query) {
    return BatchRowsAnswer(query, statements);
  });
  LogDebug("LEAVE: WebModulV2QueryBatchHandlerAction");
}

void TReadActions::WebModulV2StreamHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2StreamHandlerAction");
  AnswerRead(ReadStatementBody, [this](const TRequestStatement& statement, db::TIBRQuery& query) {
    std::string bytes;
    OpenTraced(query, statement);
    // Only the first row counts. With no row the answer is empty. With columns "ab" and "cd" the
    // result is "abcd", with no separator.
    if (!query.Eof()) {
      const int n = query.FieldCount();
      if (n == 1) {
        bytes = query.AsBytes(0);
      } else {
        for (int i = 0; i < n; ++i) bytes += query.AsBytes(i);
      }
    }
    query.Close();
    return bytes;
  });
  LogDebug("LEAVE: WebModulV2StreamHandlerAction");
}

void TReadActions::WebModulV2PlainStreamHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2PlainStreamHandlerAction");
  // The connection stays open while the body streams from it; the next
  // request's before-dispatch step closes it.
  Datenbank.Open();
  const TRequestStatement statement = request_.ReadBody(ReadStatementBody);
  auto query = std::make_unique<db::TIBRQuery>(Datenbank);
  OpenTraced(*query, statement);
  // With no row or no columns, nothing is set and the connection is closed below.
  if (!query->Eof() && query->FieldCount() > 0) {
    const int last = query->FieldCount() - 1;
    response.ContentType = "application/octet-stream";
    const db::FieldKind kind = query->Kind(last);
    if (kind == db::FieldKind::TextBlob || kind == db::FieldKind::BinaryBlob) {
      // q stays valid only while plainQuery_ holds the query.
      db::TIBRQuery* q = query.get();
      response.ContentStream = [q, last](std::ostream& out) {
        q->ReadBlob(last, [&out](std::string_view chunk) {
          out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          if (!out) throw std::runtime_error("writing the response failed");  // ends the answer; not told apart
        });
      };
      plainQuery_ = std::move(query);
    } else {
      // A column that is not a blob is copied into Content whole.
      response.Content = query->AsBytes(last);
    }
  }
  if (!plainQuery_) {
    // Nothing to stream from: the connection is not needed any more.
    query.reset();
    request_.CommitAndCloseDatabase();
  }
  LogDebug("LEAVE: WebModulV2PlainStreamHandlerAction");
}

void V2QueryHandler(TActionRequest& request) {
  TReadActions(request).WebModulV2QueryHandlerAction(request.Request, request.Response);
}

void V2StreamHandler(TActionRequest& request) {
  TReadActions(request).WebModulV2StreamHandlerAction(request.Request, request.Response);
}

void V2PlainStreamHandler(TActionRequest& request) {
  TReadActions(request).WebModulV2PlainStreamHandlerAction(request.Request, request.Response);
}

void V2QueryBatchHandler(TActionRequest& request) {
  TReadActions(request).WebModulV2QueryBatchHandlerAction(request.Request, request.Response);
}

}  // namespace tarvo::server
