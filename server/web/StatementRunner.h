// The statement runner of the read and write actions: how a request
// statement's parameters are bound, how it runs between the two trace
// lines ("<id> | SQL: ..." and "<id> | SQL finished: <n> ms", with
// " (Warning)" from FWarnLevel seconds on), and how its rows become JSON.
//
// Threads and lifetime: as for every action family (ActionFamily.h), one
// request on its connection thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/IBTarvoQuery.h"
#include "server/protocol/JSONSupport.h"
#include "server/web/ActionFamily.h"
#include "server/web/BodyReader.h"

namespace tarvo::server {

// What a write binds for a parameter value.
enum class WriteBinding { DateTime, Null, Text };
WriteBinding WriteBindingOf(std::string_view value);

// The answer {"data":[...],"meta":{...}}: `data` writes the members of the
// data array; "meta" has "version", "datenbankpfad" and, when asked for,
// "betriebssystem".
std::string DataAnswer(bool withOperatingSystem, const std::function<void(TJsonWriter&)>& data);

class TStatementRunner : public TActionFamily {
 public:
  using TActionFamily::TActionFamily;

 protected:
  // The answer of a single query: the statement run on `query`, its rows
  // as {"data":[rows],"meta":{...}} with "betriebssystem" in "meta".
  std::string RowsAnswer(db::TIBRQuery& query, const TRequestStatement& statement);
  // The answer of a batch: each statement's rows as one array in "data".
  std::string BatchRowsAnswer(db::TIBRQuery& query, const std::vector<TRequestStatement>& statements);

  // Binds every parameter: ISO date-times as date-times, the rest as text.
  void BindParams(db::TIBRQuery& query, const TRequestStatement& statement);
  // Sets the statement, binds its parameters and opens the query (first
  // row) between the two trace lines.
  void OpenTraced(db::TIBRQuery& query, const TRequestStatement& statement);
  // Writes every row from the current one on as JSON objects.
  void WriteRows(db::TIBRQuery& query, TJsonWriter& writer);
  // Binds the parameters of a write: ISO date-times as date-times, exactly
  // "null" or "NULL" as SQL NULL, the rest as text.
  void BindWriteParams(db::TIBRQuery& query, const TRequestStatement& statement);
  // Executes between the two trace lines; `sqlOnly` leaves the parameters
  // out of the first one.
  void ExecTraced(db::TIBRQuery& query, const TRequestStatement& statement, bool sqlOnly = false);

 private:
  // Runs `step` (Open or ExecSQL) of the query between the two trace
  // lines; `withParams` lists the parameters in the first. Builds no line
  // when neither trace nor debug logging is on.
  void RunTraced(db::TIBRQuery& query, const TRequestStatement& statement, void (db::TIBRQuery::*step)(),
                 bool withParams);
};

}  // namespace tarvo::server
