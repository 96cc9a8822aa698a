// The one object an action gets for its request: the request and the
// answer being built, the envelope on the live security key (the body is
// decrypted where the action takes it, the answer encrypted where the
// action sets it: the one place that talks to the envelope), the RTF
// converter, the server's shared context and the serving module's database
// objects with their closing. The module builds it for each request
// (TWebModul::Dispatch) and hands it to the action; the action families
// read everything from it and never call back into the module.
//
// Lifetime and threads: lives for one action call on the worker thread that
// serves the request; refers into the module, which outlives it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "server/ServerContext.h"
#include "server/protocol/EnvelopeReader.h"
#include "server/web/BodyReader.h"
#include "server/web/WebRequest.h"

namespace tarvo::server {

class TDatamod;  // server/web/DataModul.h

// The encrypted envelope of request and answer bodies, on the security key
// configured at the moment of each call. Every operation writes its
// "ENTER: "/"LEAVE: " lines.
class TEnvelopeCodec : public TLevelLogger {
 public:
  std::string Make256BitKey(const std::string& key) const;
  void AESEncrypt(std::string& data) const;
  void AESDecrypt(std::string& data) const;
  // The body's Base64 text, decrypted.
  std::string ReadEncryptedRequestStream(const TWebRequest& request) const;
  // The header's Base64 text, decrypted, as CR LF lines.
  std::string ReadEncryptedRequestHeader(const TWebRequest& request, const std::string& name) const;
  // A body the listener streams (TWebRequest::ReadContent), decrypted
  // piece by piece as it is read.
  std::shared_ptr<envelope::TEnvelopeReader> ReadEncryptedRequestPieces(const TWebRequest& request) const;
  // `payload` encrypted, as Base64 text with 76-character lines.
  void WriteEncryptedResponseStream(std::string payload, TWebResponse& response) const;
  void WriteEncryptedResponse(const std::string& text, TWebResponse& response) const;
};

// RTF text -> plain text under the process-wide RTF lock; empty on error.
std::string ParseRtfUnderLock(ServerContext& context, const std::string& rtf);

class CloseAtEnd;

class TActionRequest {
 public:
  TActionRequest(const TWebRequest& request, TWebResponse& response, ServerContext& context,
                 db::TIBRDATABASE& datenbank, db::TIBRQuery& blobQuery, std::unique_ptr<TDatamod>& datamod,
                 std::unique_ptr<db::TIBRQuery>& plainQuery)
      : Request(request),
        Response(response),
        Context(context),
        Datenbank(datenbank),
        BLOBQuery(blobQuery),
        Datamod(datamod),
        PlainQuery(plainQuery) {}
  TActionRequest(const TActionRequest&) = delete;
  TActionRequest& operator=(const TActionRequest&) = delete;

  // The body's Base64 text, decrypted.
  std::string DecryptedBody() const { return envelope_.ReadEncryptedRequestStream(Request); }
  // A streamed body (Request.ReadContent set), decrypted as it is read.
  std::shared_ptr<envelope::TEnvelopeReader> DecryptingBodyReader() const {
    return envelope_.ReadEncryptedRequestPieces(Request);
  }
  // The body decrypted and read as text by `read`, one of the readers of
  // BodyReader.h.
  template <class Read>
  auto ReadBody(Read&& read) const {
    return ReadPayload(DecryptedBody(), std::forward<Read>(read));
  }
  // The header's Base64 text, decrypted, as CR LF lines.
  std::string DecryptedHeader(const std::string& name) const {
    return envelope_.ReadEncryptedRequestHeader(Request, name);
  }
  // The answer: `payload` encrypted, as Base64 text.
  void SetEncryptedAnswer(std::string payload) { envelope_.WriteEncryptedResponseStream(std::move(payload), Response); }
  // The end of an action that read through the connection: the answer set
  // as SetEncryptedAnswer does, then `close` closed (committing) in one
  // step. When the encryption fails, `close` stays armed and closes
  // without committing when its scope ends.
  void AnswerAndClose(std::string payload, CloseAtEnd& close);
  // RTF text -> plain text under the process-wide RTF lock; empty on error.
  std::string ParseRtf(const std::string& rtf) const { return ParseRtfUnderLock(Context, rtf); }
  // Logs "Close Database Connection" and closes the connection.
  void CloseDatabase() const;
  // The same after committing; raises when the commit fails (after
  // closing), so the request fails instead of losing its work.
  void CommitAndCloseDatabase() const;

  const TWebRequest& Request;
  TWebResponse& Response;
  ServerContext& Context;
  // The module's own connection, its name set for this request; the query
  // of the legacy blob update on it; the legacy SQL operations; the query a
  // plain-stream answer reads from while it is sent (released by the
  // module after the answer, TWebModul::ResponseSent).
  db::TIBRDATABASE& Datenbank;
  db::TIBRQuery& BLOBQuery;
  std::unique_ptr<TDatamod>& Datamod;
  std::unique_ptr<db::TIBRQuery>& PlainQuery;

 private:
  TEnvelopeCodec envelope_;
};

// Closes the request's connection when the scope ends, whichever way (the
// action's finally block), or earlier through Close(). Closing commits what
// the statements did.
class CloseAtEnd {
 public:
  explicit CloseAtEnd(const TActionRequest& request) : request_(&request) {}
  ~CloseAtEnd() {
    if (request_) request_->CloseDatabase();
  }
  // Closes now (before the action's LEAVE line); raises when the commit
  // fails, so the request fails instead of losing its work.
  void Close() {
    if (!request_) return;
    const TActionRequest& request = *request_;
    request_ = nullptr;
    request.CommitAndCloseDatabase();
  }
  CloseAtEnd(const CloseAtEnd&) = delete;
  CloseAtEnd& operator=(const CloseAtEnd&) = delete;

 private:
  const TActionRequest* request_;
};

}  // namespace tarvo::server
