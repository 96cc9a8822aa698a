// The failures of the database layer. Every failure of a connection or a
// query raises EDatabaseError whose what() is the server's own message text
// (UTF-8), so a text raised by a trigger or procedure ("... ERR:Bitte ...")
// arrives intact; unreadable date texts raise it with the German message of
// NormalizeDateText. A validator's veto raises EValidationError or EAbort.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvo::db {

class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message, long sqlCode = 0, long gdsCode = 0)
      : std::runtime_error(message), sqlCode_(sqlCode), gdsCode_(gdsCode) {}
  long SqlCode() const { return sqlCode_; }
  long GdsCode() const { return gdsCode_; }

 private:
  long sqlCode_;
  long gdsCode_;
};

// A validator vetoed a post or a new record; what() is the validator's text.
class EValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's silent abort: a cancellation without a message.
class EAbort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvo::db
