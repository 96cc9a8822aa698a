// The seam through which a connection borrows its attachment (a pool).
#pragma once

#include <string>

#include "common/IBTarvoAttachment.h"

namespace tarvo::db {

// Where a connection that has a source takes its attachment from on Open
// and gives it back to on Close (a pool). Called on the connection's
// thread; implementations are shared between threads.
class IAttachmentSource {
 public:
  virtual ~IAttachmentSource() = default;
  // An attachment to `connection`; raises EDatabaseError with the server's
  // text when none can be had.
  virtual TAttachment Acquire(const std::string& connection) = 0;
  // Takes back an attachment the caller acquired, with no transaction and
  // no statement left on it. Never throws.
  virtual void Release(TAttachment attachment) noexcept = 0;
};

}  // namespace tarvo::db
