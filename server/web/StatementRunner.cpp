/*
 * Turns request statements into database calls and JSON answers. OpenTraced sets the SQL, binds
 * the parameters and opens the query inside RunTraced; WriteRows then walks the open cursor to
 * Eof, writing one object per row; RowsAnswer and BatchRowsAnswer wrap this in DataAnswer's data
 * array and meta object. Reads bind every parseable ISO date-time as a date-time, while writes go
 * through WriteBindingOf, which also maps the literal null texts to SQL NULL. RunTraced writes a
 * line before and after the step only when trace or debug logging is on.
 */
#include "server/web/StatementRunner.h"

#include <chrono>

#include "common/Codepage.h"
#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "server/web/RowFormat.h"

namespace tarvo::server {
namespace {

// Columns the database client delivers as floating point.
bool IsFloatColumn(const db::TIBRQuery& q, int i) {
  // The numeric SQL types tested beside the field kind also count as float columns.
  const int t = q.SqlType(i);
  return q.Kind(i) == db::FieldKind::Float || t == 480 || t == 482 || t == 530;
}

// The shape check comes first so that most texts are refused without throwing; ParseISODate then
// also refuses shaped texts whose fields are no date.
bool IsIsoDateTime(std::string_view value) {
  if (!HasIsoDateShape(value)) return false;
  try {
    ParseISODate(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The "meta" member of a read action's answer.
void WriteMeta(TJsonWriter& writer, bool withOperatingSystem) {
  const TKonfiguration& config = Konfiguration();
  writer.Key("meta");
  writer.BeginObject();
  writer.Member("version", config.GetAppVersion());
  writer.Member("datenbankpfad", config.Datenbankpfad.get());
  if (withOperatingSystem) writer.Member("betriebssystem", config.GetBetriebssystem());
  writer.EndObject();
}

}  // namespace

// The writer appends into json, so the array and the object must be closed before json is
// returned; data runs between BeginArray and EndArray and may write only array elements.
std::string DataAnswer(bool withOperatingSystem, const std::function<void(TJsonWriter&)>& data) {
  std::string json;
  TJsonWriter writer(json);
  writer.BeginObject();
  writer.Key("data");
  writer.BeginArray();
  data(writer);
  writer.EndArray();
  WriteMeta(writer, withOperatingSystem);
  writer.EndObject();
  return json;
}

WriteBinding WriteBindingOf(std::string_view value) {
  // The date test comes first, so an ISO text is never bound as text; only these two spellings
  // mean NULL, so "Null" is bound as text.
  if (IsIsoDateTime(value)) return WriteBinding::DateTime;
  if (value == "null" || value == "NULL") return WriteBinding::Null;
  return WriteBinding::Text;
}

std::string TStatementRunner::RowsAnswer(db::TIBRQuery& query, const TRequestStatement& statement) {
  return DataAnswer(true, [&](TJsonWriter& writer) {
    // The query is opened inside the callback, so its rows go straight into the data array; an
    // exception from Open or a row leaves DataAnswer through the callback and no answer is
    // returned.
    OpenTraced(query, statement);
    WriteRows(query, writer);
    query.Close();
  });
}

std::string TStatementRunner::BatchRowsAnswer(db::TIBRQuery& query, const std::vector<TRequestStatement>& statements) {
  // Here meta leaves out "betriebssystem"; all statements share one query, closed after its rows
  // before the next SetSQL.
  return DataAnswer(false, [&](TJsonWriter& writer) {
    for (const auto& statement : statements) {
      OpenTraced(query, statement);
      writer.BeginArray();
      WriteRows(query, writer);
      writer.EndArray();
      query.Close();
    }
  });
}

void TStatementRunner::BindParams(db::TIBRQuery& query, const TRequestStatement& statement) {
  for (const auto& [name, value] : statement.Params) {
    // Any parse failure, of shape or of fields, keeps the value as text, so "2023-02-29T00:00:00"
    // is bound as that text.
    bool asDate = false;
    DateTime date;
    try {
      date = ParseISODate(value);
      asDate = true;
    } catch (const std::exception&) {
    }
    if (asDate)
      query.SetParamDateTime(name, date);
    else
      query.SetParamText(name, value);
  }
}

void TStatementRunner::OpenTraced(db::TIBRQuery& query, const TRequestStatement& statement) {
  query.SetSQL(statement.Sql);
  BindParams(query, statement);
  // Open runs with the parameters listed in the first trace line.
  RunTraced(query, statement, &db::TIBRQuery::Open, true);
}

void TStatementRunner::ExecTraced(db::TIBRQuery& query, const TRequestStatement& statement, bool sqlOnly) {
  // Unlike OpenTraced, this neither sets the SQL nor binds parameters; the caller must have done
  // both on the query.
  RunTraced(query, statement, &db::TIBRQuery::ExecSQL, !sqlOnly);
}

void TStatementRunner::RunTraced(db::TIBRQuery& query, const TRequestStatement& statement,
                                 void (db::TIBRQuery::*step)(), bool withParams) {
  const TKonfiguration& config = Konfiguration();
  if (!config.TraceLog.get() && !config.DebugLog.get()) {
    // Neither trace line would be written: spare the id and the texts.
    (query.*step)();
    return;
  }
  const std::string id = NewTraceId();
  // The shared id ties the start and finish lines of one statement together in the log.
  std::string line = id + " | SQL: " + statement.Sql + "\r\r";
  if (withParams)
    for (const auto& [name, value] : statement.Params) line += name + "=" + value + "\r";
  LogTrace(line);
  const auto start = std::chrono::steady_clock::now();
  (query.*step)();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string done = id + " | SQL finished: " + std::to_string(ms) + " ms";
  // FWarnLevel counts seconds: with 2, a run of 2000 ms or more gets the warning mark, and with 0
  // every run does.
  if (ms >= static_cast<long long>(config.FWarnLevel.get()) * 1000) done += " (Warning)";
  LogTrace(done);
}

void TStatementRunner::WriteRows(db::TIBRQuery& query, TJsonWriter& writer) {
  enum class Rule { Rtf, Date, Float, Cp1252Bytes, Text };
  struct Column {
    std::string name;
    Rule rule;
  };
  std::vector<Column> columns;
  const int n = query.FieldCount();
  columns.reserve(n);
  for (int i = 0; i < n; ++i) {
    const std::string& name = query.FieldName(i);
    Rule rule = Rule::Text;
    // The order settles overlapping cases: the RTF__ prefix wins over any field kind, and a
    // DateTime kind over the float test; the prefix is matched on the name before lower-casing, so
    // it is case-sensitive.
    if (name.compare(0, 5, "RTF__") == 0)
      rule = Rule::Rtf;
    else if (query.Kind(i) == db::FieldKind::DateTime)
      rule = Rule::Date;
    else if (IsFloatColumn(query, i))
      rule = Rule::Float;
    else if (query.Kind(i) == db::FieldKind::BinaryBlob)
      rule = Rule::Cp1252Bytes;
    // Names are lowered and rules chosen once per result, not once per row.
    columns.push_back({LowerColumnName(name), rule});
  }
  while (!query.Eof()) {
    writer.BeginObject();
    for (int i = 0; i < n; ++i) {
      writer.Key(columns[i].name);
      switch (columns[i].rule) {
        case Rule::Rtf:
          // A NULL RTF column still passes through ParseRtf, as empty text.
          writer.String(request_.ParseRtf(query.IsNull(i) ? std::string() : query.AsText(i)));
          break;
        case Rule::Date:
          if (query.IsNull(i)) {
            writer.String("");
          } else {
            const DateTime v = query.AsDateTime(i);
            // Both NULL and the zero date come out as an empty string, never as a date in 1899.
            writer.String(IsZeroDateTime(v) ? std::string() : FormatIsoDateTime(v));
          }
          break;
        case Rule::Float:
          // NULL reads as 0, as the value of a float field does.
          writer.String(FormatFloatEnUS(query.IsNull(i) ? 0.0 : query.AsDouble(i)));
          break;
        case Rule::Cp1252Bytes:
          // Raw bytes read as text in the system's code page.
          writer.String(query.IsNull(i) ? std::string() : Cp1252ToUtf8(query.AsText(i)));
          break;
        case Rule::Text:
          writer.String(query.IsNull(i) ? std::string() : query.AsText(i));
          break;
      }
    }
    writer.EndObject();
    // Next moves the cursor on; Eof after the last row ends the loop.
    query.Next();
  }
}

void TStatementRunner::BindWriteParams(db::TIBRQuery& query, const TRequestStatement& statement) {
  for (const auto& [name, value] : statement.Params) {
    switch (WriteBindingOf(value)) {
      case WriteBinding::DateTime:
        // DateTime was chosen only after the same text parsed, so this call parses it a second
        // time for the value.
        query.SetParamDateTime(name, ParseISODate(value));
        break;
      case WriteBinding::Null:
        query.SetParamNull(name);
        break;
      case WriteBinding::Text:
        query.SetParamText(name, value);
        break;
    }
  }
}

}  // namespace tarvo::server
