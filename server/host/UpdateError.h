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

// A check or download still running when the program ends.
class EUpdateCancelled : public EUpdateError {
 public:
  using EUpdateError::EUpdateError;
};

}  // namespace tarvo::server
