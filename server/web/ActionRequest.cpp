/*
 * Implements the request's envelope codec, the connection closing of TActionRequest and the locked
 * RTF conversion. Reads take Base64 text from the body or a header, decode it leniently and
 * decrypt it with AES-CTR; writes encrypt and Base64-encode into the response. The key is built
 * from the security key read from the configuration at each call, so a changed key applies to the
 * next operation without a restart.
 */
#include "server/web/ActionRequest.h"

#include <mutex>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/RtfToText.h"
#include "server/protocol/Envelope.h"
#include "server/web/BodyReader.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

// Runs AES-CTR over `data` in place with the key made from `keyText`; the
// key is wiped whichever way this ends.
void AesCtrWithKeyText(const std::string& keyText, std::string& data, bool encrypt) {
  envelope::Key key = envelope::Make256BitKey(keyText);
  try {
    envelope::AesCtrInPlace(key, data.data(), data.size(), encrypt);
  } catch (...) {
    key.fill(0);
    throw;
  }
  key.fill(0);
}

}  // namespace

std::string TEnvelopeCodec::Make256BitKey(const std::string& key) const {
  LogDebug("ENTER: Make256BitKey");
  std::string text = envelope::Make256BitKeyText(key);
  LogDebug("LEAVE: Make256BitKey");
  return text;
}

void TEnvelopeCodec::AESEncrypt(std::string& data) const {
  LogDebug("ENTER: AESEncrypt");
  // Make256BitKey turns the configured key into key text, and AesCtrWithKeyText derives the byte
  // key from that text; AESDecrypt takes the same path with the flag set to false.
  AesCtrWithKeyText(Make256BitKey(Konfiguration().Sicherheitsschluessel.get()), data, true);
  LogDebug("LEAVE: AESEncrypt");
}

void TEnvelopeCodec::AESDecrypt(std::string& data) const {
  LogDebug("ENTER: AESDecrypt");
  AesCtrWithKeyText(Make256BitKey(Konfiguration().Sicherheitsschluessel.get()), data, false);
  LogDebug("LEAVE: AESDecrypt");
}

std::string TEnvelopeCodec::ReadEncryptedRequestStream(const TWebRequest& request) const {
  LogDebug("ENTER: ReadEncryptedRequestStream");
  // The whole body is decoded first; the decrypted bytes then replace the decoded ones in place,
  // so the string returned is the plaintext.
  std::string data = envelope::Base64DecodeLenient(request.Content);
  AESDecrypt(data);
  LogDebug("LEAVE: ReadEncryptedRequestStream");
  return data;
}

std::string TEnvelopeCodec::ReadEncryptedRequestHeader(const TWebRequest& request, const std::string& name) const {
  LogDebug("ENTER: ReadEncryptedRequestHeader");
  std::string data = envelope::Base64DecodeLenient(request.Header(name));
  AESDecrypt(data);
  const std::string text = PayloadToText(data);
  // The plaintext as lines, each followed by CR LF.
  std::string out = LinesWithCrLf(text);
  LogDebug("LEAVE: ReadEncryptedRequestHeader");
  return out;
}

std::shared_ptr<envelope::TEnvelopeReader> TEnvelopeCodec::ReadEncryptedRequestPieces(
    const TWebRequest& request) const {
  LogDebug("ENTER: ReadEncryptedRequestStream");
  // The reader gets the key text and the request's ReadContent, so decryption happens as the body
  // is pulled, not here; the log lines reuse the stream operation's name.
  auto reader =
      std::make_shared<envelope::TEnvelopeReader>(Konfiguration().Sicherheitsschluessel.get(), request.ReadContent);
  LogDebug("LEAVE: ReadEncryptedRequestStream");
  return reader;
}

void TEnvelopeCodec::WriteEncryptedResponseStream(std::string payload, TWebResponse& response) const {
  LogDebug("ENTER: WriteEncryptedResponseStream");
  AESEncrypt(payload);
  // Sized to the exact encoded length first, then filled in place by the MIME encoder.
  response.Content.resize(envelope::Base64EncodedSize(payload.size()));
  envelope::Base64EncodeMimeTo(payload, response.Content.data());
  // Swapping with an empty string frees the payload buffer at once rather than when the parameter
  // leaves scope.
  std::string().swap(payload);
  response.ContentType = "application/octet-stream";
  response.ContentStream = nullptr;
  LogDebug("LEAVE: WriteEncryptedResponseStream");
}

void TEnvelopeCodec::WriteEncryptedResponse(const std::string& text, TWebResponse& response) const {
  LogDebug("ENTER: WriteEncryptedResponse");
  // `text` is copied into the by-value payload, because WriteEncryptedResponseStream encrypts that
  // copy in place.
  WriteEncryptedResponseStream(text, response);
  LogDebug("LEAVE: WriteEncryptedResponse");
}

void TActionRequest::CloseDatabase() const {
  TLevelLogger().LogDebug("Close Database Connection");
  Datenbank.Close();
}

void TActionRequest::AnswerAndClose(std::string payload, CloseAtEnd& close) {
  // If SetEncryptedAnswer throws, `close` is never reached and CloseAtEnd still holds its request,
  // so its destructor closes without committing.
  SetEncryptedAnswer(std::move(payload));
  close.Close();
}

void TActionRequest::CommitAndCloseDatabase() const {
  TLevelLogger().LogDebug("Close Database Connection");
  try {
    // A failed commit fails the request instead of answering 200 for work
    // that is gone.
    Datenbank.Commit();
  } catch (...) {
    // Close still runs when Commit throws; the error then propagates and fails the request.
    Datenbank.Close();
    throw;
  }
  Datenbank.Close();
}

std::string ParseRtfUnderLock(ServerContext& context, const std::string& rtf) {
  TLevelLogger log;
  log.LogDebug("ENTER: ParseRTF");
  const std::string id = NewTraceId();
  std::string text;
  // The trace id ties together the four lines of one call, so time spent waiting for RtfLock can
  // be read from the trace.
  log.LogTrace(id + " | Enter Rich Critical Section (Request): Parse RTF");
  {
    // Every conversion made through this function holds the context's RtfLock, so two such
    // conversions never overlap.
    std::lock_guard lock(context.RtfLock);
    log.LogTrace(id + " | Enter Rich Critical Section (Success): Parse RTF");
    try {
      text = RtfToText(rtf);
    } catch (const std::exception& e) {
      log.LogDebug(std::string("Exception: ") + e.what());
      // On a std::exception the caller gets an empty string instead of the exception.
      text.clear();
    }
    log.LogTrace(id + " | Leave Rich Critical Section (Request): Parse RTF");
  }
  log.LogTrace(id + " | Leave Rich Critical Section (Success): Parse RTF");
  log.LogDebug("LEAVE: ParseRTF");
  return text;
}

}  // namespace tarvo::server
