// The failures of the update (TAutoUpdate): the platform's answer to the
// check, the version texts, the download and the start of the setup;
// what() is the text logged or shown.
#pragma once

#include "common/Error.h"

namespace tarvo::server {

class EUpdateError : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

// The platform's answer to the check is no version the update can read
// (not JSON, no "version", no major.minor).
class EUpdateAnswerUnreadable : public EUpdateError {
 public:
  using EUpdateError::EUpdateError;
};

// The platform answered the check or the download with an error status.
class EUpdateRefused : public EUpdateError {
 public:
  using EUpdateError::EUpdateError;
};

// A check or download still running when the program ends.
class EUpdateCancelled : public EUpdateError {
 public:
  using EUpdateError::EUpdateError;
};

}  // namespace tarvo::server
