// The listener. POCO's TCPServer accepts connections and runs each on a
// thread of its own pool (256 threads; connections beyond that wait in a
// queue of 64 and further ones are refused). The HTTP of one connection is
// read and written here: the request head within its deadline, the
// credentials checked from the headers, the body framed by Content-Length
// or chunked encoding within its deadline, then a TWebModul from the module
// pool answers and the answer is written within its own deadline. One
// request per connection (no keep-alive).
#include "server/web/WebServer.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "common/PlatformNet.h"
#include "server/web/AttachmentPool.h"
#include "server/web/TlsContext.h"
#include "server/web/TlsStream.h"
#include "server/web/Web.h"
#include "server/web/WebMonitor.h"
#include "server/web/WebStatus.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int kMaxBusyModules = 32;
constexpr int kMaxThreads = 256;
constexpr int kMaxQueued = 64;
constexpr const char* kBusyText = "Zu viele gleichzeitige Verbindungen";
constexpr const char* kRetryAfterSeconds = "1";
// After an answer sent before the body was read, what the client still
// sends is read and dropped for this long (or this many bytes), so that
// closing does not reset the connection before the client read the answer.
constexpr Ms kLingerTime{2000};
constexpr size_t kLingerBytes = size_t(16) << 20;
constexpr size_t kIoChunk = 64 * 1024;

class Logger : public TLevelLogger {};

// A request the listener answers itself, without a module.
struct HttpError {
  int status;
  std::string text;
};

HttpError BadRequest() { return {400, "Bad Request"}; }
HttpError Timeout() { return {408, "Request Timeout"}; }
HttpError TooLarge() { return {413, "Request Entity Too Large"}; }
// The module's own answer to a request it cannot read.
HttpError Unreadable() { return {500, kBadRequestText}; }

// The client closed its side before the request was complete; `what`
// is empty when it closed without sending anything.
struct ClientClosed {
  std::string what;
};

std::string ReasonFor(int status, const std::string& reason) {
  if (!reason.empty()) return reason;
  return Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
}

Poco::Timespan Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  // A zero time-out would mean "wait for ever" to the socket.
  return Poco::Timespan(std::max<int64_t>(left, 1000));
}

// Idle modules are kept for re-use; at most kMaxBusyModules are leased.
class ModulePool {
 public:
  explicit ModulePool(ServerContext& context) : context_(context) {}

  class Lease {
   public:
    Lease() = default;
    Lease(ModulePool* pool, std::unique_ptr<TWebModul> module) : pool_(pool), module_(std::move(module)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && module_) pool_->Return(std::move(module_));
    }
    TWebModul* get() const { return module_.get(); }
    explicit operator bool() const { return module_ != nullptr; }

   private:
    ModulePool* pool_ = nullptr;
    std::unique_ptr<TWebModul> module_;
  };

  // An idle or new module; waits up to `wait` while kMaxBusyModules are
  // busy, then gives an empty lease. Waiting requests are served in the
  // order they came: a module that comes free goes to the longest waiter.
  Lease Acquire(Ms wait) {
    std::unique_ptr<TWebModul> module;
    {
      std::unique_lock lock(mutex_);
      if (busy_ < kMaxBusyModules && waiting_.empty()) {
        ++busy_;
        context_.Metrics.ModulesBusy.Set(busy_);
      } else {
        context_.Metrics.ModuleWaits.Add();
        const auto me = std::make_shared<Waiter>();
        waiting_.push_back(me);
        me->woken.wait_for(lock, wait, [&] { return me->granted; });
        if (!me->granted) {
          waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
          ++refused_;
          return {};
        }
        // The releasing request counted this one as busy already.
      }
      if (busy_ > peak_) peak_ = busy_;
      if (!idle_.empty()) {
        module = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!module) {
      try {
        module = std::make_unique<TWebModul>(context_);
      } catch (...) {
        Release();
        throw;
      }
    }
    return Lease(this, std::move(module));
  }

  int Peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  int Refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  int Waiting() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiting_.size());
  }
  void ResetFigures() {
    std::lock_guard lock(mutex_);
    peak_ = busy_;
    refused_ = 0;
  }

  // Frees the idle modules (and with them their connections).
  void Clear() {
    std::vector<std::unique_ptr<TWebModul>> idle;
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }

 private:
  void Return(std::unique_ptr<TWebModul> module) { Release(std::move(module)); }

  // Keeps `module` (if any) for re-use and hands the place to the longest
  // waiter, or frees it. The waiter is woken after the lock is let go, so
  // that it does not wake only to wait for the lock this thread still
  // holds; the shared Waiter outlives a waiter that has given up meanwhile.
  void Release(std::unique_ptr<TWebModul> module = nullptr) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (module) idle_.push_back(std::move(module));
      if (waiting_.empty()) {
        --busy_;
        context_.Metrics.ModulesBusy.Set(busy_);
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      next->granted = true;
    }
    next->woken.notify_one();
  }

  struct Waiter {
    bool granted = false;  // guarded by mutex_
    std::condition_variable woken;
  };

  ServerContext& context_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  int busy_ = 0;
  int peak_ = 0;
  int refused_ = 0;
  std::vector<std::unique_ptr<TWebModul>> idle_;
};

// The bytes of one connection, plain or through TLS, every call bounded by
// a deadline: a Poco::TimeoutException when it passes. Over TLS the
// handshake comes first (within the head deadline); the encrypted bytes
// move through the socket without waiting (TTlsTransport), and the waits
// are the socket's polls.
class ConnectionIo : public TTlsTransport {
 public:
  ConnectionIo(Poco::Net::StreamSocket& socket, std::shared_ptr<const TTlsContext> tls) : socket_(socket) {
    if (tls) tls_ = std::make_unique<TTlsStream>(std::move(tls), *this);
  }

  bool Tls() const { return tls_ != nullptr; }

  // The TLS handshake; false (with the reason in `error`) when it failed
  // or the client went away.
  bool Handshake(Clock::time_point deadline, std::string& error) {
    for (;;) {
      const TlsStep step = tls_->Handshake();
      if (step == TlsStep::Done) return true;
      if (step != TlsStep::WantRead && step != TlsStep::WantWrite) {
        error = tls_->Error();
        return false;
      }
      Await(step, deadline);
    }
  }

  // Some bytes (> 0), or 0 when the client closed.
  int Receive(char* buffer, size_t size, Clock::time_point deadline) {
    if (!tls_) {
      socket_.setReceiveTimeout(Remaining(deadline));
      return socket_.receiveBytes(buffer, static_cast<int>(size));
    }
    for (;;) {
      size_t got = 0;
      const TlsStep step = tls_->Read(buffer, size, got);
      if (step == TlsStep::Done) return static_cast<int>(got);
      if (step == TlsStep::Closed) return 0;
      if (step == TlsStep::Failed) throw Poco::Net::ConnectionResetException(tls_->Error());
      Await(step, deadline);
    }
  }

  // Some of the bytes (> 0).
  int Send(const char* data, size_t size, Clock::time_point deadline) {
    if (!tls_) {
      socket_.setSendTimeout(Remaining(deadline));
      return socket_.sendBytes(data, static_cast<int>(size), MSG_NOSIGNAL);
    }
    for (;;) {
      size_t put = 0;
      const TlsStep step = tls_->Write(data, size, put);
      if (step == TlsStep::Done) return static_cast<int>(put);
      if (step != TlsStep::WantRead && step != TlsStep::WantWrite) return -1;
      Await(step, deadline);
    }
  }

  // No more answer bytes: close_notify over TLS (so that the session
  // stays resumable), then the socket's sending side.
  void ShutdownSend() {
    CloseNotify();
    socket_.shutdownSend();
  }
  void CloseNotify() {
    if (tls_ && !notified_) tls_->Shutdown();
    notified_ = true;
  }

  // Writes what goes out now without waiting; false when the connection
  // failed (PeerCheck's probe).
  bool SendNow(std::string_view bytes) {
    if (!tls_) return SendWithoutWaiting(socket_.impl()->sockfd(), bytes);
    size_t put = 0;
    const TlsStep step = tls_->Write(bytes.data(), bytes.size(), put);
    return step == TlsStep::Done || step == TlsStep::WantRead || step == TlsStep::WantWrite;
  }

  // TTlsTransport: the encrypted bytes, without waiting.
  long Receive(char* buffer, size_t size) override {
    try {
      return socket_.impl()->receiveBytes(buffer, static_cast<int>(size), MSG_DONTWAIT);
    } catch (const Poco::TimeoutException&) {
      return kTlsWouldBlock;
    } catch (const Poco::Exception&) {
      return kTlsFailed;
    }
  }
  long Send(const char* data, size_t size) override {
    try {
      return socket_.impl()->sendBytes(data, static_cast<int>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    } catch (const Poco::TimeoutException&) {
      return kTlsWouldBlock;
    } catch (const Poco::Exception&) {
      return kTlsFailed;
    }
  }

 private:
  // Waits until the socket is ready for what the TLS layer asks; a
  // Poco::TimeoutException at the deadline.
  void Await(TlsStep step, Clock::time_point deadline) {
    const auto mode = step == TlsStep::WantWrite ? Poco::Net::Socket::SELECT_WRITE : Poco::Net::Socket::SELECT_READ;
    while (!socket_.poll(Remaining(deadline), mode))
      if (Clock::now() >= deadline) throw Poco::TimeoutException("TLS");
  }

  Poco::Net::StreamSocket& socket_;
  std::unique_ptr<TTlsStream> tls_;
  bool notified_ = false;
};

// Whether the client is still there. A client that only shut down its
// sending side still waits for the answer; a client that closed the whole
// connection cannot take it. Both look the same (end of file) until
// something is written: then a closed client's system answers with a
// reset. So on end of file an HTTP/1.1 client is sent one interim
// "100 Continue" (which HTTP/1.1 clients read past) and given a few round
// trips to reset. Only a reset or an error counts as gone.
class PeerCheck {
 public:
  PeerCheck(Poco::Net::StreamSocket& socket, ConnectionIo& io, bool http11)
      : socket_(socket), io_(io), http11_(http11) {}

  bool Connected() {
    try {
      if (gone_) return false;
      if (!socket_.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR))
        return true;
      switch (PeekSocket(Fd())) {
        case SocketPeek::Data:
          return true;
        case SocketPeek::Gone:
          gone_ = true;
          return false;
        case SocketPeek::EndOfFile:
          if (SocketClosed(Fd())) {
            gone_ = true;
            return false;
          }
          break;
      }
      if (!http11_ || probed_) return true;
      probed_ = true;
      static constexpr char kProbe[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!io_.SendNow(std::string_view(kProbe, sizeof kProbe - 1))) {
        gone_ = true;
        return false;
      }
      const auto end = Clock::now() + ResetWait();
      while (Clock::now() < end) {
        socket_.poll(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count()),
                     Poco::Net::Socket::SELECT_ERROR);
        // After the end of file a read no longer reports the reset; the
        // connection's state does.
        if (SocketClosed(Fd()) || PeekSocket(Fd()) == SocketPeek::Gone) {
          gone_ = true;
          return false;
        }
      }
      return true;
    } catch (...) {
      gone_ = true;
      return false;
    }
  }

 private:
  int Fd() { return socket_.impl()->sockfd(); }
  // A few round trips as the connection measured them, within bounds.
  std::chrono::microseconds ResetWait() {
    const int64_t rtt = SocketRoundTrip(Fd()).count();
    return std::chrono::microseconds(std::clamp<int64_t>(4 * rtt + 200000, 200000, 1000000));
  }

  Poco::Net::StreamSocket& socket_;
  ConnectionIo& io_;
  bool http11_;
  bool probed_ = false;
  bool gone_ = false;
};

class Connection;

// What all connections of one running listener share.
struct Shared {
  Shared(ServerContext& c, const TListenerLimits& l) : context(c), limits(l), pool(c) { statusPage.SetTls(&c.Tls); }
  ServerContext& context;
  const TListenerLimits limits;
  ModulePool pool;
  // GET and HEAD "/", served beside the modules.
  TStatusPage statusPage;

  // Open connections, by peer address too.
  std::mutex mutex;
  std::condition_variable closed;
  std::set<Connection*> open;
  std::map<std::string, int> perPeer;
  bool stopping = false;
  std::atomic<int> refusedPeers{0};
};

enum class Phase { Reading, Working };

// Reads the body of one request from what followed the head and from the
// socket: a fixed length or chunked encoding, within the body deadline.
class BodyReader {
 public:
  BodyReader(ConnectionIo& io, const TListenerLimits& limits, std::string pending)
      : io_(io), limits_(limits), buffer_(std::move(pending)) {}

  void SetFixed(int64_t length) {
    chunked_ = false;
    remaining_ = length;
  }
  void SetChunked() { chunked_ = true; }
  void Start() { start_ = Clock::now(); }

  bool Complete() const { return ended_ || (!chunked_ && remaining_ == 0); }
  int64_t Received() const { return received_; }

  // Up to `capacity` body bytes; 0 at the end of the body. Throws
  // HttpError for a malformed or late body, ClientClosed when it stops
  // short.
  size_t Read(char* out, size_t capacity) {
    if (capacity == 0) return 0;
    if (!chunked_) {
      if (remaining_ == 0) return 0;
      const size_t n = Take(out, static_cast<size_t>(std::min<int64_t>(capacity, remaining_)));
      remaining_ -= static_cast<int64_t>(n);
      return n;
    }
    if (ended_) return 0;
    if (chunkLeft_ == 0) {
      if (afterChunk_) {
        if (!ReadLine().empty()) throw BadRequest();
        afterChunk_ = false;
      }
      chunkLeft_ = ChunkSize(ReadLine());
      if (chunkLeft_ == 0) {
        // Trailer fields up to the empty line; they carry nothing we use.
        while (!ReadLine().empty()) {
        }
        ended_ = true;
        return 0;
      }
    }
    const size_t n = Take(out, static_cast<size_t>(std::min<int64_t>(capacity, chunkLeft_)));
    chunkLeft_ -= static_cast<int64_t>(n);
    if (chunkLeft_ == 0) afterChunk_ = true;
    return n;
  }

 private:
  Clock::time_point Deadline() const {
    return start_ + limits_.BodyTimeout + Ms(received_ * 1000 / std::max<int64_t>(limits_.BodyMinRate, 1));
  }

  // Makes at least one unread byte available.
  void Fill() {
    if (pos_ < buffer_.size()) return;
    buffer_.resize(kIoChunk);
    pos_ = 0;
    const Clock::time_point deadline = Deadline();
    if (Clock::now() >= deadline) throw Timeout();
    int n = 0;
    try {
      n = io_.Receive(buffer_.data(), buffer_.size(), deadline);
    } catch (const Poco::TimeoutException&) {
      buffer_.clear();
      throw Timeout();
    }
    buffer_.resize(static_cast<size_t>(std::max(n, 0)));
    if (n <= 0) throw ClientClosed{"request body ended after " + std::to_string(received_) + " bytes"};
  }

  size_t Take(char* out, size_t capacity) {
    Fill();
    const size_t n = std::min(capacity, buffer_.size() - pos_);
    std::copy_n(buffer_.data() + pos_, n, out);
    pos_ += n;
    received_ += static_cast<int64_t>(n);
    return n;
  }

  // One line of the chunk framing, without its CR LF.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      Fill();
      const char c = buffer_[pos_++];
      ++received_;
      if (c == '\n') break;
      line.push_back(c);
      if (line.size() > 4096) throw BadRequest();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  static int64_t ChunkSize(const std::string& line) {
    const size_t end = std::min(line.find(';'), line.size());
    std::string_view digits = std::string_view(line).substr(0, end);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    int64_t size = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || size < 0) throw BadRequest();
    return size;
  }

  ConnectionIo& io_;
  const TListenerLimits& limits_;
  std::string buffer_;
  size_t pos_ = 0;
  Clock::time_point start_ = Clock::now();
  bool chunked_ = false;
  int64_t remaining_ = 0;
  int64_t chunkLeft_ = 0;
  bool afterChunk_ = false;
  bool ended_ = false;
  int64_t received_ = 0;
};

// Writes the answer within the write deadline.
class AnswerWriter {
 public:
  AnswerWriter(ConnectionIo& io, const TListenerLimits& limits) : io_(io), limits_(limits), start_(Clock::now()) {}

  void Write(const char* data, size_t size) {
    while (size > 0) {
      const Clock::time_point deadline =
          start_ + limits_.WriteTimeout + Ms(written_ * 1000 / std::max<int64_t>(limits_.WriteMinRate, 1));
      if (Clock::now() >= deadline) throw std::runtime_error("answer not taken by the client in time");
      int n = 0;
      try {
        n = io_.Send(data, std::min(size, kIoChunk), deadline);
      } catch (const Poco::TimeoutException&) {
        continue;  // the deadline decides
      }
      if (n <= 0) throw std::runtime_error("answer could not be written");
      data += n;
      size -= static_cast<size_t>(n);
      written_ += n;
    }
  }
  void Write(const std::string& text) { Write(text.data(), text.size()); }

 private:
  ConnectionIo& io_;
  const TListenerLimits& limits_;
  Clock::time_point start_;
  int64_t written_ = 0;
};

// The body of a streamed answer: chunked encoding (or, to an HTTP/1.0
// client, the bytes up to the end of the connection).
class StreamedBody : public std::streambuf {
 public:
  StreamedBody(AnswerWriter& writer, bool chunked) : writer_(writer), chunked_(chunked), buffer_(kIoChunk) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  void Finish() {
    Flush();
    if (chunked_) writer_.Write("0\r\n\r\n", 5);
  }

 protected:
  int_type overflow(int_type c) override {
    Flush();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    Flush();
    return 0;
  }

 private:
  void Flush() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    if (n == 0) return;
    if (chunked_) {
      char size[24];
      const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      writer_.Write(size, static_cast<size_t>(len));
    }
    writer_.Write(pbase(), n);
    if (chunked_) writer_.Write("\r\n", 2);
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  AnswerWriter& writer_;
  bool chunked_;
  std::vector<char> buffer_;
};

// One accepted connection: reads one request, has it answered, writes the
// answer. Counted while it lives; exceptions are logged here.
class Connection : public Poco::Net::TCPServerConnection {
 public:
  Connection(const Poco::Net::StreamSocket& socket, Shared& shared)
      : TCPServerConnection(socket), shared_(shared), io_(this->socket(), shared.context.Tls.Get()) {
    try {
      peer_ = this->socket().peerAddress().host().toString();
    } catch (const Poco::Exception&) {
      peer_ = "?";
    }
    std::lock_guard lock(shared_.mutex);
    shared_.open.insert(this);
    overCap_ = ++shared_.perPeer[peer_] > shared_.limits.MaxConnectionsPerPeer;
    if (shared_.stopping) Abort();
    shared_.context.OpenConnections.fetch_add(1);
    inHeadCounted_ = shared_.context.Metrics.CountingOn.load(std::memory_order_relaxed);
    if (inHeadCounted_) shared_.context.Metrics.ConnectionsInHead.Add(1);
    Refresh();
  }

  ~Connection() override {
    HeadDone();
    {
      std::lock_guard lock(shared_.mutex);
      shared_.open.erase(this);
      if (--shared_.perPeer[peer_] <= 0) shared_.perPeer.erase(peer_);
      shared_.context.OpenConnections.fetch_sub(1);
    }
    shared_.closed.notify_all();
    Refresh();
  }

  void run() override {
    Logger log;
    // The answer, whichever way Serve ends, is counted once.
    struct CountAtEnd {
      Connection& c;
      ~CountAtEnd() {
        if (c.status_ != 0) c.shared_.context.Metrics.CountRequest(c.route_, c.status_, Clock::now() - c.start_);
      }
    } countAtEnd{*this};
    try {
      Serve();
      // close_notify: the client's session stays resumable.
      io_.CloseNotify();
    } catch (const ClientClosed& e) {
      if (!e.what.empty()) log.LogError("HTTP-Server-Exception: " + e.what);
    } catch (const HttpError& e) {
      log.LogError("HTTP-Server-Exception: " + std::to_string(e.status) + " " + e.text);
    } catch (const Poco::Exception& e) {
      log.LogError("HTTP-Server-Exception: " + e.displayText());
    } catch (const std::exception& e) {
      log.LogError(std::string("HTTP-Server-Exception: ") + e.what());
    } catch (...) {
      log.LogError("HTTP-Server-Exception: unknown exception");
    }
  }

  Phase CurrentPhase() const { return phase_.load(); }

  // Ends the connection: blocked reads and writes return at once. Called
  // with shared_.mutex held, so the socket is still open.
  void Abort() {
    try {
      socket().shutdown();
    } catch (...) {
    }
  }

 private:
  // The connection's head is read (or it ended without one).
  void HeadDone() {
    if (inHeadCounted_) shared_.context.Metrics.ConnectionsInHead.Add(-1);
    inHeadCounted_ = false;
  }
  void Refuse(TRefusal reason) { shared_.context.Metrics.CountRefusal(reason); }
  // The refusal an answer of the listener's own stands for.
  static TRefusal RefusalFor(int status) {
    switch (status) {
      case 408:
        return TRefusal::Timeout;
      case 413:
        return TRefusal::TooLarge;
      case 503:
        return TRefusal::Busy;
      default:
        return TRefusal::BadFraming;
    }
  }

  void Refresh() {
    if (shared_.context.PostRefreshUI && !shared_.context.Session0) {
      try {
        shared_.context.PostRefreshUI();
      } catch (...) {
      }
    }
  }

  void Serve() {
    Poco::Net::StreamSocket& socket = this->socket();
    const TListenerLimits& limits = shared_.limits;
    headDeadline_ = Clock::now() + limits.HeadTimeout;
    try {
      socket.setNoDelay(true);
    } catch (const Poco::Exception&) {
    }
    if (io_.Tls()) {
      // The handshake belongs to the head: it ends at the same deadline.
      std::string error;
      try {
        if (!io_.Handshake(headDeadline_, error)) {
          Logger().LogTrace("TLS handshake failed [" + peer_ + "]: " + error);
          return;
        }
      } catch (const Poco::TimeoutException&) {
        Refuse(TRefusal::Timeout);
        Logger().LogTrace("TLS handshake not finished in time [" + peer_ + "]");
        return;
      }
    }
    if (overCap_) {
      shared_.refusedPeers.fetch_add(1);
      Refuse(TRefusal::PeerLimit);
      SendText(503, "Service Unavailable", kBusyText, true);
      Linger();
      return;
    }

    TWebRequest request;
    std::string pending;
    bool http10 = false;
    int64_t length = 0;
    bool chunked = false;
    try {
      ReadHead(request, pending, http10);
      HeadDone();
      start_ = Clock::now();
      Frame(request, http10, length, chunked);
    } catch (const HttpError& e) {
      Refuse(RefusalFor(e.status));
      SendText(e.status, "", e.text, false);
      Linger();
      return;
    }
    http10_ = http10;
    const bool hasBody = chunked || length > 0;
    BodyReader body(io_, limits, std::move(pending));
    if (chunked)
      body.SetChunked();
    else
      body.SetFixed(length);

    // The credentials come from the headers alone: a refused request is
    // answered before a single body byte is read.
    const bool refused =
        TWebModul::NeedsCredentials(request.Method, request.PathInfo) && !TWebModul::CheckTransactionId(request);
    const TWebModul::TWebAction* action = TWebModul::FindAction(request.Method, request.PathInfo);
    if (action) route_ = static_cast<size_t>(action - TWebModul::Actions().data());
    const bool streamed =
        !refused && action && std::string_view(action->HandlerName) == "WebModulV2ExecuteStreamHandlerAction";
    if (!refused) {
      const int64_t limit = streamed ? limits.MaxStreamBodyBytes : static_cast<int64_t>(limits.MaxBodyBytes);
      if (length > limit) {
        Refuse(TRefusal::TooLarge);
        SendText(413, "", "Request Entity Too Large", false);
        Linger();
        return;
      }
      if (hasBody && !http10 && EqualsNoCase(request.Header("Expect"), "100-continue")) {
        AnswerWriter writer(io_, limits);
        writer.Write(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
      }
      body.Start();
      if (streamed) {
        request.ReadContent = [&body, &limits](char* buffer, size_t capacity) {
          size_t n = 0;
          try {
            n = body.Read(buffer, capacity);
          } catch (const HttpError& e) {
            throw std::runtime_error("request body: " + e.text);
          } catch (const ClientClosed& e) {
            throw std::runtime_error(e.what);
          }
          if (body.Received() > limits.MaxStreamBodyBytes) throw std::runtime_error("request body too large");
          return n;
        };
      } else if (hasBody) {
        try {
          ReadWholeBody(body, request.Content, limits.MaxBodyBytes);
        } catch (const HttpError& e) {
          Refuse(RefusalFor(e.status));
          SendText(e.status, "", e.text, false);
          Linger();
          return;
        }
      }
    }

    request.RemoteAddress = peer_;
    if (!refused && action && IsMonitorAction(action->HandlerName)) {
      // Answered without a module: a server whose modules are all busy
      // still tells its state.
      TWebResponse response;
      AnswerMonitor(action->HandlerName, shared_.context, response);
      Send(response);
      if (!body.Complete()) Linger();
      return;
    }
    if (TStatusPage::Serves(request.Method, request.PathInfo)) {
      // The page the Watchdog polls waits for none of the modules.
      phase_ = Phase::Working;
      TWebResponse response;
      if (shared_.statusPage.WebModule1DefaultHandlerAction(request, response))
        Send(response, request.Method == "HEAD");
      else
        SendText(503, "Service Unavailable", kBusyText, true);
    } else {
      PeerCheck peer(socket, io_, !http10);
      ModulePool::Lease lease = shared_.pool.Acquire(limits.ModuleWait);
      if (!lease) {
        Refuse(TRefusal::Busy);
        SendText(503, "Service Unavailable", kBusyText, true);
      } else {
        phase_ = Phase::Working;
        request.ClientConnected = [&peer] { return peer.Connected(); };
        TWebModul& module = *lease.get();
        struct AfterSend {
          TWebModul& m;
          ~AfterSend() { m.ResponseSent(); }
        } afterSend{module};
        TWebResponse response;
        module.HandleRequest(request, response);
        if (refused) Refuse(TRefusal::Unauthorized);
        Send(response);
      }
    }
    if (!body.Complete()) Linger();
  }

  // Reads up to the empty line that ends the head; `pending` gets what
  // came after it. Fills method, path, query and headers.
  void ReadHead(TWebRequest& request, std::string& pending, bool& http10) {
    const TListenerLimits& limits = shared_.limits;
    const Clock::time_point deadline = headDeadline_;
    std::string head;
    size_t end = std::string::npos, bodyAt = 0;
    char buffer[16384];
    while (end == std::string::npos) {
      if (head.size() > limits.MaxHeadBytes) throw Unreadable();
      if (Clock::now() >= deadline) throw Timeout();
      int n = 0;
      try {
        n = io_.Receive(buffer, sizeof buffer, deadline);
      } catch (const Poco::TimeoutException&) {
        throw Timeout();
      }
      if (n <= 0) throw ClientClosed{head.empty() ? "" : "connection closed within the request head"};
      const size_t from = head.size() >= 3 ? head.size() - 3 : 0;
      head.append(buffer, static_cast<size_t>(n));
      // The head ends with an empty line (CR LF, or a bare LF).
      for (size_t i = head.find('\n', from); i != std::string::npos; i = head.find('\n', i + 1)) {
        if (i + 1 < head.size() && head[i + 1] == '\n') {
          end = i + 1;
          bodyAt = i + 2;
          break;
        }
        if (i + 2 < head.size() && head[i + 1] == '\r' && head[i + 2] == '\n') {
          end = i + 1;
          bodyAt = i + 3;
          break;
        }
      }
    }
    if (end > limits.MaxHeadBytes) throw Unreadable();
    pending.assign(head, bodyAt, std::string::npos);
    head.resize(end);

    std::vector<std::string_view> lines;
    for (size_t at = 0; at < head.size();) {
      size_t nl = head.find('\n', at);
      if (nl == std::string::npos) nl = head.size();
      std::string_view line(head.data() + at, nl - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      at = nl + 1;
    }
    if (lines.empty()) throw BadRequest();
    // Request line: method, target, version.
    const std::string_view first = lines[0];
    const size_t sp1 = first.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) throw BadRequest();
    const std::string_view version = first.substr(sp2 + 1);
    if (version == "HTTP/1.0")
      http10 = true;
    else if (version != "HTTP/1.1")
      throw BadRequest();
    request.Method = std::string(first.substr(0, sp1));
    try {
      Poco::URI uri(std::string(first.substr(sp1 + 1, sp2 - sp1 - 1)));
      request.PathInfo = uri.getPath();
      request.Query = uri.getRawQuery();
    } catch (const Poco::Exception&) {
      throw BadRequest();
    }
    if (request.PathInfo.empty()) request.PathInfo = "/";
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (line.size() > limits.MaxFieldBytes) throw Unreadable();
      const size_t colon = line.find(':');
      // No name, white space before the colon, or a folded line.
      if (colon == 0 || colon == std::string_view::npos || line[colon - 1] == ' ' || line[colon - 1] == '\t' ||
          line[0] == ' ' || line[0] == '\t')
        throw BadRequest();
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      request.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }

  // How the body is delimited: Content-Length (exactly one, digits only)
  // or chunked transfer coding, never both; neither means no body.
  static void Frame(const TWebRequest& request, bool http10, int64_t& length, bool& chunked) {
    std::vector<const std::string*> lengths, codings;
    for (const auto& [name, value] : request.Headers) {
      if (EqualsNoCase(name, "Content-Length")) lengths.push_back(&value);
      if (EqualsNoCase(name, "Transfer-Encoding")) codings.push_back(&value);
    }
    length = 0;
    chunked = false;
    if (!codings.empty()) {
      if (!lengths.empty() || http10 || codings.size() != 1 || !EqualsNoCase(*codings[0], "chunked"))
        throw BadRequest();
      chunked = true;
      return;
    }
    if (lengths.empty()) return;
    if (lengths.size() != 1) throw BadRequest();
    const std::string& text = *lengths[0];
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw BadRequest();
    length = std::stoll(text);
  }

  static void ReadWholeBody(BodyReader& body, std::string& content, size_t limit) {
    std::string piece(kIoChunk, '\0');
    while (const size_t n = body.Read(piece.data(), piece.size())) {
      if (content.size() + n > limit) throw TooLarge();
      content.append(piece.data(), n);
    }
  }

  std::string Head(int status, const std::string& reason, const std::string& contentType, bool retryAfter) const {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonFor(status, reason) + "\r\n";
    head += "Date: " + Poco::DateTimeFormatter::format(Poco::DateTime(), Poco::DateTimeFormat::HTTP_FORMAT) + "\r\n";
    head += "Server: tarvoserver\r\nConnection: close\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    if (retryAfter) head += std::string("Retry-After: ") + kRetryAfterSeconds + "\r\n";
    return head;
  }

  void SendText(int status, const std::string& reason, const std::string& text, bool retryAfter) {
    status_ = status;
    AnswerWriter writer(io_, shared_.limits);
    std::string out = Head(status, reason, "text/plain; charset=utf-8", retryAfter);
    out += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    writer.Write(out);
  }

  // `headOnly`: the answer to a HEAD, the head a GET would get (its
  // Content-Length included) without the body.
  void Send(TWebResponse& response, bool headOnly = false) {
    status_ = response.StatusCode;
    AnswerWriter writer(io_, shared_.limits);
    std::string head = Head(response.StatusCode, response.ReasonPhrase,
                            response.ContentType.empty() ? kDefaultContentType : response.ContentType, false);
    if (response.ContentStream) {
      if (!http10_) head += "Transfer-Encoding: chunked\r\n";
      head += "\r\n";
      writer.Write(head);
      StreamedBody buffer(writer, !http10_);
      std::ostream out(&buffer);
      // A failed write ends the stream's producer with that error.
      out.exceptions(std::ios::badbit);
      response.ContentStream(out);
      out.flush();
      buffer.Finish();
    } else {
      head += "Content-Length: " + std::to_string(response.Content.size()) + "\r\n\r\n";
      if (headOnly) {
        writer.Write(head);
        return;
      }
      // Small answers go out in one piece with their head.
      if (response.Content.size() <= kIoChunk) {
        writer.Write(head + response.Content);
      } else {
        writer.Write(head);
        writer.Write(response.Content);
      }
    }
  }

  // Stops sending, then reads and drops what the client still sends, for a
  // bounded time, so that it can read the answer before the connection
  // closes.
  void Linger() {
    try {
      io_.ShutdownSend();
      const Clock::time_point deadline = Clock::now() + kLingerTime;
      std::vector<char> sink(kIoChunk);
      size_t dropped = 0;
      while (dropped < kLingerBytes && Clock::now() < deadline) {
        const int n = io_.Receive(sink.data(), sink.size(), deadline);
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
      }
    } catch (...) {
      // Time-out, reset: the connection closes either way.
    }
  }

  Shared& shared_;
  ConnectionIo io_;
  std::string peer_;
  Clock::time_point headDeadline_;
  // What is counted when the connection ends: the route (action index),
  // the status sent (0: none), the time since the head was read (or since
  // the connection was accepted, for an answer to a broken head).
  size_t route_ = TServerMetrics::kUnmatchedRoute;
  int status_ = 0;
  Clock::time_point start_ = Clock::now();
  bool inHeadCounted_ = false;
  bool overCap_ = false;
  bool http10_ = false;
  std::atomic<Phase> phase_{Phase::Reading};
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  explicit ConnectionFactory(Shared& shared) : shared_(shared) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new Connection(socket, shared_);
  }

 private:
  Shared& shared_;
};

int ParsePort(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  while (!t.empty() && t.back() == ' ') t.pop_back();
  int port = -1;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (ec != std::errc() || p != t.data() + t.size() || port < 0 || port > 65535)
    throw std::runtime_error("'" + text + "' is not a valid integer value");
  return port;
}

}  // namespace

struct TWebServer::Impl {
  Impl(ServerContext& c, const TListenerLimits& l) : shared(c, l) {}
  Shared shared;
  std::unique_ptr<Poco::ThreadPool> threads;
  std::unique_ptr<Poco::Net::TCPServer> server;
  int port = 0;
  mutable std::mutex mutex;
};

TWebServer::TWebServer(ServerContext& context, TListenerLimits limits)
    : impl_(std::make_unique<Impl>(context, limits)) {}

TWebServer::~TWebServer() { Stop(); }

void TWebServer::Start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->server) return;
  const int port = ParsePort(Konfiguration().TarvoServerPort.get());
  // The certificate is checked before the port is bound: a listener that
  // cannot speak HTTPS does not start at all.
  std::shared_ptr<const TTlsContext> tls;
  if (Konfiguration().HttpsConfigured())
    tls = TTlsContext::Load(Konfiguration().HttpsZertifikat.get(), Konfiguration().HttpsSchluessel.get());
  impl_->shared.context.Tls.Set(tls);
  try {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port)), true, false);
    socket.listen(128);
    Poco::Net::TCPServerParams::Ptr params = new Poco::Net::TCPServerParams;
    params->setMaxThreads(kMaxThreads);
    params->setMaxQueued(kMaxQueued);
    auto threads = std::make_unique<Poco::ThreadPool>("tarvo-http", 4, kMaxThreads + 4, 60);
    {
      std::lock_guard shared(impl_->shared.mutex);
      impl_->shared.stopping = false;
    }
    impl_->shared.refusedPeers = 0;
    auto server =
        std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(impl_->shared), *threads, socket, params);
    impl_->shared.pool.ResetFigures();
    // The attachment pool is in place before the first connection is
    // accepted: requests read it from their own threads. Its housekeeping
    // checks the database for the health answer and the metrics.
    TServerMetrics& metrics = impl_->shared.context.Metrics;
    if (!impl_->shared.context.Attachments) impl_->shared.context.Attachments = std::make_shared<TAttachmentPool>();
    impl_->shared.context.Attachments->SetCheckListener(
        [&metrics](bool ok, std::chrono::nanoseconds took, const std::string& error) {
          metrics.DatabaseChecked(ok, took, error);
        });
    impl_->shared.context.Attachments->Start();
    metrics.ModulesMax.Set(kMaxBusyModules);
    metrics.PeerConnectionsMax.Set(impl_->shared.limits.MaxConnectionsPerPeer);
    metrics.BodyBytesMax.Set(static_cast<int64_t>(impl_->shared.limits.MaxBodyBytes));
    server->start();
    impl_->port = socket.address().port();
    impl_->threads = std::move(threads);
    impl_->server = std::move(server);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error(e.displayText());
  }
}

std::shared_ptr<const TTlsContext> TWebServer::ReloadTls() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server || !impl_->shared.context.Tls.Get()) return nullptr;
  auto tls = TTlsContext::Load(Konfiguration().HttpsZertifikat.get(), Konfiguration().HttpsSchluessel.get());
  impl_->shared.context.Tls.Set(tls);
  return tls;
}

void TWebServer::Stop() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server) return;
  impl_->server->stop();
  Shared& shared = impl_->shared;
  {
    std::unique_lock open(shared.mutex);
    shared.stopping = true;
    // Connections still reading a request end now; running requests get
    // the grace time to be answered, then theirs end too.
    for (Connection* c : shared.open)
      if (c->CurrentPhase() == Phase::Reading) c->Abort();
    if (!shared.closed.wait_for(open, shared.limits.StopGrace, [&] { return shared.open.empty(); })) {
      Logger().LogInfo("Stopping Server: ending " + std::to_string(shared.open.size()) +
                       " connections that did not finish in time");
      for (Connection* c : shared.open) c->Abort();
    }
  }
  impl_->threads->joinAll();
  shared.statusPage.Stop();
  impl_->server.reset();
  impl_->threads.reset();
  shared.pool.Clear();
  // Every pooled attachment goes, so the database can be shut down.
  if (impl_->shared.context.Attachments) impl_->shared.context.Attachments->Stop();
  impl_->port = 0;
  impl_->shared.context.Tls.Set(nullptr);
}

bool TWebServer::Active() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->server != nullptr;
}

int TWebServer::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

int TWebServer::PeakBusyModules() const { return impl_->shared.pool.Peak(); }

int TWebServer::RefusedRequests() const { return impl_->shared.pool.Refused(); }

int TWebServer::WaitingRequests() const { return impl_->shared.pool.Waiting(); }

int TWebServer::RefusedPeerConnections() const { return impl_->shared.refusedPeers.load(); }

int64_t TWebServer::HeldAttachmentId() const {
  const std::shared_ptr<TAttachmentPool> attachments = impl_->shared.context.Attachments;
  return attachments ? attachments->HeldAttachmentId() : 0;
}

}  // namespace tarvo::server
