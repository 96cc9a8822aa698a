// An attachment owned by one object at a time.
#include "common/IBTarvoAttachment.h"

#include "common/IBTarvoDetail.h"

namespace tarvo::db {

TAttachment::TAttachment() noexcept = default;
// Detaches only through impl_, so a default-constructed or moved-from object, whose impl_ is null,
// detaches nothing.
TAttachment::~TAttachment() { Detach(); }
TAttachment::TAttachment(TAttachment&& other) noexcept = default;

TAttachment& TAttachment::operator=(TAttachment&& other) noexcept {
  if (this != &other) {
    // The attachment held here is detached before it is overwritten; the moved-from side keeps a
    // null impl_, so its destructor does nothing.
    Detach();
    impl_ = std::move(other.impl_);
    connection_ = std::move(other.connection_);
    tag_ = other.tag_;
  }
  return *this;
}

TAttachment TAttachment::Attach(const std::string& connection, int connectTimeoutSeconds) {
  TAttachment a;
  a.impl_ = std::make_unique<detail::Attachment>();
  // The timeout is stored before Attach, the call that uses it; if Attach throws, `a` is destroyed
  // and connection_ is never set.
  a.impl_->SetConnectTimeout(connectTimeoutSeconds);
  a.impl_->Attach(connection);
  a.connection_ = connection;
  return a;
}

bool TAttachment::Attached() const noexcept { return impl_ && impl_->Attached(); }

bool TAttachment::Alive() noexcept { return impl_ && impl_->Ping(); }

int64_t TAttachment::Id() {
  if (!impl_) throw EDatabaseError("The database connection is not open");
  return impl_->AttachmentId();
}

int64_t TAttachment::CreationStamp() {
  if (!impl_) throw EDatabaseError("The database connection is not open");
  return impl_->CreationStamp();
}

void TAttachment::Detach() noexcept {
  if (impl_) impl_->Detach();
}

}  // namespace tarvo::db
