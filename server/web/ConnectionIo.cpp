/*
 * Gives a plain TCP connection reads and writes that never wait, and gives any connection reads
 * and writes that wait until a deadline. TPlainConnection remembers in wantsWrite_ whether its
 * last call was a read or a write. After a kWouldBlock, TTimedIo::Wait waits on the socket for
 * that same direction. ReadSome and WriteSome then try again, and stop once bytes move, the socket
 * fails or the deadline passes. ShutdownSend and Abort drop any Poco error.
 */
#include "server/web/ConnectionIo.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <algorithm>
#include <stdexcept>

#include "common/PlatformNet.h"
#include "server/web/WebError.h"

namespace tarvo::server {

// This goes straight to the descriptor, not through Write, so wantsWrite_ keeps the value the last
// Read or Write gave it.
bool TConnectionIo::SendProbe(std::string_view bytes) { return SendWithoutWaiting(Fd(), bytes); }

TPlainConnection::TPlainConnection(int fd, std::string peerAddress)
    : socket_(new Poco::Net::StreamSocketImpl(fd)), fd_(fd), peer_(std::move(peerAddress)) {}

long TPlainConnection::Read(char* buffer, size_t size) {
  // Set on every call so that, after kWouldBlock, Wait waits on the direction this call needed.
  wantsWrite_ = false;
  return ReceiveWithoutWaiting(fd_, buffer, size);
}

long TPlainConnection::Write(const char* data, size_t size) {
  wantsWrite_ = true;
  return SendSome(fd_, data, size);
}

void TPlainConnection::ShutdownSend() {
  // The socket may already be reset or shut down, and the caller only wants sending ended, so the
  // error is dropped.
  try {
    socket_.shutdownSend();
  } catch (const Poco::Exception&) {
  }
}

void TPlainConnection::Abort() {
  try {
    socket_.shutdown();
  } catch (const Poco::Exception&) {
  }
}

bool TTimedIo::Wait(Clock::time_point deadline) {
  // Rounding up matters: 0.3 ms left becomes 1 ms, not 0, so a deadline not yet reached still gets
  // one wait.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  // The wait's outcome is ignored: the next Read or Write finds out, and the next pass here
  // returns false once the deadline is gone.
  WaitForSocket(io_.Fd(), io_.WantsWrite(), left);
  return true;
}

size_t TTimedIo::ReadSome(char* buffer, size_t size, Clock::time_point deadline) {
  for (;;) {
    const long n = io_.Read(buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    // Plain runtime_errors: the request ends with the text and nobody tells
    // a failed socket apart from other failures of the exchange.
    if (n == kSocketFailed) throw std::runtime_error("connection reset by the client");
    if (!Wait(deadline)) throw ETimedOut();
  }
}

size_t TTimedIo::WriteSome(const char* data, size_t size, Clock::time_point deadline) {
  for (;;) {
    const long n = io_.Write(data, size);
    // Only n > 0 counts as progress. Unlike ReadSome, a passed deadline returns 0 instead of
    // raising.
    if (n > 0) return static_cast<size_t>(n);
    if (n == kSocketFailed) throw std::runtime_error("answer could not be written");  // as above
    if (!Wait(deadline)) return 0;
  }
}

}  // namespace tarvo::server
