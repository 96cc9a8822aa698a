// Numbers written as the locale writes them.
#pragma once

#include <string>

namespace tarvo::db {

// A number as the locale writes it (Delphi's FloatToStr): the shortest form
// of at most `precision` significant digits, `decimalSeparator`, no
// thousands separator, scientific notation ("1,5E20", "1E-5") only when the
// decimal exponent is beyond the precision or below -4; "NAN", "INF", "-INF".
std::string FormatFloat(double value, char decimalSeparator, int precision = 15);

}  // namespace tarvo::db
