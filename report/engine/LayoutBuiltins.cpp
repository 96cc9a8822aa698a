// The script built-ins the engine adds: SUM, COUNT, ISNULL, FORMAT,
// GIROCODE, IIF, NOW.
#include "report/engine/LayoutImpl.h"

#include <cmath>

#include "common/TextUtil.h"
#include "report/engine/Barcode.h"
#include "report/engine/DisplayFormat.h"

namespace tarvo::report {

using layout::Atom;
using layout::BandInstance;
using layout::DeferredText;
using layout::MasterUnit;

// Each built-in resolves its data set by name through Find at call time, not when it is
// registered. A name that is not found raises ETemplateError.
void ReportEngine::Impl::AddBuiltins() {
  auto& s = S();
  // Sums the field over every row of the table, whatever the cursor's position. Values 2, NULL and
  // 3 give the integer 5. Values 2 and 1.5 give 3.5 as a double.
  s.AddBuiltin("SUM", [this](const std::vector<Value>& a) -> Value {
    if (a.size() != 2) throw EScriptError("SUM erwartet Datensatz und Feld");
    Cursor* c = Find(a[0].ToText(e.fs_));
    if (!c) throw ETemplateError("Datensatz " + a[0].ToText(e.fs_) + " unbekannt");
    const int col = c->ColumnIndex(AsciiUpper(a[1].ToText(e.fs_)));
    if (col < 0) throw ETemplateError("Feld " + a[1].ToText(e.fs_) + " nicht im Datensatz " + c->name + " vorhanden");
    double sum = 0;
    bool allInt = true;
    for (const auto& row : c->Data().rows) {
      const Value& v = row[static_cast<size_t>(col)];
      if (!v.IsInteger() && !v.IsNull()) allInt = false;
      sum += v.ToNumber();
    }
    // When every value is an integer or NULL, the double sum is rounded back to an integer.
    if (allInt) return Value(static_cast<int64_t>(std::llround(sum)));
    return Value(sum);
  });
  s.AddBuiltin("COUNT", [this](const std::vector<Value>& a) -> Value {
    if (a.size() != 1) throw EScriptError("COUNT erwartet einen Datensatz");
    Cursor* c = Find(a[0].ToText(e.fs_));
    if (!c) throw ETemplateError("Datensatz " + a[0].ToText(e.fs_) + " unbekannt");
    // Counts all rows of the data set, not the rows left after the cursor.
    return Value(static_cast<int64_t>(c->Count()));
  });
  // ISNULL("DataSet", "FIELD"): whether the current row's field is NULL
  // (fields themselves read NULL as empty text or 0).
  s.AddBuiltin("ISNULL", [this](const std::vector<Value>& a) -> Value {
    if (a.size() != 2) throw EScriptError("ISNULL erwartet Datensatz und Feld");
    Cursor* c = Find(a[0].ToText(e.fs_));
    if (!c) throw ETemplateError("Datensatz " + a[0].ToText(e.fs_) + " unbekannt");
    // Reads through RawField because Field turns NULL into empty text or 0.
    return Value(c->RawField(AsciiUpper(a[1].ToText(e.fs_))).IsNull());
  });
  s.AddBuiltin("FORMAT", [this](const std::vector<Value>& a) -> Value {
    if (a.size() != 2) throw EScriptError("FORMAT erwartet Wert und Format");
    return Value(FormatValue(a[0], a[1].ToText(e.fs_), e.fs_));
  });
  // GIROCODE(IBAN, BIC, Empfänger, Betrag, Verwendungszweck): the text of
  // the SEPA payment code, for <barcode type="girocode">.
  s.AddBuiltin("GIROCODE", [this](const std::vector<Value>& a) -> Value {
    if (a.size() != 5) throw EScriptError("GIROCODE erwartet IBAN, BIC, Empfänger, Betrag und Verwendungszweck");
    return Value(
        GiroCodeText(a[0].ToText(e.fs_), a[1].ToText(e.fs_), a[2].ToText(e.fs_), a[3].ToNumber(), a[4].ToText(e.fs_)));
  });
  s.AddBuiltin("IIF", [](const std::vector<Value>& a) -> Value {
    if (a.size() != 3) throw EScriptError("IIF erwartet drei Argumente");
    // A condition that is not a boolean counts as true whenever it is not null, so 0 and empty
    // text choose the second argument.
    const bool c = a[0].IsBool() ? a[0].Bool() : !a[0].IsNull();
    return c ? a[1] : a[2];
  });
  s.AddBuiltin("NOW", [](const std::vector<Value>&) -> Value { return Value(DateTime::Now()); });
}

}  // namespace tarvo::report
