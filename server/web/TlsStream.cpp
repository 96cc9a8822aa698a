#include "server/web/TlsStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvo::server {
namespace {

std::string LibraryError() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace

TTlsStream::TTlsStream(std::shared_ptr<const TTlsContext> context, int fd) : context_(std::move(context)), fd_(fd) {
  ssl_ = SSL_new(context_->Native());
  if (!ssl_) throw std::runtime_error("TLS connection not created: " + LibraryError());
  if (SSL_set_fd(ssl_, fd_) != 1) {
    SSL_free(ssl_);
    throw std::runtime_error("TLS connection not created: " + LibraryError());
  }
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
      const int saved = errno;
      const std::string lib = LibraryError();
      if (!lib.empty()) {
        error_ = lib;
        return TlsStep::Failed;
      }
      if (saved == 0 || result == 0) {
        // An end of file without close_notify: the peer went away.
        error_ = "connection closed";
        return TlsStep::Closed;
      }
      if (saved == EAGAIN || saved == EWOULDBLOCK) return TlsStep::WantRead;
      error_ = std::strerror(saved);
      return TlsStep::Failed;
    }
    default: {
      const std::string lib = LibraryError();
      error_ = lib.empty() ? "TLS error " + std::to_string(err) : lib;
      return TlsStep::Failed;
    }
  }
}

TlsStep TTlsStream::Handshake() {
  if (handshakeDone_) return TlsStep::Done;
  ERR_clear_error();
  errno = 0;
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
  errno = 0;
  const int r = SSL_read_ex(ssl_, out, size, &got);
  if (r == 1) return TlsStep::Done;
  return Outcome(0);
}

TlsStep TTlsStream::Write(const char* data, size_t size, size_t& put) {
  put = 0;
  if (size == 0) return TlsStep::Done;
  ERR_clear_error();
  errno = 0;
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
