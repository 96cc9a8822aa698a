// The status page (GET "/"): version, download links, the addresses under
// which the server is reached locally and from outside, whether the
// database answers and whether the web platform is reachable. The page is
// served beside the web modules by TStatusPage (its action
// WebModule1DefaultHandlerAction); this unit holds it and its parts, which
// tests drive one by one.
//
// Who gets the page: while the page is not public (TestseitePublic, false
// at every start) only a request whose Host header names "localhost" or
// "127.0.0.1" (any port) *and* that came from a loopback address; anyone
// else gets 404 with an empty body. The Host header alone is not trusted:
// any client can send one.
//
// Time: the page is also the Watchdog's health check, so it never waits
// behind the work it checks and never waits without bound:
// - it takes none of the 32 request modules (the listener hands GET and
//   HEAD "/" to TStatusPage), so 32 long requests do not delay it;
// - the public-address look-up and the reverse ping run at the same time,
//   each bounded by StatusPageOptions().OutboundDeadline;
// - the database check (attach, statement, detach) runs on a thread of its
//   own and is bounded as a whole by DatabaseDeadline: the attach waits at
//   most that long for the server's answer, a statement still running at
//   the deadline is cancelled on the server, and a check that has still
//   not come back is reported as failed ("Timeout: ...") while it ends on
//   its own. One check runs at a time; pages asking meanwhile share it, so
//   a database that never answers costs one waiting thread, not one per
//   page.
// So a page is answered within PageBound() plus a quarter second.
//
// Texts the page did not write itself (addresses, database path and value,
// every error message) are HTML-escaped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/DXLogger.h"
#include "server/web/TlsContext.h"
#include "server/web/WebRequest.h"

namespace tarvo::db {
class TIBRDATABASE;
}

namespace tarvo::server {

class TPlatformClient;

struct StatusPageOptions {
  // A service that answers a plain GET of this address with the caller's
  // public IP address as text. The environment variable TARVO_IP_ECHO_URL
  // replaces it at start (for networks that block the default).
  std::string IpEchoUrl = "http://api.ipify.org/";
  // The default service's web site, linked on the page while IpEchoUrl is
  // the default; for another service the page links the address it asked
  // (IpEchoSiteOf).
  std::string IpEchoSite = "https://www.ipify.org";
  // Bound of each outbound request of the page (connect, TLS, redirects,
  // answer). Well inside the Watchdog's check time-out (tarvodienst: 10 s),
  // long enough for a platform across the internet.
  std::chrono::milliseconds OutboundDeadline{3000};
  // Bound of the whole database check: attach, statement and its answer.
  // The attach's own time-out is counted in whole seconds (at least one).
  std::chrono::milliseconds DatabaseDeadline{3000};
  // The longest of the two: what a page costs at most.
  std::chrono::milliseconds PageBound() const { return std::max(OutboundDeadline, DatabaseDeadline); }
};

// The options the action uses; set them before the listener starts (tests
// and benchmarks do), read without a lock afterwards.
StatusPageOptions& StatusOptions();

// The run-time switch "Testseite öffentlich" of the main window: when on,
// everyone gets the page. Never stored; false at program start (and after
// every reload of the configuration).
void SetTestseitePublic(bool on);
bool TestseitePublic();

// "<", ">", "&", '"' and "'" as character references.
std::string HtmlEscape(std::string_view text);

// Whether `remoteAddress` (text of an IPv4 or IPv6 address) is a loopback
// address: 127.0.0.0/8, ::1, or 127.x mapped into IPv6.
bool IsLoopbackAddress(std::string_view remoteAddress);
// The access rule above.
bool StatusPageAllowed(std::string_view hostHeader, std::string_view remoteAddress, bool pagePublic);

// "localhost", "127.0.0.1", then the machine's IPv4 interface addresses
// other than loopback in the order the system lists them.
std::vector<std::string> LocalAddresses();

// The web address the page names for the IP-echo service: the default
// service's site, or scheme, host and port of the address actually asked.
std::string IpEchoSiteOf(const StatusPageOptions& options);

// Everything the page shows; the texts unescaped.
struct StatusPageContent {
  std::string Version;      // "major.minor"
  std::string PlatformUrl;  // the active platform address
  std::string Port;
  bool DevMode = false;
  bool Public = false;
  std::vector<std::string> LocalAddresses;
  // DATENBANKPFAD + " : DATAVERS " + value, or the error message.
  std::string DatabaseText;
  bool DatabaseFailed = false;
  // DATENBANKPFAD; shown in a paragraph of its own under a failed check
  // (the error text alone does not always name it).
  std::string DatabasePath;
  // The public IP text when it was found.
  std::optional<std::string> PublicIp;
  std::string IpEchoSite;
  std::string PingResult;  // "OK" or the failure's text
  // The listener's certificate while it speaks HTTPS; empty: plain HTTP.
  // The page's addresses then start with "https://".
  struct Certificate {
    std::string Subject;
    std::string NotAfter;  // "YYYY-MM-DD hh:mm:ss UTC"
    bool ExpiresSoon = false;
  };
  std::optional<Certificate> Https;
};

// The page from its fragments, joined without separators.
std::string BuildStatusPage(const StatusPageContent& content);

// The reachability check of the web platform: GET `platformUrl` +
// "/services/main/platform/tarvoserver/ping-reverse/" through `client`.
// "OK" for status 200; "Fehlercode " + status + " [" + body + "]" for
// another status; the failure's text otherwise. Never throws.
std::string ReversePing(TPlatformClient& client, const std::string& platformUrl);

// The public IP address text (trimmed answer of the IP-echo service);
// raises PlatformError on any failure or a status other than 200.
std::string FetchPublicIp(TPlatformClient& client, const std::string& echoUrl);

// The database check of the page: "SELECT DATAVERS FROM FIRMENSTAMM ROWS 1"
// on an attachment of its own, on a thread this object owns. Run returns
// within `bound` plus a quarter second whatever the database does (see the
// top of this file). Threads: Run from any thread; Stop (and the
// destructor) cancels a running check and joins its thread, which returns
// once the client library does (the attach is bounded by its time-out).
class TStatusDatabaseCheck {
 public:
  struct Result {
    std::string Text;  // DATENBANKPFAD + " : DATAVERS " + value, or the error
    bool Failed = false;
  };

  TStatusDatabaseCheck() = default;
  ~TStatusDatabaseCheck();
  TStatusDatabaseCheck(const TStatusDatabaseCheck&) = delete;
  TStatusDatabaseCheck& operator=(const TStatusDatabaseCheck&) = delete;

  // Checks `connection` (DATENBANKPFAD), or waits for the check that is
  // running already.
  Result Run(const std::string& connection, std::chrono::milliseconds bound);
  void Stop();

  // Checks started since construction (for tests: pages that share a
  // check do not start one each).
  uint64_t Started() const;

 private:
  void Work(std::string connection, std::chrono::milliseconds bound, uint64_t generation);

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::thread thread_;
  bool running_ = false;
  uint64_t started_ = 0;  // generation of the check started last
  uint64_t done_ = 0;     // generation of the check finished last
  Result result_;         // of generation done_
  // The running check's connection while it is attached: cancelled from
  // the waiting page's thread under mutex_.
  db::TIBRDATABASE* active_ = nullptr;
};

// The page beside the web modules: the listener hands every GET and HEAD
// "/" here instead of to a TWebModul. At most kMaxPageBuilds pages are
// built at once; a request that finds them all busy waits up to PageBound()
// for a place. Owned by the listener for its lifetime; any thread may call
// WebModule1DefaultHandlerAction.
class TStatusPage : public TLevelLogger {
 public:
  static constexpr int kMaxPageBuilds = 4;

  // Whether the request is the page's: GET or HEAD of "/".
  static bool Serves(std::string_view method, std::string_view path);

  // Writes the page (or the 404 of a refused request) into `response`;
  // false when no build place came free in time (the caller answers 503).
  // A HEAD gets the same answer; the listener leaves the body out.
  bool WebModule1DefaultHandlerAction(const TWebRequest& request, TWebResponse& response);
  // Cancels a running database check and joins its thread.
  void Stop() { database_.Stop(); }
  // Where the page reads the listener's certificate; set before the
  // listener starts. Null: the page shows none.
  void SetTls(const TTlsHolder* tls) { tls_ = tls; }

  const TStatusDatabaseCheck& DatabaseCheck() const { return database_; }

 private:
  bool EnterBuild(std::chrono::milliseconds wait);
  void LeaveBuild();

  std::mutex mutex_;
  std::condition_variable free_;
  int building_ = 0;
  TStatusDatabaseCheck database_;
  const TTlsHolder* tls_ = nullptr;
};

}  // namespace tarvo::server
