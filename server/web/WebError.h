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
// The body readers and the actions raise EBadRequest; the module's
// pipeline (TWebModul::HandleRequest) turns every other exception into
// ESocketError (POCO's network errors) or EActionFailed and answers with
// what the type says. The "ERR:" rule is TWebModul::ErrorAnswer.
//
// Threads: values; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvo::server {

inline constexpr const char* kBadRequestText =
    "Bad Request: Datenformat oder Sicherheitsschl\xC3\xBCssel ung\xC3\xBCltig";

class EWebModule : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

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
