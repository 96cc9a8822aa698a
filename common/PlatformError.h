// A call to the operating system that failed (a process, a socket, a
// signal, a host name); what() names the call and the system's reason.
#pragma once

#include "common/Error.h"

namespace tarvo {

class EPlatformError : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

}  // namespace tarvo
