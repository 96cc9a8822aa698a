// The connection of the database layer over the ISC C API of the
// Firebird/InterBase client library. Every handle of the client library is
// owned by the layer's classes and released on every path, exceptions
// included.
//
// Threads: a connection, its transaction and its queries are used by one
// thread at a time. Different connections may be used on different threads.
//
// Errors: every failure raises EDatabaseError (common/DatabaseError.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/DatabaseError.h"
#include "common/IBTarvoAttachmentSource.h"

namespace tarvo::db {

namespace detail {
class QueryLink;  // the layer's own bookkeeping between a connection and its queries
}  // namespace detail

// The connection. Parameters: user "sysdba", password "quillfern", SQL
// dialect 1, character set WIN1252 (converted to and from UTF-8 here), no
// prompt. Owns one transaction (read_committed, rec_version, nowait) that
// is started on first use by a query and ended by the calls below.
class TIBRDATABASE {
 public:
  TIBRDATABASE();
  ~TIBRDATABASE();  // closes (see Close)
  TIBRDATABASE(const TIBRDATABASE&) = delete;
  TIBRDATABASE& operator=(const TIBRDATABASE&) = delete;

  // host/port:file, e.g. "localhost/3050:/var/lib/firebird/3.0/data/x.fdb".
  void SetDatabaseName(const std::string& connection);
  const std::string& DatabaseName() const;

  // Attaches, or takes an attachment from the source when one is set;
  // no-op when connected.
  void Open();
  // Ends an open transaction with the close action (below), releases the
  // statements of the registered queries and detaches, or gives the
  // attachment back to its source. An attachment whose transaction could
  // not be ended is detached, never given back. Never throws.
  void Close();
  bool Connected() const;

  // What Close does with an open transaction: roll it back (the default)
  // or commit it (a failed commit is rolled back).
  enum class CloseAction { Rollback, Commit };
  void SetCloseAction(CloseAction action);
  // The source of the next Open's attachment; nullptr (the default):
  // attach and detach directly. The attachment in use goes back to the
  // source it came from, whatever is set later.
  void SetAttachmentSource(std::shared_ptr<IAttachmentSource> source);
  // Seconds the next Open may wait for the database server's host; 0 (the
  // default) leaves it to the client library.
  void SetConnectTimeout(int seconds);
  // The server's id of this attachment (MON$ATTACHMENT_ID), one round
  // trip; raises EDatabaseError when not connected or the connection is
  // gone.
  int64_t AttachmentId();
  // Asks the server to end the request that another thread is running on
  // this connection now (a statement, a fetch); that call then fails with
  // EDatabaseError "operation was cancelled". The one call that may be made
  // from another thread while the connection is in use; the caller makes
  // sure the connection is neither opened nor closed meanwhile. False when
  // not connected or the server refused; never throws.
  bool CancelOperation() noexcept;

  void StartTransaction();  // no-op when one is active
  bool InTransaction() const;
  void Commit();
  void Rollback();
  void CommitRetaining();    // keeps the transaction context open
  void RollbackRetaining();  // undoes the work, keeps the context open

  // Raw handles for the layer's own classes (and the raw benchmark).
  void* NativeHandle();             // isc_db_handle*
  void* NativeTransactionHandle();  // isc_tr_handle*, starts the transaction

  // For TIBRQuery: a query registers itself so that it is told when the
  // transaction ends (its cursor is closed), when the connection closes (its
  // statement handle is released) and when this object goes away (the query
  // then raises EDatabaseError on use).
  void RegisterQuery(detail::QueryLink* query);
  void UnregisterQuery(detail::QueryLink* query);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::db
