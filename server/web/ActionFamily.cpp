/*
 * Passes the action family's envelope and RTF calls through to the request it was made on, and
 * ends the request's connection either by closing it or by committing first. The family keeps no
 * state beyond the references copied from the TActionRequest, so each call acts on that request's
 * envelope, connection and shared context.
 */
#include "server/web/ActionFamily.h"

namespace tarvo::server {

TActionFamily::TActionFamily(TActionRequest& request)
    : Datenbank(request.Datenbank),
      BLOBQuery(request.BLOBQuery),
      Datamod(request.Datamod),
      context_(request.Context),
      plainQuery_(request.PlainQuery),
      request_(request) {}

std::string TActionFamily::ReadEncryptedRequestStream(const TWebRequest& request) {
  return request_.Envelope.ReadEncryptedRequestStream(request);
}

std::string TActionFamily::ReadEncryptedRequestHeader(const TWebRequest& request, const std::string& name) {
  return request_.Envelope.ReadEncryptedRequestHeader(request, name);
}

void TActionFamily::WriteEncryptedResponseStream(std::string payload, TWebResponse& response) {
  request_.Envelope.WriteEncryptedResponseStream(std::move(payload), response);
}

std::string TActionFamily::ParseRTF(const std::string& rtf) { return ParseRtfUnderLock(context_, rtf); }

void TActionFamily::CloseDatabase() {
  LogDebug("Close Database Connection");
  Datenbank.Close();
}

void TActionFamily::CommitAndCloseDatabase() {
  LogDebug("Close Database Connection");
  try {
    // A failed commit fails the request instead of answering 200 for work
    // that is gone.
    Datenbank.Commit();
  } catch (...) {
    // Closed before rethrowing, so a failed commit still releases the connection; the success path
    // closes below, after the commit.
    Datenbank.Close();
    throw;
  }
  Datenbank.Close();
}

}  // namespace tarvo::server
