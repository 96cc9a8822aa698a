// One TLS connection of the listener over an accepted socket, driven
// without blocking: every call does what the socket allows now and says
// what it waits for (TlsStep), so an event-driven reader can run many
// handshakes on one thread, and a worker waits for the socket with its own
// deadline.
//
// The stream keeps its context (TTlsContext) alive: a certificate replaced
// by a reload does not touch connections that started before.
//
// The encrypted bytes go through a TTlsTransport (the connection's own
// non-blocking socket calls), so the stream itself makes no system call.
//
// Threads: one thread at a time per stream. The transport stays owned by
// the caller and must outlive the stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "server/web/TlsContext.h"

typedef struct ssl_st SSL;

namespace tarvo::server {

enum class TlsStep {
  Done,       // the call did its work (for Read/Write: some bytes)
  WantRead,   // call again when the socket is readable
  WantWrite,  // call again when the socket is writable
  Closed,     // the peer ended the connection (close_notify or end of file)
  Failed,     // a protocol error or a failed socket; Error() says which
};

// Moves the encrypted bytes without waiting: the count moved, 0 (Receive
// only) at the peer's end of stream, kTlsWouldBlock when nothing can move
// now, kTlsFailed when the connection failed.
inline constexpr long kTlsWouldBlock = -1;
inline constexpr long kTlsFailed = -2;
class TTlsTransport {
 public:
  virtual ~TTlsTransport() = default;
  virtual long Receive(char* buffer, size_t size) = 0;
  virtual long Send(const char* data, size_t size) = 0;
};

// What the library's I/O reaches of a stream: its transport, and whether
// that failed (as against an end of stream). Internal to TTlsStream.
struct TTlsLink {
  TTlsTransport* transport;
  bool failed = false;
};

class TTlsStream {
 public:
  // Throws std::runtime_error when the library cannot make the connection.
  TTlsStream(std::shared_ptr<const TTlsContext> context, TTlsTransport& transport);
  ~TTlsStream();
  TTlsStream(const TTlsStream&) = delete;
  TTlsStream& operator=(const TTlsStream&) = delete;

  // The server's side of the handshake.
  TlsStep Handshake();
  bool HandshakeDone() const { return handshakeDone_; }
  // Up to `size` decrypted bytes into `out`; `got` is set on Done.
  TlsStep Read(char* out, size_t size, size_t& got);
  // Some of `size` bytes; `put` is set on Done.
  TlsStep Write(const char* data, size_t size, size_t& put);
  // Decrypted bytes that are already inside the stream: a reader must not
  // wait for the socket while there are some.
  size_t Pending() const;
  // Sends close_notify as far as the socket takes it now; never waits.
  void Shutdown();

  // The last failure: the library's reason or the socket's error.
  const std::string& Error() const { return error_; }
  // After the handshake: "TLSv1.3", "TLSv1.2"; whether the session was
  // resumed from the cache.
  std::string Version() const;
  bool Resumed() const;

 private:
  TlsStep Outcome(int result);

  std::shared_ptr<const TTlsContext> context_;
  TTlsLink link_;
  SSL* ssl_ = nullptr;
  bool handshakeDone_ = false;
  std::string error_;
};

}  // namespace tarvo::server
