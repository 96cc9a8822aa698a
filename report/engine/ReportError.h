// The root of the report engine's and the report worker's failures: a
// template that cannot be read or is missing (ETemplateError), a script
// (EScriptError), a bar code (EBarcodeError), an export (EExportError), a
// script function's argument (EArgumentError). The worker turns every one
// into the job's reason; what() is that text.
#pragma once

#include "common/Error.h"

namespace tarvo::report {

class EReportError : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

}  // namespace tarvo::report
