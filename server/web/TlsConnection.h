// One HTTPS connection of the listener: a TConnectionIo over the plain
// connection, through TLS. Until the handshake is done, Read and Write
// drive it and answer kWouldBlock (WantsWrite says which direction it waits
// for), so the head phase runs handshakes like request heads, without a
// thread: a client that never finishes its handshake meets the head
// deadline and holds no worker. Until the client's first record (its
// ClientHello) is complete, the connection only collects its bytes: the
// library's connection and buffers (some 50 KB) are made for a client that
// has sent a whole ClientHello, so a crowd of clients dribbling one costs
// little more than their bytes. ShutdownSend and the destructor send
// close_notify (as far as the socket takes it now), which keeps the
// client's session resumable.
//
// Threads: like every TConnectionIo, one thread at a time; Abort from any.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/web/ConnectionIo.h"
#include "server/web/TlsContext.h"
#include "server/web/TlsStream.h"

namespace tarvo::server {

class TTlsConnection : public TConnectionIo, private TTlsTransport {
 public:
  // Takes over `plain`; the connection keeps `context` (a certificate
  // replaced later does not touch it). Throws std::runtime_error when the
  // library cannot make the connection.
  TTlsConnection(std::unique_ptr<TConnectionIo> plain, std::shared_ptr<const TTlsContext> context);
  ~TTlsConnection() override;

  long Read(char* buffer, size_t size) override;
  long Write(const char* data, size_t size) override;
  bool WantsWrite() const override { return wantsWrite_; }
  int Fd() const override { return plain_->Fd(); }
  void ShutdownSend() override;
  void Abort() override { plain_->Abort(); }
  const std::string& PeerAddress() const override { return plain_->PeerAddress(); }
  Poco::Net::StreamSocket& Socket() override { return plain_->Socket(); }
  bool SendProbe(std::string_view bytes) override;
  bool CanAnswer() const override { return stream_ && stream_->HandshakeDone(); }

  // Why the handshake or the connection failed (empty while it did not).
  const std::string& Error() const;

 private:
  // The encrypted bytes: the collected first record, then the plain
  // connection's.
  long Receive(char* buffer, size_t size) override;
  long Send(const char* data, size_t size) override { return plain_->Write(data, size); }
  // Collects the first record; true once it is complete and the TLS
  // connection made, else `result` is what Read or Write answers.
  bool Greeted(long& result);
  // The handshake's next step: true once it is done, else `result` is what
  // Read or Write answers.
  bool Handshaken(long& result);
  long Outcome(TlsStep step, size_t moved);
  void CloseNotify();

  std::unique_ptr<TConnectionIo> plain_;
  std::shared_ptr<const TTlsContext> context_;
  std::string hello_;                   // the first record while it arrives
  size_t helloTaken_ = 0;               // how much of it the library has read
  std::unique_ptr<TTlsStream> stream_;  // after plain_: it reaches the socket through it
  bool wantsWrite_ = false;
  bool notified_ = false;
};

}  // namespace tarvo::server
