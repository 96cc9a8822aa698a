// The one object an action gets for its request: the request and the
// answer being built, the envelope codec on the live security key, the RTF
// converter, the server's shared context and the serving module's database
// objects. The module builds it for each request (TWebModul::Dispatch) and
// hands it to the action; the action families read everything from it and
// never call back into the module.
//
// Lifetime and threads: lives for one action call on the worker thread that
// serves the request; refers into the module, which outlives it.
#pragma once

#include <memory>
#include <string>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "server/ServerContext.h"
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
  // `payload` encrypted, as Base64 text with 76-character lines.
  void WriteEncryptedResponseStream(std::string payload, TWebResponse& response) const;
  void WriteEncryptedResponse(const std::string& text, TWebResponse& response) const;
};

// RTF text -> plain text under the process-wide RTF lock; empty on error.
std::string ParseRtfUnderLock(ServerContext& context, const std::string& rtf);

struct TActionRequest {
  const TWebRequest& Request;
  TWebResponse& Response;
  ServerContext& Context;
  TEnvelopeCodec Envelope;
  // The module's own connection, its name set for this request; the query
  // of the legacy blob update on it; the legacy SQL operations; the query a
  // plain-stream answer reads from while it is sent (released by the
  // module after the answer, TWebModul::ResponseSent).
  db::TIBRDATABASE& Datenbank;
  db::TIBRQuery& BLOBQuery;
  std::unique_ptr<TDatamod>& Datamod;
  std::unique_ptr<db::TIBRQuery>& PlainQuery;
};

}  // namespace tarvo::server
