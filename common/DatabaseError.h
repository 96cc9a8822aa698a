// The failures of the database layer. Every failure of a connection or a
// query raises EDatabaseError whose what() is the server's own message text
// (UTF-8), so a text raised by a trigger or procedure ("... ERR:Bitte ...")
// arrives intact; unreadable date texts raise it with the German message of
// NormalizeDateText. A validator's veto raises EValidationError or EAbort.
#pragma once

#include <string>

#include "common/Error.h"

namespace tarvo::db {

class EDatabaseError : public ETarvoError {
 public:
  explicit EDatabaseError(const std::string& message, long sqlCode = 0, long gdsCode = 0)
      : ETarvoError(message), sqlCode_(sqlCode), gdsCode_(gdsCode) {}
  long SqlCode() const { return sqlCode_; }
  long GdsCode() const { return gdsCode_; }

 private:
  long sqlCode_;
  long gdsCode_;
};

// A validator vetoed a post or a new record; what() is the validator's text.
class EValidationError : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

// The platform's silent abort: a cancellation without a message.
class EAbort : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

}  // namespace tarvo::db
