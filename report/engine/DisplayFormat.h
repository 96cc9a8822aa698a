// Display formats of text objects, in the locale's form.
//
//   number:N    fixed N decimals, thousands grouped (N defaults to 2)
//   currency:N  as number, then a blank and the currency symbol
//   integer     rounded, thousands grouped
//   date        short date;  time  long time;  datetime  the default form
//   date:PAT    FormatDateTime pattern, e.g. date:dd.mm.yyyy hh:nn
//   #,##0.00 €  a number pattern: '0' a digit always written, '#' one
//               written when needed, ',' groups thousands, '.' starts the
//               decimals; text before and after is written as it is, with
//               "¤" for the locale's currency symbol and '%' taking the value
//               times 100 ("0.0 %", "¤ #,##0.00", "#,##0"). The separators
//               written are the locale's.
// An empty format writes the value as the system does (Value::ToText). A
// value that does not fit the format (text that is no number, a number
// under a date format) is written as text.
#pragma once

#include <string>

#include "common/FormatSettings.h"
#include "report/engine/Value.h"

namespace tarvo::report {

// Raises ETemplateError (Template.h) for a format it does not know.
std::string FormatValue(const Value& v, const std::string& format, const FormatSettings& fs);

// The thousands separator that goes with the locale's decimal separator.
char ThousandSeparator(const FormatSettings& fs);

}  // namespace tarvo::report
