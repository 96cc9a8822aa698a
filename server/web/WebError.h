// The errors a request to the web module ends in. They share one root,
// EWebModule, and the answer follows the type:
//
//   EBadRequest     500 text/plain kBadRequestText  body or header not
//                                                   readable as JSON
//   ESocketError    500 text/plain "Socketfehler"    socket error of the
//                                                   HTTP layer
//   EActionFailed   951 encrypted user text          message carries "ERR:"
//                   950 encrypted message            any other failure
//
// The listener's own refusals, answered before any module sees the request,
// are ERefused (status, text and the refusal they are counted as):
//
//   EBadFraming     400 "Bad Request"                request line, header
//                                                    field or body framing
//                                                    not readable
//   EHeadTooLarge   500 kBadRequestText              header field or head
//                                                    above its limit
//   ETimedOut       408 "Request Timeout"            head or body late
//   ETooLarge       413 "Request Entity Too Large"   body above its limit
//   EBusy           503 kBusyText, Retry-After       every module or worker
//                                                    busy
//   EPeerLimit      503 kBusyText, Retry-After       the address holds too
//                                                    many connections
//
// The body readers and the actions raise EBadRequest; the module's
// pipeline (TWebModul::HandleRequest) turns every other exception into
// ESocketError (POCO's network errors) or EActionFailed and answers with
// what the type says. The "ERR:" rule is TWebModul::ErrorAnswer.
//
// Threads: values; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/Error.h"

namespace tarvo::server {

// Why the listener refused a request, as it is counted (Metrics.h).
enum class TRefusal : uint8_t {
  Unauthorized,  // 401: credentials missing or wrong
  Timeout,       // 408: head or body not received in time
  TooLarge,      // 413: body above the limit
  Busy,          // 503: every web module busy past the wait
  PeerLimit,     // 503: the peer address holds too many connections
  BadFraming,    // 400 or the module's "Bad Request": unreadable head or body framing
  kCount
};

inline constexpr const char* kBadRequestText =
    "Bad Request: Datenformat oder Sicherheitsschl\xC3\xBCssel ung\xC3\xBCltig";
inline constexpr const char* kBusyText = "Zu viele gleichzeitige Verbindungen";

class EWebModule : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;

  // The status code of the answer.
  virtual int Status() const = 0;
  // The reason phrase; empty: the standard phrase of the status.
  virtual std::string Reason() const { return {}; }
  // The answer's text: in the encrypted envelope when Encrypted(), else as
  // text/plain.
  virtual std::string AnswerText() const = 0;
  virtual bool Encrypted() const { return false; }
};

// A request body or header that is not what the action reads.
class EBadRequest : public EWebModule {
 public:
  EBadRequest() : EWebModule(kBadRequestText) {}
  int Status() const override { return 500; }
  std::string AnswerText() const override { return kBadRequestText; }
};

// The HTTP layer failed on the socket; what() is its message.
class ESocketError : public EWebModule {
 public:
  using EWebModule::EWebModule;
  int Status() const override { return 500; }
  std::string AnswerText() const override { return "Socketfehler"; }
};

// Any other failure of an action: the database's, the configuration's, a
// refused argument. what() is the message; the status and the text the web
// platform sees follow from it by the "ERR:" rule (Web.cpp).
class EActionFailed : public EWebModule {
 public:
  using EWebModule::EWebModule;
  int Status() const override;
  std::string Reason() const override;
  std::string AnswerText() const override;
  bool Encrypted() const override { return true; }
};

}  // namespace tarvo::server

namespace tarvo::server {

// A request the listener answers itself, as plain text, before (or instead
// of) a module; what() is the text logged.
class ERefused : public EWebModule {
 public:
  ERefused(int status, std::string text, TRefusal refusal)
      : EWebModule(Message(status, text)), status_(status), text_(std::move(text)), refusal_(refusal) {}
  int Status() const override { return status_; }
  std::string AnswerText() const override { return text_; }
  // How the refusal is counted.
  TRefusal Refusal() const { return refusal_; }
  // Whether the answer asks the client to try again in a second.
  bool RetryAfter() const { return status_ == 503; }

 private:
  static std::string Message(int status, const std::string& text) {
    std::string message = std::to_string(status);
    message.push_back(' ');
    message.append(text);
    return message;
  }
  int status_;
  std::string text_;
  TRefusal refusal_;
};

class EBadFraming : public ERefused {
 public:
  EBadFraming() : ERefused(400, "Bad Request", TRefusal::BadFraming) {}
};
// A header field or the whole head above its limit: the module's own
// answer to a request it cannot read.
class EHeadTooLarge : public ERefused {
 public:
  EHeadTooLarge() : ERefused(500, kBadRequestText, TRefusal::BadFraming) {}
};
class ETimedOut : public ERefused {
 public:
  ETimedOut() : ERefused(408, "Request Timeout", TRefusal::Timeout) {}
};
class ETooLarge : public ERefused {
 public:
  ETooLarge() : ERefused(413, "Request Entity Too Large", TRefusal::TooLarge) {}
};
class EBusy : public ERefused {
 public:
  EBusy() : ERefused(503, kBusyText, TRefusal::Busy) {}
};
class EPeerLimit : public ERefused {
 public:
  EPeerLimit() : ERefused(503, kBusyText, TRefusal::PeerLimit) {}
};

// The client closed its side before the request was complete; what() is
// empty when it closed without sending anything. Nothing is answered.
class EClientClosed : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

}  // namespace tarvo::server
