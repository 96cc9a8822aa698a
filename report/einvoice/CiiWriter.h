// The invoice as UN/CEFACT Cross Industry Invoice (D16B), the syntax of
// Factur-X 1.0 / ZUGFeRD 2.x, in the profile EN 16931 ("comfort").
#pragma once

#include <string>

#include "report/einvoice/Invoice.h"

namespace tarvo::report::einvoice {

// The profile's guideline identifier (BT-24).
inline constexpr const char* kGuidelineEn16931 = "urn:cen.eu:en16931:2017";

// The XML document (UTF-8) of an invoice whose amounts ComputeAmounts has
// filled. Texts are escaped; characters XML 1.0 cannot carry are dropped.
std::string WriteCii(const Invoice& invoice);

}  // namespace tarvo::report::einvoice
