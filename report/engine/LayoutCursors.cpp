// Data sets: their cursors, opened with their parameters.
#include "report/engine/LayoutImpl.h"

#include "common/TextUtil.h"

namespace tarvo::report {

using layout::Atom;
using layout::BandInstance;
using layout::DeferredText;
using layout::MasterUnit;

// Holds each data set's query result in a Cursor that reads fields by upper-case column name at
// its current row. ReportEngine::Impl creates one cursor per upper-cased data set name the first
// time it is asked for, binds it to the script engine under the name as given, and refills it
// whenever OpenDataSet runs the set's SQL. Each parameter takes its fixed value, or the value of
// its expression coerced to the parameter's type. Reset rebuilds the name-to-index map and goes
// back to the first row, so a reopened cursor keeps no columns from the earlier result.
void Cursor::Reset(Table table) {
  table_ = std::move(table);
  pos_ = 0;
  columns_.clear();
  for (size_t i = 0; i < table_.columns.size(); ++i)
    columns_.emplace(AsciiUpper(table_.columns[i]), static_cast<int>(i));
}

int Cursor::ColumnIndex(const std::string& upperName) const {
  auto it = columns_.find(upperName);
  return it == columns_.end() ? -1 : it->second;
}

Value Cursor::RawField(const std::string& upperName) const {
  const int i = ColumnIndex(upperName);
  if (i < 0) throw ETemplateError("Feld " + upperName + " nicht im Datensatz " + name + " vorhanden");
  // Past the last row, and so on an empty result, a known field reads as null instead of failing.
  if (pos_ >= table_.rows.size()) return {};
  return table_.rows[pos_][static_cast<size_t>(i)];
}

Value Cursor::Field(const std::string& upperName) const {
  Value v = RawField(upperName);
  if (!v.IsNull()) return v;
  // RawField has already thrown for an unknown name, so this index is not -1 here.
  const size_t i = static_cast<size_t>(ColumnIndex(upperName));
  const DataType t = i < table_.types.size() ? table_.types[i] : DataType::String;
  if (t == DataType::Integer) return Value(int64_t{0});
  if (t == DataType::Float) return Value(0.0);
  return Value(std::string());
}

Cursor& ReportEngine::Impl::CursorFor(const std::string& name) {
  auto& c = cursors[AsciiUpper(name)];
  if (!c) {
    c = std::make_unique<Cursor>();
    c->name = name;
    S().BindDataSet(name, c.get());
  }
  return *c;
}

void ReportEngine::Impl::OpenDataSet(const DataSetDef& d) {
  std::vector<BoundParam> params;
  for (const auto& p : d.params) {
    BoundParam b{p.name, p.type, p.value};
    if (!p.expression.empty()) b.value = CoerceTo(S().Eval(p.expression), p.type);
    params.push_back(std::move(b));
  }
  Cursor& c = CursorFor(d.name);
  c.Reset(e.data_.Query(d.sql, params));
}

Cursor* ReportEngine::Impl::Find(const std::string& name) {
  auto it = cursors.find(AsciiUpper(name));
  return it == cursors.end() ? nullptr : it->second.get();
}

}  // namespace tarvo::report
