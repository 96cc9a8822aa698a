// The hook through which a validator may veto what a query writes.
#pragma once

#include <memory>
#include <string>

namespace tarvo::db {

class TIBRQuery;

// The validator that may veto a post (message 2014) or a new record (2015).
// No validator exists on this platform; tests install one. The layer has no
// record editing of its own, so the hook sits where records are written:
// ExecSQL asks the validator before it runs an INSERT (2015) or an UPDATE
// (2014) statement (with or without RETURNING), unless the query's tag is
// -999. Other statements, and Open, never ask it. A veto raises out of
// ExecSQL before anything reaches the server.
class IValidator {
 public:
  virtual ~IValidator() = default;
  // Return false to refuse; a non-empty `meldung` becomes EValidationError,
  // an empty one a silent EAbort.
  virtual bool Validate(int message, const class TIBRQuery& query, std::string& meldung) = 0;
};
// Installs the process-wide validator (nullptr removes it). Not thread-safe
// against concurrent queries; set it before use.
void SetValidator(std::shared_ptr<IValidator> validator);

}  // namespace tarvo::db
