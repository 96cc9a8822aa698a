// One attachment to a database over the ISC C API of the Firebird client
// library, owned by one object at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvo::db {

namespace detail {
class Attachment;  // owner of a client library attachment handle
}  // namespace detail

// One attachment to a database, with the connection string it was made
// to; owned by one object at a time (movable), detached when destroyed.
// Carries no transaction: whoever gives one back has ended its own.
class TAttachment {
 public:
  TAttachment() noexcept;
  ~TAttachment();  // detaches; errors ignored
  TAttachment(TAttachment&& other) noexcept;
  TAttachment& operator=(TAttachment&& other) noexcept;
  TAttachment(const TAttachment&) = delete;
  TAttachment& operator=(const TAttachment&) = delete;

  // Attaches with the connection's parameters (see TIBRDATABASE); waits at
  // most `connectTimeoutSeconds` for the server's host (0: the client
  // library's default). Raises EDatabaseError with the server's text.
  static TAttachment Attach(const std::string& connection, int connectTimeoutSeconds = 0);

  bool Attached() const noexcept;
  const std::string& Connection() const noexcept { return connection_; }
  // One round trip; false when the connection is gone (the server was
  // restarted, the attachment was killed). Never throws.
  bool Alive() noexcept;
  // MON$ATTACHMENT_ID, one round trip; raises EDatabaseError when gone.
  int64_t Id();
  // When the attached database file was created, as one number (equal
  // numbers: the same file); one round trip; raises EDatabaseError.
  int64_t CreationStamp();
  void Detach() noexcept;

  // A number the source keeps with the attachment; travels with it through
  // a connection that borrowed it.
  uint64_t Tag() const noexcept { return tag_; }
  void SetTag(uint64_t tag) noexcept { tag_ = tag; }

 private:
  friend class TIBRDATABASE;
  std::unique_ptr<detail::Attachment> impl_;
  std::string connection_;
  uint64_t tag_ = 0;
};

}  // namespace tarvo::db
