// The connection: attachment, transaction and the queries that use it.
#include "common/IBTarvoDatabase.h"

#include <algorithm>
#include <vector>

#include "common/IBTarvoDetail.h"
#include "common/IBTarvoQueryLink.h"

namespace tarvo::db {

namespace {

// Transaction parameter block for StartTransaction: read-write, read_committed with rec_version
// (reads the latest committed version), nowait (a lock conflict fails at once instead of waiting).
const char kTransactionParameters[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                       isc_tpb_nowait};

}  // namespace

struct TIBRDATABASE::Impl {
  std::string name;
  // Held by value: a borrowed handle is swapped into it, so queries use the same Handle() whether
  // the attachment was attached here or lent.
  detail::Attachment attachment;
  isc_tr_handle transaction = 0;
  // Not owned; each query registers and unregisters itself.
  std::vector<detail::QueryLink*> queries;
  CloseAction closeAction = CloseAction::Rollback;
  std::shared_ptr<IAttachmentSource> source;  // for the next Open
  // Where the attachment in use came from, and the connection it was
  // acquired for; empty while attached directly.
  std::shared_ptr<IAttachmentSource> lender;
  // Kept apart from name, so a SetDatabaseName between Open and Close does not change the
  // connection string the attachment goes back with.
  std::string lentConnection;
  uint64_t lentTag = 0;

  // Ends the transaction with the close action; false when it is still
  // open (the connection is then of no further use).
  bool EndTransaction() noexcept {
    if (!transaction) return true;
    ISC_STATUS_ARRAY status{};
    // With the Commit action a failed commit falls through to the rollback below; the Rollback
    // action goes straight to it.
    if (closeAction == CloseAction::Commit && !isc_commit_transaction(status, &transaction)) return true;
    if (!isc_rollback_transaction(status, &transaction)) return true;
    // Neither worked (the connection is gone): the handle is dead either way.
    transaction = 0;
    return false;
  }

  // Called before the commit or rollback, so each query closes its cursor while the transaction
  // handle is still valid.
  void TellQueriesTransactionEnds() {
    for (auto* q : queries) q->TransactionEnding();
  }

  void RequireConnection() const {
    if (!attachment.Attached()) throw EDatabaseError("The database connection is not open (" + name + ")");
  }
};

TIBRDATABASE::TIBRDATABASE() : impl_(std::make_unique<Impl>()) {}

// Close first, while the queries can still release their statements on the attachment; only then
// are they told this object is gone.
TIBRDATABASE::~TIBRDATABASE() {
  Close();
  for (auto* q : impl_->queries) q->DatabaseGone();
}

void TIBRDATABASE::SetDatabaseName(const std::string& connection) { impl_->name = connection; }
const std::string& TIBRDATABASE::DatabaseName() const { return impl_->name; }

void TIBRDATABASE::Open() {
  if (impl_->attachment.Attached()) return;
  if (impl_->name.empty()) throw EDatabaseError("No database name set");
  // No source: attach directly, using the timeout set with SetConnectTimeout.
  if (!impl_->source) {
    impl_->attachment.Attach(impl_->name);
    return;
  }
  TAttachment lent = impl_->source->Acquire(impl_->name);
  if (!lent.Attached()) throw EDatabaseError("No attachment to " + impl_->name);
  // The empty handle held here goes into `lent`, so its destructor has nothing to detach.
  impl_->attachment.Swap(*lent.impl_);
  // The lender is recorded from the source at this moment, so a later SetAttachmentSource cannot
  // redirect where this attachment is returned.
  impl_->lender = impl_->source;
  impl_->lentConnection = impl_->name;
  impl_->lentTag = lent.Tag();
}

void TIBRDATABASE::Close() {
  // Not attached means nothing is borrowed either, so there is nothing to give back.
  if (!impl_->attachment.Attached()) return;
  // Cursors first (a commit closes them anyway), then the statements, so
  // nothing of this connection's work stays on the attachment.
  impl_->TellQueriesTransactionEnds();
  for (auto* q : impl_->queries) q->ConnectionClosing();
  const bool ended = impl_->EndTransaction();
  std::shared_ptr<IAttachmentSource> lender = std::move(impl_->lender);
  impl_->lender.reset();
  if (!lender) {
    impl_->attachment.Detach();
    return;
  }
  // Rebuilt with the connection string and tag it was acquired with; the swap leaves this
  // connection's own attachment empty, so Connected() turns false.
  TAttachment back;
  back.impl_ = std::make_unique<detail::Attachment>();
  back.impl_->Swap(impl_->attachment);
  back.connection_ = std::move(impl_->lentConnection);
  back.tag_ = impl_->lentTag;
  if (!ended) back.Detach();  // a source gets nothing back it could not reuse
  lender->Release(std::move(back));
}

void TIBRDATABASE::SetCloseAction(CloseAction action) { impl_->closeAction = action; }

void TIBRDATABASE::SetAttachmentSource(std::shared_ptr<IAttachmentSource> source) { impl_->source = std::move(source); }

bool TIBRDATABASE::Connected() const { return impl_->attachment.Attached(); }

void TIBRDATABASE::SetConnectTimeout(int seconds) { impl_->attachment.SetConnectTimeout(seconds); }

int64_t TIBRDATABASE::AttachmentId() {
  impl_->RequireConnection();
  return impl_->attachment.AttachmentId();
}

bool TIBRDATABASE::CancelOperation() noexcept {
  if (!impl_->attachment.Attached()) return false;
  ISC_STATUS_ARRAY status{};
  // fb_cancel_raise makes the running call on the other thread fail; true only when the status is
  // zero.
  return fb_cancel_operation(status, impl_->attachment.Handle(), fb_cancel_raise) == 0;
}

void TIBRDATABASE::StartTransaction() {
  // Checked before RequireConnection, so an active transaction returns at once.
  if (impl_->transaction) return;
  impl_->RequireConnection();
  ISC_STATUS_ARRAY status{};
  if (isc_start_transaction(status, &impl_->transaction, 1, impl_->attachment.Handle(),
                            static_cast<unsigned short>(sizeof kTransactionParameters), kTransactionParameters)) {
    // Reset so that InTransaction stays false and the next call tries again.
    impl_->transaction = 0;
    detail::Throw(status, "Start transaction");
  }
}

bool TIBRDATABASE::InTransaction() const { return impl_->transaction != 0; }

void TIBRDATABASE::Commit() {
  if (!impl_->transaction) return;
  // Queries are told only when the transaction really ends; the retaining calls below keep it open
  // and leave the cursors alone.
  impl_->TellQueriesTransactionEnds();
  ISC_STATUS_ARRAY status{};
  if (isc_commit_transaction(status, &impl_->transaction)) detail::Throw(status, "Commit");
}

void TIBRDATABASE::Rollback() {
  if (!impl_->transaction) return;
  impl_->TellQueriesTransactionEnds();
  ISC_STATUS_ARRAY status{};
  if (isc_rollback_transaction(status, &impl_->transaction)) detail::Throw(status, "Rollback");
}

void TIBRDATABASE::CommitRetaining() {
  if (!impl_->transaction) return;
  ISC_STATUS_ARRAY status{};
  if (isc_commit_retaining(status, &impl_->transaction)) detail::Throw(status, "Commit retaining");
}

void TIBRDATABASE::RollbackRetaining() {
  if (!impl_->transaction) return;
  ISC_STATUS_ARRAY status{};
  if (isc_rollback_retaining(status, &impl_->transaction)) detail::Throw(status, "Rollback retaining");
}

void* TIBRDATABASE::NativeHandle() { return impl_->attachment.Handle(); }

void* TIBRDATABASE::NativeTransactionHandle() {
  // Started first so the pointer refers to a live handle; the pointer stays valid as long as this
  // object exists.
  StartTransaction();
  return &impl_->transaction;
}

void TIBRDATABASE::RegisterQuery(detail::QueryLink* query) { impl_->queries.push_back(query); }

void TIBRDATABASE::UnregisterQuery(detail::QueryLink* query) {
  auto& q = impl_->queries;
  // Erase-remove drops every entry equal to `query`, so a query registered twice is removed
  // entirely.
  q.erase(std::remove(q.begin(), q.end(), query), q.end());
}

}  // namespace tarvo::db
