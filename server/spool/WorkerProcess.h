// The report worker process: a child process of the platform unit
// (common/Platform.h), started, waited for with a deadline and killed
// there.
#pragma once

#include "common/Platform.h"

namespace tarvo::server {

using TWorkerProcess = ::tarvo::ChildProcess;

}  // namespace tarvo::server
