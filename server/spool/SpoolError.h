// The report spooler's failures; what() is the message the web platform is
// shown.
#pragma once

#include "common/Error.h"

namespace tarvo::server {

class ESpoolError : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

// The job was refused before it ran: the report service is stopped or was
// stopped while the job waited (kReportUnavailableText), or every slot is
// full (kReportLimitText). Counted as refused, not as a failed report.
class EReportRefused : public ESpoolError {
 public:
  using ESpoolError::ESpoolError;
};

// The job ran and failed: the worker could not be started, ended without a
// result (its reason in brackets) or ran out of time, or the result could
// not be read or cached.
class EReportFailed : public ESpoolError {
 public:
  using ESpoolError::ESpoolError;
};

}  // namespace tarvo::server
