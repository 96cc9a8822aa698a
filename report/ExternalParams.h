// The external parameters of a report job: named text or date-time values
// the job brings (Druckauftrag) and the templates read, and the signed-in
// user's names beside them.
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

// The signed-in user's names, which templates read beside the parameters
// (USERNAME, LOGINNAME); the worker has no sign-in, so both stay empty.
std::string& SignedInUserName();
std::string& SignedInLoginName();

}  // namespace tarvo::report
