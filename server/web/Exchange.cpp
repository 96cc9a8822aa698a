#include "server/web/Exchange.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "common/DXLogger.h"
#include "common/PlatformNet.h"
#include "server/web/HttpAnswer.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
constexpr size_t kIoChunk = 64 * 1024;

class Logger : public TLevelLogger {};

// The body of one request from what followed the head and from the
// connection: a fixed length or chunked encoding, within the body deadline
// (BodyTimeout plus a second for every BodyMinRate bytes received).
class TRequestBody {
 public:
  TRequestBody(TConnectionIo& io, const TListenerLimits& limits, std::string pending, const TRequestHead& head)
      : io_(io), limits_(limits), buffer_(std::move(pending)), chunked_(head.Chunked), remaining_(head.ContentLength) {}

  void Start() { start_ = Clock::now(); }
  bool Complete() const { return chunked_ ? decoder_.Ended() : remaining_ == 0; }
  // Bytes received so far, framing included.
  int64_t Received() const { return received_; }

  // Up to `capacity` body bytes; 0 at the end of the body. Raises
  // EBadFraming or ETimedOut, and EClientClosed when it stops short.
  size_t Read(char* out, size_t capacity) {
    if (capacity == 0) return 0;
    if (!chunked_) {
      if (remaining_ == 0) return 0;
      Fill();
      const size_t n = std::min({capacity, buffer_.size() - pos_, static_cast<size_t>(remaining_)});
      std::copy_n(buffer_.data() + pos_, n, out);
      pos_ += n;
      received_ += static_cast<int64_t>(n);
      remaining_ -= static_cast<int64_t>(n);
      return n;
    }
    while (!decoder_.Ended()) {
      Fill();
      std::string_view in(buffer_.data() + pos_, buffer_.size() - pos_);
      const size_t n = decoder_.Decode(in, out, capacity);
      const size_t taken = buffer_.size() - pos_ - in.size();
      pos_ += taken;
      received_ += static_cast<int64_t>(taken);
      if (n > 0) return n;
    }
    return 0;
  }

 private:
  // Makes at least one unread byte available.
  void Fill() {
    if (pos_ < buffer_.size()) return;
    buffer_.resize(kIoChunk);
    pos_ = 0;
    const Clock::time_point deadline =
        start_ + limits_.BodyTimeout + Ms(received_ * 1000 / std::max<int64_t>(limits_.BodyMinRate, 1));
    size_t n = 0;
    try {
      n = TTimedIo(io_).ReadSome(buffer_.data(), buffer_.size(), deadline);
    } catch (...) {
      buffer_.clear();
      throw;
    }
    buffer_.resize(n);
    if (n == 0) throw EClientClosed("request body ended after " + std::to_string(received_) + " bytes");
  }

  TConnectionIo& io_;
  const TListenerLimits& limits_;
  std::string buffer_;
  size_t pos_ = 0;
  Clock::time_point start_ = Clock::now();
  bool chunked_;
  int64_t remaining_;
  TChunkedDecoder decoder_;
  int64_t received_ = 0;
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
  PeerCheck(TConnectionIo& io, bool http11) : io_(io), http11_(http11) {}

  bool Connected() {
    try {
      if (gone_) return false;
      if (!io_.Socket().poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR))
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
      if (!io_.SendProbe(std::string_view(kProbe, sizeof kProbe - 1))) {
        gone_ = true;
        return false;
      }
      const auto end = Clock::now() + ResetWait();
      while (Clock::now() < end) {
        io_.Socket().poll(
            Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count()),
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
  int Fd() { return io_.Fd(); }
  // A few round trips as the connection measured them, within bounds.
  std::chrono::microseconds ResetWait() {
    const int64_t rtt = SocketRoundTrip(Fd()).count();
    return std::chrono::microseconds(std::clamp<int64_t>(4 * rtt + 200000, 200000, 1000000));
  }

  TConnectionIo& io_;
  bool http11_;
  bool probed_ = false;
  bool gone_ = false;
};

void ReadWholeBody(TRequestBody& body, std::string& content, size_t limit) {
  std::string piece(kIoChunk, '\0');
  while (const size_t n = body.Read(piece.data(), piece.size())) {
    if (content.size() + n > limit) throw ETooLarge();
    content.append(piece.data(), n);
  }
}

}  // namespace

TExchange::TExchange(TListener& listener, THandOver handOver)
    : listener_(listener), handOver_(std::move(handOver)), peer_(handOver_.Io->PeerAddress()) {
  route_ = handOver_.Route ? RouteIndex(*handOver_.Route) : TServerMetrics::kUnmatchedRoute;
  std::lock_guard lock(listener_.mutex);
  listener_.exchanges.insert(this);
  if (listener_.stopping) Abort();
}

TExchange::~TExchange() {
  {
    std::lock_guard lock(listener_.mutex);
    listener_.exchanges.erase(this);
  }
  // The connection closes before its address is counted out.
  handOver_.Io.reset();
  listener_.CloseConnection(peer_);
  listener_.closed.notify_all();
}

void TExchange::Run() {
  Logger log;
  try {
    Serve();
  } catch (const EClientClosed& e) {
    log.LogError(std::string("HTTP-Server-Exception: ") + e.what());
  } catch (const ERefused& e) {
    log.LogError(std::string("HTTP-Server-Exception: ") + e.what());
  } catch (const Poco::Exception& e) {
    log.LogError("HTTP-Server-Exception: " + e.displayText());
  } catch (const std::exception& e) {
    log.LogError(std::string("HTTP-Server-Exception: ") + e.what());
  } catch (...) {
    log.LogError("HTTP-Server-Exception: unknown exception");
  }
  // The answer, whichever way Serve ended, is counted once.
  if (status_ != 0) listener_.context.Metrics.CountRequest(route_, status_, Clock::now() - handOver_.HeadRead);
}

void TExchange::Serve() {
  TConnectionIo& io = *handOver_.Io;
  const TListenerLimits& limits = listener_.limits;
  const TRequestHead& head = handOver_.Head;
  TWebRequest request;
  request.Method = head.Method;
  request.PathInfo = head.PathInfo;
  request.Query = head.Query;
  request.Headers = head.Headers;
  request.RemoteAddress = peer_;

  TRequestBody body(io, limits, std::move(handOver_.Pending), head);
  if (head.HasBody() && !head.Http10 && EqualsNoCase(request.Header("Expect"), "100-continue"))
    TAnswerWriter(io, limits.WriteTimeout, limits.WriteMinRate).Write(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
  body.Start();
  if (handOver_.Streamed) {
    request.ReadContent = [&body, &limits](char* buffer, size_t capacity) {
      // The streaming action fails with these texts like with any other
      // failure of its input (runtime_error: nobody tells them apart).
      size_t n = 0;
      try {
        n = body.Read(buffer, capacity);
      } catch (const ERefused& e) {
        throw std::runtime_error("request body: " + e.AnswerText());
      } catch (const EClientClosed& e) {
        throw std::runtime_error(e.what());
      }
      if (body.Received() > limits.MaxStreamBodyBytes) throw std::runtime_error("request body too large");
      return n;
    };
  } else if (head.HasBody()) {
    try {
      ReadWholeBody(body, request.Content, limits.MaxBodyBytes);
    } catch (const ERefused& e) {
      listener_.Refuse(e.Refusal());
      SendRefusal(e);
      LingerAndDrop(io);
      return;
    }
  }

  const TRoute* route = handOver_.Route;
  if (route && route->ListenerAnswer) {
    // Answered without a module: a server whose modules are all busy
    // still tells its state.
    TWebResponse response;
    route->ListenerAnswer(listener_.context, response);
    Send(response, request.Method == "HEAD");
  } else if (!route && TStatusPage::Serves(request.Method, request.PathInfo)) {
    // The page the Watchdog polls waits for none of the modules.
    working_ = true;
    TWebResponse response;
    if (listener_.statusPage.WebModule1DefaultHandlerAction(request, response)) {
      // Every visit shows the state of now.
      response.CustomHeaders.emplace_back("Cache-Control", "no-store");
      Send(response, request.Method == "HEAD");
    } else {
      SendRefusal(EBusy());
    }
  } else {
    PeerCheck peer(io, !head.Http10);
    TModulePool::Lease lease = listener_.modules.Acquire(limits.ModuleWait);
    if (!lease) {
      listener_.Refuse(TRefusal::Busy);
      SendRefusal(EBusy());
    } else {
      working_ = true;
      request.ClientConnected = [&peer] { return peer.Connected(); };
      TWebModul& module = *lease.get();
      struct AfterSend {
        TWebModul& m;
        ~AfterSend() { m.ResponseSent(); }
      } afterSend{module};
      TWebResponse response;
      module.HandleAdmitted(request, route, response);
      Send(response, request.Method == "HEAD");
    }
  }
  if (!body.Complete()) LingerAndDrop(io);
}

void TExchange::SendRefusal(const ERefused& refusal) {
  status_ = refusal.Status();
  TAnswerWriter(*handOver_.Io, listener_.limits.WriteTimeout, listener_.limits.WriteMinRate)
      .Write(RefusalAnswer(refusal));
}

// `headOnly`: the answer to a HEAD, the head a GET would get (its
// Content-Length included) without the body; a streamed answer to a HEAD
// is not produced at all.
void TExchange::Send(TWebResponse& response, bool headOnly) {
  status_ = response.StatusCode;
  const bool http10 = handOver_.Head.Http10;
  TAnswerWriter writer(*handOver_.Io, listener_.limits.WriteTimeout, listener_.limits.WriteMinRate);
  if (!response.ContentStream) {
    // Small answers go out in one piece with their head.
    if (headOnly || response.Content.size() <= kIoChunk) {
      writer.Write(WholeAnswer(response, headOnly));
    } else {
      writer.Write(WholeAnswer(response, true));
      writer.Write(response.Content);
    }
    return;
  }
  std::string head = AnswerHead(response.StatusCode, response.ReasonPhrase,
                                response.ContentType.empty() ? kDefaultContentType : response.ContentType, false);
  for (const auto& [name, value] : response.CustomHeaders) head += name + ": " + value + "\r\n";
  if (headOnly) {
    writer.Write(head + "\r\n");
    return;
  }
  if (!http10) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  writer.Write(head);
  TStreamedBody buffer(writer, !http10);
  std::ostream out(&buffer);
  // A failed write ends the stream's producer with that error.
  out.exceptions(std::ios::badbit);
  response.ContentStream(out);
  out.flush();
  buffer.Finish();
}

}  // namespace tarvo::server
