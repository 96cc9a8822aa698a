/*
 * Carries out one GET for TPlatformClient, following redirects. Run parses each hop's address and
 * connects a socket itself. For https it wraps that socket in TLS, then sends the request and
 * either reads the body (kept or streamed) or resolves the Location into the next hop. A Budget
 * made once per call caps every connect and read time-out by what is left of Deadline. Cancel and
 * Run share currentFd_ and cancelled_ under mutex_, and Track registers each hop's socket so
 * Cancel can shut it down. Poco and std exceptions all become PlatformError, reported as a
 * cancellation once one was requested.
 */
#include "server/protocol/PlatformClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/URI.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <istream>

#include "common/PlatformNet.h"
#include "common/TextUtil.h"
#include "server/protocol/HttpStatus.h"

namespace tarvo::server {
namespace {

using Clock = std::chrono::steady_clock;

// OpenSSL through POCO, initialised once for the process.
void InitSsl() {
  // A function-local static initialiser runs once even with concurrent callers, so initializeSSL
  // is called at most once per process.
  static const bool done = [] {
    Poco::Net::initializeSSL();
    return true;
  }();
  (void)done;
}

// The TLS context of every https call: TLS 1.2 and nothing else, the peer
// verified against OpenSSL's default paths (SSL_CERT_FILE, SSL_CERT_DIR).
Poco::Net::Context::Ptr ClientContext() {
  // Built once on first use and shared by every instance and call. InitSsl runs first, before the
  // context is made.
  static const Poco::Net::Context::Ptr context = [] {
    InitSsl();
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.loadDefaultCAs = true;
    params.cipherList = "HIGH:!aNULL:!eNULL:!MD5:!RC4";
    Poco::Net::Context::Ptr c = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, params);
    SSL_CTX_set_min_proto_version(c->sslContext(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c->sslContext(), TLS1_2_VERSION);
    return c;
  }();
  return context;
}

// The address of `host`, resolved within `timeout` (the system resolver
// alone may wait much longer when no name server answers). IPv4 first, as
// the listener of the Bridge server binds IPv4.
Poco::Net::SocketAddress Resolve(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  try {
    // The resolver's runtime_error is rethrown as PlatformError, which Run's first catch passes on
    // unchanged instead of wrapping it again.
    return Poco::Net::SocketAddress(Poco::Net::IPAddress(ResolveHostAddress(host, timeout)), port);
  } catch (const std::runtime_error& e) {
    throw PlatformError(e.what());
  }
}

bool IsRedirect(int status) {
  // Only these statuses count as redirects. A 300 or 304 answer is returned like any other status.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Poco::Timespan ToTimespan(std::chrono::milliseconds ms) {
  // Poco::Timespan counts microseconds, so 250 ms becomes 250000. A zero or negative duration
  // becomes 1000 (1 ms), so the result is never a zero time-out.
  return Poco::Timespan(std::max<int64_t>(ms.count(), 1) * 1000);
}

// Tracks the end of the whole call. A Deadline of zero or less leaves it unbounded, and Cap then
// returns every step as given.
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds deadline)
      : bounded_(deadline.count() > 0), end_(Clock::now() + deadline), total_(deadline) {}
  // `step` cut to what is left of the whole call; raises once it is spent.
  std::chrono::milliseconds Cap(std::chrono::milliseconds step) const {
    if (!bounded_) return step;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    if (left.count() <= 0) throw PlatformError("Timeout: no answer within " + std::to_string(total_.count()) + " ms");
    // Example: with 400 ms of the deadline left, Cap(5000 ms ConnectTimeout) returns 400 ms. Once
    // nothing is left, Cap raises instead.
    return std::min(step, left);
  }

 private:
  bool bounded_;
  Clock::time_point end_;
  std::chrono::milliseconds total_;
};

}  // namespace

TPlatformClient::TPlatformClient(PlatformClientOptions options) : options_(std::move(options)) {}

TPlatformClient::~TPlatformClient() = default;

// cancelled_ is never reset, so after one Cancel every later Get or Download of this instance
// raises at once.
void TPlatformClient::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Only the descriptor is touched: a blocked read or handshake on the
  // requesting thread returns at once, and that thread closes the socket.
  if (currentFd_ >= 0) ::shutdown(currentFd_, SHUT_RDWR);
}

void TPlatformClient::Track(int fd) {
  std::lock_guard lock(mutex_);
  // A cancel that arrives between connect and Track finds no descriptor to shut down, so this
  // check stops the request instead. Untracking with -1 always passes.
  if (cancelled_ && fd >= 0) throw PlatformError("Request cancelled");
  currentFd_ = fd;
}

PlatformResponse TPlatformClient::Get(const std::string& url) { return Run(url, nullptr, nullptr); }

PlatformResponse TPlatformClient::Download(const std::string& url, const Sink& sink, const Progress& progress) {
  // An empty Progress function is passed as null, so Run needs only a pointer check before calling
  // it.
  return Run(url, &sink, progress ? &progress : nullptr);
}

PlatformResponse TPlatformClient::Run(const std::string& startUrl, const Sink* sink, const Progress* progress) {
  {
    // Checked before anything is resolved or connected, so a cancelled client makes no network
    // call at all.
    std::lock_guard lock(mutex_);
    if (cancelled_) throw PlatformError("Request cancelled");
  }
  // Clears the tracked descriptor on every way out of Run, including a throw between hops.
  struct Untrack {
    TPlatformClient& c;
    ~Untrack() {
      std::lock_guard lock(c.mutex_);
      c.currentFd_ = -1;
    }
  } untrack{*this};

  // One Budget for all hops: the deadline keeps running across redirects.
  const Budget budget(options_.Deadline);
  std::string url = startUrl;
  // hop counts the redirects followed so far. The loop ends only by returning a final answer or by
  // raising.
  for (int hop = 0;; ++hop) {
    Poco::URI uri;
    try {
      uri = Poco::URI(url);
    } catch (const Poco::Exception& e) {
      throw PlatformError("Invalid address \"" + url + "\": " + e.displayText());
    }
    // The scheme is compared in lower case, so an upper-case scheme is accepted too.
    const std::string scheme = AsciiLower(uri.getScheme());
    if (scheme != "http" && scheme != "https") throw PlatformError("Unsupported address \"" + url + "\"");
    if (uri.getHost().empty()) throw PlatformError("Invalid address \"" + url + "\"");
    const bool tls = scheme == "https";
    // The hop index picks the message: hop 0 is the address given, later hops came from a Location
    // header.
    if (options_.HttpsOnly && !tls)
      throw PlatformError(hop == 0 ? "Refused: \"" + url + "\" is not an https address"
                                   : "Refused: redirect from https to \"" + url + "\"");

    PlatformResponse result;
    result.FinalUrl = url;
    std::string location;
    try {
      // Connected here rather than by the session, so that Cancel knows the
      // socket before the first byte is exchanged.
      Poco::Net::StreamSocket plain;
      // Cap is applied separately to the resolve and to the connect. Together they may take up to
      // twice ConnectTimeout, but never past the deadline.
      plain.connect(Resolve(uri.getHost(), uri.getPort(), budget.Cap(options_.ConnectTimeout)),
                    ToTimespan(budget.Cap(options_.ConnectTimeout)));
      plain.setNoDelay(true);
      plain.setReceiveTimeout(ToTimespan(budget.Cap(options_.ReadTimeout)));
      plain.setSendTimeout(ToTimespan(budget.Cap(options_.ReadTimeout)));
      Track(plain.impl()->sockfd());
      // Untracked before the socket closes (it is declared earlier), so that
      // Cancel never shuts down a descriptor number that was reused.
      struct UntrackFirst {
        TPlatformClient& c;
        ~UntrackFirst() { c.Track(-1); }
      } untrackFirst{*this};

      // Over TLS the plain session runs on the secure socket.
      std::unique_ptr<Poco::Net::HTTPClientSession> session;
      if (tls) {
        Poco::Net::SecureStreamSocket secure =
            Poco::Net::SecureStreamSocket::attach(plain, uri.getHost(), ClientContext());
        // The chain was verified in the handshake; the name is checked here,
        // before a byte of the request leaves.
        if (!secure.havePeerCertificate() ||
            !Poco::Net::X509Certificate::verify(secure.peerCertificate(), uri.getHost()))
          throw PlatformError("The server's certificate does not name " + uri.getHost());
        session = std::make_unique<Poco::Net::HTTPClientSession>(secure);
      } else {
        session = std::make_unique<Poco::Net::HTTPClientSession>(plain);
      }
      // getPathEtc includes the query. An address with no path asks for "/".
      std::string target = uri.getPathEtc();
      if (target.empty()) target = "/";
      Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
      request.setHost(uri.getHost(), uri.getPort());
      // Keep-alive is off because each hop uses a fresh socket that is closed when this block
      // ends.
      request.setKeepAlive(false);
      // The option headers are set after Host, so a header named Host in Options replaces it.
      for (const auto& [name, value] : options_.Headers) request.set(name, value);
      // Set again just before sending, because connecting and the TLS handshake have used part of
      // the budget.
      session->socket().setReceiveTimeout(ToTimespan(budget.Cap(options_.ReadTimeout)));
      session->sendRequest(request);

      Poco::Net::HTTPResponse response;
      std::istream& in = session->receiveResponse(response);
      // With badbit raising, a failing read becomes an exception caught below rather than a short
      // body. End of stream ends the loop through a zero gcount.
      in.exceptions(std::ios::badbit);
      result.Status = StatusCodeOf(response);
      result.Reason = response.getReason();
      result.ContentLength = response.hasContentLength() ? response.getContentLength64() : -1;
      // A redirect without a Location, or any redirect when FollowRedirects is off, is read and
      // returned like any other answer.
      if (options_.FollowRedirects && IsRedirect(result.Status) && response.has("Location")) {
        location = response.get("Location");
      } else {
        // Only a 200 answer goes to the sink. Any other status of a Download is kept in Body under
        // the same limit as Get.
        const bool streaming = sink && result.Status == 200;
        // An announced length beyond the limit fails before any body byte is read. An unannounced
        // length is checked piece by piece below.
        if (!streaming && result.ContentLength > static_cast<int64_t>(options_.MaxBodyBytes))
          throw PlatformError("Answer too large: " + std::to_string(result.ContentLength) + " bytes (at most " +
                              std::to_string(options_.MaxBodyBytes) + ")");
        char buf[16384];
        uint64_t received = 0;
        // The call with 0 comes before the first read, so a caller can refuse the download on the
        // announced size alone.
        if (streaming && progress && !(*progress)(0, result.ContentLength)) throw PlatformError("Download cancelled");
        for (;;) {
          // Each read gets the full ReadTimeout unless the deadline leaves less. A slow but steady
          // body can therefore take longer than ReadTimeout in total.
          session->socket().setReceiveTimeout(ToTimespan(budget.Cap(options_.ReadTimeout)));
          in.read(buf, sizeof buf);
          const auto n = static_cast<std::size_t>(in.gcount());
          if (n == 0) break;
          received += n;
          if (streaming) {
            (*sink)(buf, n);
            if (progress && !(*progress)(received, result.ContentLength)) throw PlatformError("Download cancelled");
          } else {
            // Example: with MaxBodyBytes 1048576, 1040000 bytes kept and a 16384-byte piece, the
            // check fails because 1056384 exceeds the limit.
            if (result.Body.size() + n > options_.MaxBodyBytes)
              throw PlatformError("Answer too large: more than " + std::to_string(options_.MaxBodyBytes) + " bytes");
            result.Body.append(buf, n);
          }
        }
        // A body shorter than announced means the connection closed early. The check applies to
        // streamed and kept bodies alike.
        if (result.ContentLength >= 0 && received != static_cast<uint64_t>(result.ContentLength))
          throw PlatformError("Connection closed after " + std::to_string(received) + " of " +
                              std::to_string(result.ContentLength) + " bytes");
        return result;
      }
    } catch (const PlatformError&) {
      // PlatformError raised inside the hop passes unchanged, so cancellation, size and
      // certificate errors keep their messages.
      throw;
    } catch (const Poco::TimeoutException& e) {
      // TimeoutException derives from Poco::Exception, so it must be caught first to get its own
      // message.
      throw PlatformError("Timeout: " + e.displayText());
    } catch (const Poco::Exception& e) {
      {
        // After Cancel, the failure of the shut-down socket is reported as a cancellation rather
        // than as the socket error.
        std::lock_guard lock(mutex_);
        if (cancelled_) throw PlatformError("Request cancelled");
      }
      throw PlatformError(e.displayText());
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) throw PlatformError("Request cancelled");
      }
      throw PlatformError(e.what());
    }
    // Reached only after a redirect. With MaxRedirects 5, hops 0 to 4 may redirect, and a redirect
    // at hop 5 raises.
    if (hop >= options_.MaxRedirects)
      throw PlatformError("Too many redirects (more than " + std::to_string(options_.MaxRedirects) + ")");
    try {
      // Resolving against the current address lets a relative Location keep this hop's scheme,
      // host and port.
      Poco::URI next(uri);
      next.resolve(location);
      url = next.toString();
    } catch (const Poco::Exception& e) {
      throw PlatformError("Invalid redirect \"" + location + "\": " + e.displayText());
    }
  }
}

}  // namespace tarvo::server
