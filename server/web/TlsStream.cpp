#include "server/web/TlsStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>

namespace tarvo::server {
namespace {

// A BIO over a TTlsTransport: the library's reads and writes of encrypted
// bytes, with "retry" where the transport would block.
int TransportWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* link = static_cast<TTlsLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const long n = link->transport->Send(data, size);
  if (n > 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (n == kTlsWouldBlock || n == 0)
    BIO_set_retry_write(bio);
  else
    link->failed = true;
  return 0;
}

int TransportRead(BIO* bio, char* buffer, size_t size, size_t* read) {
  auto* link = static_cast<TTlsLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const long n = link->transport->Receive(buffer, size);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n == kTlsWouldBlock)
    BIO_set_retry_read(bio);
  else if (n != 0)
    link->failed = true;  // 0: the end of stream
  return 0;
}

long TransportCtrl(BIO*, int cmd, long, void*) {
  // The library flushes after a handshake flight; nothing is buffered here.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* TransportMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvo transport");
    BIO_meth_set_write_ex(m, TransportWrite);
    BIO_meth_set_read_ex(m, TransportRead);
    BIO_meth_set_ctrl(m, TransportCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

TTlsStream::TTlsStream(std::shared_ptr<const TTlsContext> context, TTlsTransport& transport)
    : context_(std::move(context)), link_{&transport} {
  BIO* bio = TransportMethod() ? BIO_new(TransportMethod()) : nullptr;
  // OpenSSL without memory: the connection is dropped like any failed one
  // (runtime_error: nobody tells this apart).
  if (!bio) throw std::runtime_error("TLS connection not created: " + TlsLibraryErrors());
  BIO_set_data(bio, &link_);
  ssl_ = SSL_new(context_->Native());
  if (!ssl_) {
    BIO_free(bio);
    throw std::runtime_error("TLS connection not created: " + TlsLibraryErrors());
  }
  // The connection owns the BIO from here.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TTlsStream::~TTlsStream() { SSL_free(ssl_); }

TlsStep TTlsStream::Outcome(int result) {
  const int err = SSL_get_error(ssl_, result);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return TlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      error_ = "closed by the peer";
      return TlsStep::Closed;
    case SSL_ERROR_SYSCALL: {
      const std::string lib = TlsLibraryErrors();
      if (!lib.empty()) {
        error_ = lib;
        return TlsStep::Failed;
      }
      if (link_.failed) {
        error_ = "connection failed";
        return TlsStep::Failed;
      }
      // An end of stream without close_notify: the peer went away.
      error_ = "connection closed";
      return TlsStep::Closed;
    }
    default: {
      const std::string lib = TlsLibraryErrors();
      error_ = lib.empty() ? "TLS error " + std::to_string(err) : lib;
      return TlsStep::Failed;
    }
  }
}

TlsStep TTlsStream::Handshake() {
  if (handshakeDone_) return TlsStep::Done;
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    handshakeDone_ = true;
    return TlsStep::Done;
  }
  const TlsStep step = Outcome(r);
  // A handshake that ends early is a failed handshake, whatever the
  // socket said.
  if (step == TlsStep::Closed && error_ == "closed by the peer") return TlsStep::Failed;
  return step;
}

TlsStep TTlsStream::Read(char* out, size_t size, size_t& got) {
  got = 0;
  ERR_clear_error();
  const int r = SSL_read_ex(ssl_, out, size, &got);
  if (r == 1) return TlsStep::Done;
  return Outcome(0);
}

TlsStep TTlsStream::Write(const char* data, size_t size, size_t& put) {
  put = 0;
  if (size == 0) return TlsStep::Done;
  ERR_clear_error();
  const int r = SSL_write_ex(ssl_, data, size, &put);
  if (r == 1) return TlsStep::Done;
  const TlsStep step = Outcome(0);
  // Writing to a peer that has gone is a failure, not an ordinary end.
  return step == TlsStep::Closed ? TlsStep::Failed : step;
}

size_t TTlsStream::Pending() const { return static_cast<size_t>(std::max(SSL_pending(ssl_), 0)); }

void TTlsStream::Shutdown() {
  if (!handshakeDone_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string TTlsStream::Version() const { return SSL_get_version(ssl_); }

bool TTlsStream::Resumed() const { return SSL_session_reused(ssl_) == 1; }

}  // namespace tarvo::server
