// Hand-typed date entries made whole.
#pragma once

#include <string>

#include "common/DateTime.h"
#include "common/FormatSettings.h"

namespace tarvo::db {

// Turns a short, hand-typed date entry into a full date text, under the
// given settings and today's date; see the rules in NormalizeDateText.cpp. Raises
// EDatabaseError("Bitte geben Sie ein gültiges Datum ein, oder drücken Sie
// die [ESC]-Taste") when the text cannot be read as a date.
std::string NormalizeDateText(const std::string& text, const FormatSettings& settings, const DateTime& today);
std::string NormalizeDateText(const std::string& text);  // system settings, today

}  // namespace tarvo::db
