// The byte I/O of one accepted connection, as the listener's head phase and
// its workers use it. The head phase drives it without waiting (Read and
// Write return kWouldBlock and the connection says what it waits for); a
// worker waits through TTimedIo with a deadline. A layer that has to talk
// before the request's bytes flow (a TLS handshake) fits behind the same
// interface: its Read and Write return kWouldBlock while it needs the other
// direction, and WantsWrite tells the poller which one.
//
// Threads: one thread at a time uses a connection (the head phase, then the
// worker it is handed to); Abort may be called from any thread while the
// connection lives.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo::server {

class TConnectionIo {
 public:
  virtual ~TConnectionIo() = default;

  // Without waiting: the bytes moved, 0 (Read only) at the peer's end of
  // stream, kWouldBlock or kSocketFailed (PlatformNet.h).
  virtual long Read(char* buffer, size_t size) = 0;
  virtual long Write(const char* data, size_t size) = 0;
  // After kWouldBlock: whether the connection waits to write (else to
  // read) before the call can go on.
  virtual bool WantsWrite() const = 0;
  // The socket to watch.
  virtual int Fd() const = 0;
  // No more bytes will be written (the answer is out).
  virtual void ShutdownSend() = 0;
  // Ends the connection: blocked and later reads and writes fail at once.
  virtual void Abort() = 0;
  // The peer's IP address as text.
  virtual const std::string& PeerAddress() const = 0;
  // The socket itself, for the checks of the peer's state (PeerCheck).
  virtual Poco::Net::StreamSocket& Socket() = 0;
  // Writes what the connection takes of `bytes` now, without waiting (the
  // peer check's probe); false only when the connection failed.
  virtual bool SendProbe(std::string_view bytes);
  // Whether an answer can be written without more from the peer first
  // (false while a TLS handshake is unfinished).
  virtual bool CanAnswer() const { return true; }
};

// A plain TCP connection; owns its socket.
class TPlainConnection : public TConnectionIo {
 public:
  // Takes the descriptor of an accepted socket.
  TPlainConnection(int fd, std::string peerAddress);

  long Read(char* buffer, size_t size) override;
  long Write(const char* data, size_t size) override;
  bool WantsWrite() const override { return wantsWrite_; }
  int Fd() const override { return fd_; }
  void ShutdownSend() override;
  void Abort() override;
  const std::string& PeerAddress() const override { return peer_; }
  Poco::Net::StreamSocket& Socket() override { return socket_; }

 private:
  Poco::Net::StreamSocket socket_;
  int fd_;
  std::string peer_;
  bool wantsWrite_ = false;
};

// Blocking reads and writes on a connection, each bounded by a deadline.
class TTimedIo {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TTimedIo(TConnectionIo& io) : io_(io) {}

  // Some bytes (at least one), 0 at the end of stream; raises ETimedOut
  // at the deadline and std::runtime_error when the connection failed.
  size_t ReadSome(char* buffer, size_t size, Clock::time_point deadline);
  // Writes at most `size` bytes, at least one; 0 when the deadline passed;
  // raises std::runtime_error when the connection failed.
  size_t WriteSome(const char* data, size_t size, Clock::time_point deadline);

 private:
  // Waits for what the connection wants, until the deadline; false when it
  // passed.
  bool Wait(Clock::time_point deadline);
  TConnectionIo& io_;
};

}  // namespace tarvo::server
