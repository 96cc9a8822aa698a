// The one client for every outbound call of the Bridge server: the reverse
// ping, the database events, the update check and the setup download (all
// to the web platform), the public-address look-up of the status page and
// the Watchdog's check of the local server.
//
// One request is an HTTP GET without body and without credentials:
// - http and https addresses; https speaks TLS 1.2 only and verifies the
//   certificate chain against OpenSSL's default trust store (so
//   SSL_CERT_FILE / SSL_CERT_DIR select it) and the host name against the
//   certificate;
// - redirects (301, 302, 303, 307, 308 with a Location) are followed up to
//   MaxRedirects hops, relative locations resolved against the current
//   address; one hop more is an error;
// - every step is bounded: the connect by ConnectTimeout, every read by
//   ReadTimeout, the whole call (all hops) by Deadline; the body by
//   MaxBodyBytes (an answer beyond it is an error, not a truncated body).
// No proxy is used, whatever the environment says.
//
// Errors: every failure of the request (address, connection, TLS, time-out,
// redirect loop, oversized answer, cancellation) raises PlatformError with
// an English message text; an HTTP status is returned, not thrown.
//
// Threads: one request at a time per instance. Cancel() may be called from
// any other thread at any time: it aborts the request in progress (its
// socket is shut down, so a blocked read returns at once) and every later
// one, which raise PlatformError("Request cancelled").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::server {

class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PlatformClientOptions {
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds ReadTimeout{10000};
  // The whole call, every hop included; zero: only the per-step bounds.
  std::chrono::milliseconds Deadline{0};
  int MaxRedirects = 5;
  bool FollowRedirects = true;
  // Every hop must be an https address: a plain http address, given or
  // redirected to, raises PlatformError before anything is sent to it.
  bool HttpsOnly = false;
  // The largest body Get keeps; larger answers fail.
  std::size_t MaxBodyBytes = 1 << 20;
  // Extra request headers (the Watchdog sends an Accept header).
  std::vector<std::pair<std::string, std::string>> Headers;
};

struct PlatformResponse {
  int Status = 0;
  std::string Reason;
  std::string Body;            // Get: the whole body; Download: empty
  std::string FinalUrl;        // the address that answered, after redirects
  int64_t ContentLength = -1;  // as announced, -1 when not
};

class TPlatformClient {
 public:
  explicit TPlatformClient(PlatformClientOptions options = {});
  ~TPlatformClient();
  TPlatformClient(const TPlatformClient&) = delete;
  TPlatformClient& operator=(const TPlatformClient&) = delete;

  // GET `url`; the body of the final answer in Body (any status).
  PlatformResponse Get(const std::string& url);

  // Receives the body in pieces; never called with an empty piece.
  using Sink = std::function<void(const char* data, std::size_t size)>;
  // Told the bytes received so far and the announced length (-1 when not
  // announced): once with 0 when the 200 answer's head has arrived, then
  // after every piece; answering false cancels the download.
  using Progress = std::function<bool(uint64_t received, int64_t total)>;
  // GET `url` and stream the body of a 200 answer into `sink`, without a
  // size limit (MaxBodyBytes does not apply; the read time-outs and the
  // deadline do). Another status is returned with its body kept in Body up
  // to MaxBodyBytes and nothing given to the sink. A cancel by `progress`
  // raises PlatformError("Download cancelled").
  PlatformResponse Download(const std::string& url, const Sink& sink, const Progress& progress = {});

  // Aborts the request in progress and every later one. Thread-safe.
  void Cancel();

  const PlatformClientOptions& Options() const { return options_; }

 private:
  PlatformResponse Run(const std::string& url, const Sink* sink, const Progress* progress);
  // Makes `fd` the socket Cancel shuts down (-1: none); raises when a
  // cancel came first.
  void Track(int fd);

  PlatformClientOptions options_;
  std::mutex mutex_;
  int currentFd_ = -1;      // guarded by mutex_
  bool cancelled_ = false;  // guarded by mutex_
};

}  // namespace tarvo::server
