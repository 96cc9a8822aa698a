#include "server/web/TlsConnection.h"

#include "common/DXLogger.h"
#include "common/PlatformNet.h"

namespace tarvo::server {

static_assert(kTlsWouldBlock == kWouldBlock && kTlsFailed == kSocketFailed,
              "the TLS transport speaks the platform unit's results");

TTlsConnection::TTlsConnection(std::unique_ptr<TConnectionIo> plain, std::shared_ptr<const TTlsContext> context)
    : plain_(std::move(plain)), stream_(std::move(context), *this) {}

TTlsConnection::~TTlsConnection() { CloseNotify(); }

long TTlsConnection::Outcome(TlsStep step, size_t moved) {
  switch (step) {
    case TlsStep::Done:
      return static_cast<long>(moved);
    case TlsStep::WantRead:
      wantsWrite_ = false;
      return kWouldBlock;
    case TlsStep::WantWrite:
      wantsWrite_ = true;
      return kWouldBlock;
    case TlsStep::Closed:
      return 0;
    case TlsStep::Failed:
      break;
  }
  return kSocketFailed;
}

bool TTlsConnection::Handshaken(long& result) {
  if (stream_.HandshakeDone()) return true;
  const TlsStep step = stream_.Handshake();
  if (step == TlsStep::Done) return true;
  // Scanners and clients of old protocol versions end here: a trace line,
  // not an error, so that they do not fill the log.
  if (step == TlsStep::Failed)
    TLevelLogger().LogTrace("HTTPS: handshake with " + plain_->PeerAddress() + " failed: " + stream_.Error());
  result = Outcome(step, 0);
  return false;
}

long TTlsConnection::Read(char* buffer, size_t size) {
  long result = 0;
  if (!Handshaken(result)) return result;
  size_t got = 0;
  const TlsStep step = stream_.Read(buffer, size, got);
  return Outcome(step, got);
}

long TTlsConnection::Write(const char* data, size_t size) {
  long result = 0;
  if (!Handshaken(result)) return result == 0 ? kSocketFailed : result;
  size_t put = 0;
  const TlsStep step = stream_.Write(data, size, put);
  const long n = Outcome(step, put);
  return n == 0 ? kSocketFailed : n;
}

void TTlsConnection::CloseNotify() {
  if (notified_ || !stream_.HandshakeDone()) return;
  notified_ = true;
  stream_.Shutdown();
}

void TTlsConnection::ShutdownSend() {
  CloseNotify();
  plain_->ShutdownSend();
}

bool TTlsConnection::SendProbe(std::string_view bytes) {
  if (!stream_.HandshakeDone()) return true;
  size_t put = 0;
  const TlsStep step = stream_.Write(bytes.data(), bytes.size(), put);
  return step == TlsStep::Done || step == TlsStep::WantRead || step == TlsStep::WantWrite;
}

}  // namespace tarvo::server
