// The external parameters of a report job: named text or date-time values
// the job brings (Druckauftrag) and the templates read.
#pragma once

#include <string>
#include <vector>

#include "report/engine/Value.h"

namespace tarvo::report {

// One external parameter of a job: a text or a date-time value.
struct ExternalParam {
  std::string name;
  Value value;
};
using ExternalParams = std::vector<ExternalParam>;

}  // namespace tarvo::report
