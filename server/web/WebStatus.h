// The status page (GET "/"): version, download links, the addresses under
// which the server is reached locally and from outside, whether the
// database answers and whether the web platform is reachable. The action
// itself is TStatusAction::WebModule1DefaultHandlerAction; this unit
// holds it and its parts, which tests drive one by one.
//
// Who gets the page: while the page is not public (TestseitePublic, false
// at every start) only a request whose Host header names "localhost" or
// "127.0.0.1" (any port) *and* that came from a loopback address; anyone
// else gets 404 with an empty body. The Host header alone is not trusted:
// any client can send one.
//
// Time: the page is also the Watchdog's health check, so it must not wait
// for the network. The public-address look-up and the reverse ping run at
// the same time, each bounded by StatusPageOptions().OutboundDeadline, while
// the request thread checks the database; a request that has not finished
// by then is cancelled and reported as failed.
//
// Texts the page did not write itself (addresses, database path and value,
// every error message) are HTML-escaped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/ActionFamily.h"

namespace tarvo::server {

class TPlatformClient;

// The action family of the status page.
class TStatusAction : public TActionFamily {
 public:
  using TActionFamily::TActionFamily;

  // GET "/".
  void WebModule1DefaultHandlerAction(const TWebRequest& request, TWebResponse& response);
};

struct StatusPageOptions {
  // A service that answers a plain GET of this address with the caller's
  // public IP address as text. The environment variable TARVO_IP_ECHO_URL
  // replaces it at start (for networks that block the default).
  std::string IpEchoUrl = "http://api.ipify.org/";
  // The service's web site, linked on the page.
  std::string IpEchoSite = "https://www.ipify.org";
  // Bound of each outbound request of the page (connect, TLS, redirects,
  // answer). Well inside the Watchdog's check time-out (tarvodienst: 10 s),
  // long enough for a platform across the internet.
  std::chrono::milliseconds OutboundDeadline{3000};
  // Bound of opening the database connection for the check, in seconds.
  int DatabaseConnectTimeout = 5;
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
  // The public IP text when it was found.
  std::optional<std::string> PublicIp;
  std::string IpEchoSite;
  std::string PingResult;  // "OK" or the failure's text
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

}  // namespace tarvo::server
