/*
 * Function-local statics hold both signed-in names, empty until assigned.
 */
#include "report/ExternalParams.h"

namespace tarvo::report {

std::string& SignedInUserName() {
  static std::string name;
  return name;
}

std::string& SignedInLoginName() {
  static std::string name;
  return name;
}

}  // namespace tarvo::report
