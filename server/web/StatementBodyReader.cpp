/*
 * Drives a state machine over a request body's JSON events: OnOpen, OnClose and OnScalar switch on
 * the current position at_, while Enter and Leave keep a stack of the enclosing positions.
 * Depending on the mode, scalars fill single, the last batch entry or memberValue, and names_
 * guards each params object against repeated names. Nested values under unknown members are handed
 * to Skip, a value of the wrong kind to Fail, and Stop ends the reading early once the wanted part
 * has been read.
 */
#include "server/web/StatementBodyReader.h"

#include "server/web/WriteBody.h"

namespace tarvo::server {

TStatementBodyReader::TStatementBodyReader(Mode mode, std::string_view member) : mode_(mode), member_(member) {}

bool TStatementBodyReader::IsTextKey() const {
  // For Invoke the method name stands where a statement has its SQL text; both end up in
  // single.Sql.
  return (mode_ == Mode::Statement && Key() == "sql") || (mode_ == Mode::Invoke && Key() == "method");
}

bool TStatementBodyReader::Enter(At next) {
  stack_.push_back(at_);
  at_ = next;
  return true;
}

bool TStatementBodyReader::Leave() {
  at_ = stack_.back();
  stack_.pop_back();
  return true;
}

bool TStatementBodyReader::OnOpen(bool object) {
  switch (at_) {
    case At::Start:
      if (!object) return Fail();  // the root must be an object
      at_ = At::Root;
      return true;
    case At::Root:
      if (Batch()) {
        // An object under "statements" fails; only an array enters the Statements position.
        if (Key() == "statements") return object ? Fail() : Enter(At::Statements);
      } else if (mode_ == Mode::Member) {
        // The wanted member must be a scalar; an object or array under its name fails the reading.
        if (Key() == member_) return Fail();
      } else {
        if (Key() == "params") {
          if (!object) return Fail();
          names_.clear();
          return Enter(At::Params);
        }
        // The statement text must be a scalar, not an object or array.
        if (IsTextKey()) return Fail();
      }
      return Skip();
    case At::Statements:
      if (!object) return Fail();  // statements are objects
      // Each statement object starts a new batch entry, and the duplicate-name set starts over for
      // its params.
      batch.emplace_back();
      names_.clear();
      return Enter(At::Element);
    case At::Element:
      if (Key() == "params") return object ? Enter(At::Params) : Fail();
      if (Key() == "sql") return Fail();
      return Skip();
    case At::Params:
      return Fail();  // a parameter value must be a plain value
  }
  return Fail();
}

bool TStatementBodyReader::OnClose() {
  switch (at_) {
    case At::Root:
      return Stop();
    case At::Params:
      Leave();
      // After Leave, Root means the closed params belonged to the single statement; in a batch
      // Leave returns to Element and reading goes on.
      return at_ == At::Root ? Stop() : true;  // a single statement's "params" ends the reading
    case At::Element:
      return Leave();
    case At::Statements:
      // QueryBatch stops at the end of its first statements array, so later root members are never
      // read; ExecuteBatch returns to Root and reads on.
      return mode_ == Mode::QueryBatch ? Stop() : Leave();
    default:
      return Fail();
  }
}

bool TStatementBodyReader::OnScalar(std::string value) {
  switch (at_) {
    case At::Start:
    case At::Statements:
      return Fail();
    case At::Root:
      if (Batch()) {
        if (Key() == "statements") return Fail();
      } else if (mode_ == Mode::Member) {
        if (Key() == member_) {
          memberValue = std::move(value);
          memberFound = true;
        }
      } else {
        // A repeated text key overwrites the earlier value, so the last one wins.
        if (IsTextKey()) single.Sql = std::move(value);
        if (Key() == "params") return Fail();
      }
      return true;
    case At::Element:
      if (Key() == "sql") batch.back().Sql = std::move(value);
      if (Key() == "params") return Fail();
      return true;
    case At::Params: {
      // Invoke names are upper-cased before the duplicate check, so "a" and "A" count as one
      // repeated name.
      std::string name = mode_ == Mode::Invoke ? UpperText(Key()) : Key();
      if (!names_.insert(name).second) return Fail();  // name repeated
      Current().Params.emplace_back(std::move(name), std::move(value));
      return true;
    }
  }
  return Fail();
}

}  // namespace tarvo::server
