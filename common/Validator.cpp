// The validator hook consulted before records are written.
#include "common/Validator.h"

#include <mutex>

#include "common/IBTarvoDetail.h"

namespace tarvo::db {

// ---------------------------------------------------------------------------
// Validator

namespace {
std::mutex gValidatorMutex;
std::shared_ptr<IValidator> gValidator;

}  // namespace

std::shared_ptr<IValidator> detail::CurrentValidator() {
  std::lock_guard lock(gValidatorMutex);
  return gValidator;
}

void SetValidator(std::shared_ptr<IValidator> validator) {
  std::lock_guard lock(gValidatorMutex);
  gValidator = std::move(validator);
}

}  // namespace tarvo::db
