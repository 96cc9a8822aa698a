// The root of the system's own failures. Every unit raises types of its own
// below ETarvoError (the database layer EDatabaseError, the report engine
// EReportError, the spooler ESpoolError, ...), so that whoever turns a
// failure into a log line, an HTTP status or a message chooses by type, not
// by the text; what() is the text shown (UTF-8). A bare std::runtime_error
// is left only where nobody tells the failure apart, and says so there.
#pragma once

#include <stdexcept>

namespace tarvo {

class ETarvoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvo
