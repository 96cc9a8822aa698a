// Running totals: counted per row of their data set, reset at their band,
// published to the script.
#include "report/engine/LayoutImpl.h"

#include "common/TextUtil.h"

namespace tarvo::report {

using layout::Atom;
using layout::BandInstance;
using layout::DeferredText;
using layout::MasterUnit;

void ReportEngine::Impl::InitTotals() {
  // Each Total pairs its definition with the upper-cased data set name, so CountRow matches data
  // sets regardless of case. Publishing at once makes every total a script global before any row
  // is counted.
  for (const auto& t : e.report_.totals) totals.push_back({&t, AsciiUpper(t.dataSet)});
  PublishTotals();
}

void ReportEngine::Impl::ResetTotals(TotalDef::Reset which) {
  // While keeping, the reset is recorded in kept, in order with the counts CountRow records there.
  if (keeping) {
    Kept k;
    k.reset = which;
    kept.push_back(std::move(k));
  }
  bool any = false;
  for (auto& t : totals)
    if (t.def->reset == which) {
      // A fresh Total keeps only def and dataSet; count, sum, min, max and allInteger return to
      // their defaults.
      t = Total{t.def, t.dataSet};
      any = true;
    }
  if (any) PublishTotals();
}

Value ReportEngine::Impl::TotalValue(const Total& t) {
  switch (t.def->function) {
    case TotalDef::Function::Count:
      return Value(t.count);
    case TotalDef::Function::Sum:
      // Only integer inputs give an integer sum; llround removes floating drift, so 1 + 2 + 3
      // gives 6 rather than 6.0.
      return t.allInteger ? Value(static_cast<int64_t>(std::llround(t.sum))) : Value(t.sum);
    case TotalDef::Function::Min:
      return t.min;
    case TotalDef::Function::Max:
      return t.max;
    case TotalDef::Function::Avg:
      // An average over no rows is null.
      return t.count == 0 ? Value() : Value(t.sum / static_cast<double>(t.count));
  }
  return {};
}

void ReportEngine::Impl::PublishTotals() {
  for (const auto& t : totals) S().SetGlobal(t.def->name, TotalValue(t));
}

void ReportEngine::Impl::CountRow(const std::string& dataSet) {
  const std::string ds = AsciiUpper(dataSet);
  std::vector<std::pair<size_t, Value>> values;  // null: the row is counted, nothing added
  for (size_t k = 0; k < totals.size(); ++k) {
    const Total& t = totals[k];
    if (t.dataSet != ds) continue;
    // A count without an expression evaluates nothing; the null value only counts the row.
    const bool counting = t.def->function == TotalDef::Function::Count && t.def->expression.empty();
    // Every expression is evaluated before ApplyCount changes any total, so an expression that
    // reads a total sees its value before this row.
    values.emplace_back(k, counting ? Value() : S().Eval(t.def->expression));
  }
  if (values.empty()) return;
  ApplyCount(values);
  if (keeping) {
    Kept k;
    k.count = std::move(values);
    kept.push_back(std::move(k));
  }
}

void ReportEngine::Impl::ApplyCount(const std::vector<std::pair<size_t, Value>>& values) {
  for (const auto& [index, v] : values) {
    Total& t = totals[index];
    ++t.count;
    // A null value still counts the row but leaves sum, min, max and allInteger alone, so Avg
    // divides by all counted rows, including null ones.
    if (v.IsNull()) continue;
    if (!v.IsInteger()) t.allInteger = false;
    const double d = v.ToNumber();
    t.sum += d;
    // min and max compare numerically but keep the original Value, so integers stay integers.
    if (t.min.IsNull() || d < t.min.ToNumber()) t.min = v;
    if (t.max.IsNull() || d > t.max.ToNumber()) t.max = v;
  }
  PublishTotals();
}

}  // namespace tarvo::report
