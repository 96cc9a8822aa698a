// The connection: attachment, transaction and the queries that use it.
#include "common/IBTarvo.h"

#include <algorithm>

#include "common/IBTarvoDetail.h"

namespace tarvo::db {

namespace {

const char kTransactionParameters[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                       isc_tpb_rec_version, isc_tpb_nowait};

}  // namespace

// ---------------------------------------------------------------------------
// TIBRDATABASE

struct TIBRDATABASE::Impl {
  std::string name;
  detail::Attachment attachment;
  isc_tr_handle transaction = 0;
  std::vector<detail::QueryLink*> queries;

  void TellQueriesTransactionEnds() {
    for (auto* q : queries) q->TransactionEnding();
  }

  void RequireConnection() const {
    if (!attachment.Attached())
      throw EDatabaseError("The database connection is not open (" + name + ")");
  }
};

TIBRDATABASE::TIBRDATABASE() : impl_(std::make_unique<Impl>()) {}

TIBRDATABASE::~TIBRDATABASE() {
  Close();
  for (auto* q : impl_->queries) q->DatabaseGone();
}

void TIBRDATABASE::SetDatabaseName(const std::string& connection) { impl_->name = connection; }
const std::string& TIBRDATABASE::DatabaseName() const { return impl_->name; }

void TIBRDATABASE::Open() {
  if (impl_->attachment.Attached()) return;
  if (impl_->name.empty()) throw EDatabaseError("No database name set");
  impl_->attachment.Attach(impl_->name);
}

void TIBRDATABASE::Close() {
  if (!impl_->attachment.Attached()) return;
  for (auto* q : impl_->queries) q->ConnectionClosing();
  if (impl_->transaction) {
    ISC_STATUS_ARRAY status{};
    if (isc_rollback_transaction(status, &impl_->transaction)) impl_->transaction = 0;
  }
  impl_->attachment.Detach();
}

bool TIBRDATABASE::Connected() const { return impl_->attachment.Attached(); }

void TIBRDATABASE::SetConnectTimeout(int seconds) { impl_->attachment.SetConnectTimeout(seconds); }

int64_t TIBRDATABASE::AttachmentId() {
  impl_->RequireConnection();
  return impl_->attachment.AttachmentId();
}

void TIBRDATABASE::StartTransaction() {
  if (impl_->transaction) return;
  impl_->RequireConnection();
  ISC_STATUS_ARRAY status{};
  if (isc_start_transaction(status, &impl_->transaction, 1, impl_->attachment.Handle(),
                            static_cast<unsigned short>(sizeof kTransactionParameters),
                            kTransactionParameters)) {
    impl_->transaction = 0;
    detail::Throw(status, "Start transaction");
  }
}

bool TIBRDATABASE::InTransaction() const { return impl_->transaction != 0; }

void TIBRDATABASE::Commit() {
  if (!impl_->transaction) return;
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
  if (isc_rollback_retaining(status, &impl_->transaction))
    detail::Throw(status, "Rollback retaining");
}

void* TIBRDATABASE::NativeHandle() { return impl_->attachment.Handle(); }

void* TIBRDATABASE::NativeTransactionHandle() {
  StartTransaction();
  return &impl_->transaction;
}

void TIBRDATABASE::RegisterQuery(detail::QueryLink* query) { impl_->queries.push_back(query); }

void TIBRDATABASE::UnregisterQuery(detail::QueryLink* query) {
  auto& q = impl_->queries;
  q.erase(std::remove(q.begin(), q.end(), query), q.end());
}

}  // namespace tarvo::db
