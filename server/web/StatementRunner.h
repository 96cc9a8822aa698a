// The statement runner of the read and write actions: how a request
// statement's parameters are bound, how it runs between the two trace
// lines ("<id> | SQL: ..." and "<id> | SQL finished: <n> ms", with
// " (Warning)" from FWarnLevel seconds on), and how its rows become JSON.
//
// Threads and lifetime: as for every action family (ActionFamily.h), one
// request on its connection thread.
#pragma once

#include <string_view>

#include "common/IBTarvo.h"
#include "server/protocol/JSONSupport.h"
#include "server/web/ActionFamily.h"

namespace tarvo::server {

// What a write binds for a parameter value.
enum class WriteBinding { DateTime, Null, Text };
WriteBinding WriteBindingOf(std::string_view value);

// The "meta" member of a read answer: "version", "datenbankpfad" and, when
// asked for, "betriebssystem".
void WriteMeta(TJsonWriter& writer, bool withOperatingSystem);

class TStatementRunner : public TActionFamily {
 public:
  using TActionFamily::TActionFamily;

 protected:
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
};

}  // namespace tarvo::server
