/*
 * Wraps a plain connection in TLS in three stages: Greeted gathers the client's first record into
 * hello_ and then makes the TLS stream; Handshaken advances the handshake on each Read or Write
 * until it is done; after that Read and Write pass through the stream. The stream takes its
 * encrypted input through Receive, which replays hello_ before reading the socket, and writes
 * through Send. Outcome maps each TLS step to a byte count, kWouldBlock, 0 or kSocketFailed and
 * records which direction a blocked step waits for.
 */
#include "server/web/TlsConnection.h"

#include <algorithm>

#include "common/DXLogger.h"
#include "common/PlatformNet.h"

namespace tarvo::server {

// Greeted and Outcome hand these results on unchanged, so the two sets of constants must be equal.
static_assert(kTlsWouldBlock == kWouldBlock && kTlsFailed == kSocketFailed,
              "the TLS transport speaks the platform unit's results");

namespace {

// The first record of a TLS client: a handshake record (type 22) of at
// most 2^14 bytes plus what compression or a cipher may add.
constexpr unsigned char kHandshakeRecord = 22;
constexpr size_t kRecordHeader = 5;
// A header announcing 0 or more than this bound is refused before any record body is read.
constexpr size_t kMaxRecord = (size_t(1) << 14) + 2048;

}  // namespace

TTlsConnection::TTlsConnection(std::unique_ptr<TConnectionIo> plain, std::shared_ptr<const TTlsContext> context)
    : plain_(std::move(plain)), context_(std::move(context)) {}

const std::string& TTlsConnection::Error() const {
  static const std::string none;
  return stream_ ? stream_->Error() : none;
}

bool TTlsConnection::Greeted(long& result) {
  if (stream_) return true;
  wantsWrite_ = false;
  for (;;) {
    // Until five bytes are in, only the header is asked for; after that exactly the rest of the
    // announced record, so no byte of a later record is taken from the socket.
    size_t want = kRecordHeader;
    if (hello_.size() >= kRecordHeader) {
      const auto* h = reinterpret_cast<const unsigned char*>(hello_.data());
      const size_t length = (size_t(h[3]) << 8) | h[4];
      // The header must announce a handshake record with a length from 1 to kMaxRecord; anything
      // else drops the client with a trace line only.
      if (h[0] != kHandshakeRecord || length == 0 || length > kMaxRecord) {
        TLevelLogger().LogTrace("HTTPS: handshake with " + plain_->PeerAddress() + " failed: no TLS ClientHello");
        result = kSocketFailed;
        return false;
      }
      want = kRecordHeader + length;
    }
    // The loop ends once header and body are complete, e.g. at 517 bytes for an announced length
    // of 512.
    if (hello_.size() == want && want > kRecordHeader) break;
    // The bytes grow with what came, not with what the header announced.
    char buffer[kMaxRecord];
    // A read may bring fewer bytes than asked; the loop then asks again for the rest.
    const long n = plain_->Read(buffer, want - hello_.size());
    if (n <= 0) {
      result = n;  // kWouldBlock, the end of stream or a failure
      return false;
    }
    hello_.append(buffer, static_cast<size_t>(n));
  }
  try {
    TTlsTransport& transport = *this;
    stream_ = std::make_unique<TTlsStream>(context_, transport);
  } catch (const std::exception& e) {
    // The caller is the head phase's one thread: nothing may escape.
    TLevelLogger().LogError(std::string("HTTP-Server-Exception: ") + e.what());
    result = kSocketFailed;
    return false;
  }
  return true;
}

long TTlsConnection::Receive(char* buffer, size_t size) {
  if (helloTaken_ < hello_.size()) {
    const size_t n = std::min(size, hello_.size() - helloTaken_);
    std::copy_n(hello_.data() + helloTaken_, n, buffer);
    helloTaken_ += n;
    // Once the library has taken the whole first record, its memory is released and later reads go
    // straight to the socket.
    if (helloTaken_ == hello_.size()) {
      std::string().swap(hello_);
      helloTaken_ = 0;
    }
    return static_cast<long>(n);
  }
  return plain_->Read(buffer, size);
}

TTlsConnection::~TTlsConnection() { CloseNotify(); }

long TTlsConnection::Outcome(TlsStep step, size_t moved) {
  switch (step) {
    case TlsStep::Done:
      return static_cast<long>(moved);
    case TlsStep::WantRead:
      // Set on every blocked step, so WantsWrite reports the direction of the latest one.
      wantsWrite_ = false;
      return kWouldBlock;
    case TlsStep::WantWrite:
      wantsWrite_ = true;
      return kWouldBlock;
    case TlsStep::Closed:
      // 0 means the peer closed the TLS session, as an end of stream does on a socket.
      return 0;
    case TlsStep::Failed:
      break;
  }
  return kSocketFailed;
}

bool TTlsConnection::Handshaken(long& result) {
  if (!Greeted(result)) return false;
  // The early return keeps Handshake from being called again once it has finished.
  if (stream_->HandshakeDone()) return true;
  const TlsStep step = stream_->Handshake();
  if (step == TlsStep::Done) return true;
  // Scanners and clients of old protocol versions end here: a trace line,
  // not an error, so that they do not fill the log.
  if (step == TlsStep::Failed)
    TLevelLogger().LogTrace("HTTPS: handshake with " + plain_->PeerAddress() + " failed: " + stream_->Error());
  result = Outcome(step, 0);
  return false;
}

long TTlsConnection::Read(char* buffer, size_t size) {
  long result = 0;
  if (!Handshaken(result)) return result;
  size_t got = 0;
  const TlsStep step = stream_->Read(buffer, size, got);
  return Outcome(step, got);
}

long TTlsConnection::Write(const char* data, size_t size) {
  long result = 0;
  // Write never returns 0: an end of stream during the handshake and a closed session below both
  // become kSocketFailed.
  if (!Handshaken(result)) return result == 0 ? kSocketFailed : result;
  size_t put = 0;
  const TlsStep step = stream_->Write(data, size, put);
  const long n = Outcome(step, put);
  return n == 0 ? kSocketFailed : n;
}

void TTlsConnection::CloseNotify() {
  // Runs at most once, and only after a finished handshake, so ShutdownSend followed by the
  // destructor sends a single close_notify.
  if (notified_ || !stream_ || !stream_->HandshakeDone()) return;
  notified_ = true;
  stream_->Shutdown();
}

void TTlsConnection::ShutdownSend() {
  CloseNotify();
  plain_->ShutdownSend();
}

bool TTlsConnection::SendProbe(std::string_view bytes) {
  // Before the handshake there is no stream to probe through, so the probe reports success;
  // afterwards only a failed or closed step counts as a dead connection.
  if (!stream_ || !stream_->HandshakeDone()) return true;
  size_t put = 0;
  const TlsStep step = stream_->Write(bytes.data(), bytes.size(), put);
  return step == TlsStep::Done || step == TlsStep::WantRead || step == TlsStep::WantWrite;
}

}  // namespace tarvo::server
