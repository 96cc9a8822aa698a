/*
 * Builds and serves the status page for GET or HEAD "/". The handler checks access first, then
 * takes one of kMaxPageBuilds build places. It gathers configuration values and starts the
 * public-address look-up and the reverse ping on Outbound threads, then waits for the shared
 * database check before rendering everything with BuildStatusPage. TStatusDatabaseCheck runs one
 * check thread at a time under its mutex, and the generation counters started_ and done_ let pages
 * that arrive during a check wait for that same result. Each Outbound joins its thread in its
 * destructor, so a page returns only after its requests have ended or been cancelled.
 */
#include "server/web/WebStatus.h"

#include <cstdlib>
#include <future>
#include <thread>

#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/PlatformNet.h"
#include "common/TextUtil.h"
#include "server/protocol/PlatformClient.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

// Appended directly to the platform URL by ReversePing, with no separator added between them.
constexpr const char* kPingPath = "/services/main/platform/tarvoserver/ping-reverse/";
// What the page keeps of an answer: an IP address is short, a ping answer
// only shows up in an error line.
constexpr std::size_t kIpEchoMaxBytes = 256;
// Becomes MaxBodyBytes of the ping's client, 65536 bytes; the IP look-up gets 256.
constexpr std::size_t kPingMaxBytes = 64 * 1024;

// Starts from the defaults of StatusPageOptions. A set, non-empty TARVO_IP_ECHO_URL replaces only
// IpEchoUrl, so IpEchoSiteOf then sees a non-default URL and links that address instead of
// IpEchoSite. An empty variable counts as unset.
StatusPageOptions MakeOptions() {
  StatusPageOptions o;
  if (const char* url = std::getenv("TARVO_IP_ECHO_URL"); url && *url) o.IpEchoUrl = url;
  return o;
}

PlatformClientOptions OutboundOptions(std::size_t maxBody) {
  PlatformClientOptions o;
  // Connect, read and the whole request all share OutboundDeadline; the two callers differ only in
  // the body limit.
  const auto deadline = StatusOptions().OutboundDeadline;
  o.ConnectTimeout = deadline;
  o.ReadTimeout = deadline;
  o.Deadline = deadline;
  o.MaxBodyBytes = maxBody;
  return o;
}

// Runs `work` on a thread of its own, owned by this object: the destructor
// joins it. Wait() gives the result once it is there or the deadline has
// passed; past the deadline the client is cancelled so the thread ends
// promptly.
class Outbound {
 public:
  // client_ is built in the initializer list before the lambda captures this, so the work thread
  // always sees a constructed client. The future is taken from the task before the task moves into
  // the thread.
  Outbound(std::size_t maxBody, std::function<std::string(TPlatformClient&)> work) : client_(OutboundOptions(maxBody)) {
    auto task = std::packaged_task<std::string()>([this, work = std::move(work)] { return work(client_); });
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  // Cancel first so a request still running on the thread returns, then join. Destroying a
  // joinable std::thread would call std::terminate.
  ~Outbound() {
    client_.Cancel();
    thread_.join();
  }
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // The result, or raises what the work raised; PlatformError on time-out.
  std::string Wait(std::chrono::steady_clock::time_point deadline) {
    // On time-out the client is cancelled and the future is waited on again, relying on Cancel to
    // end the work, so the work has finished before the exception leaves.
    if (result_.wait_until(deadline) != std::future_status::ready) {
      client_.Cancel();
      result_.wait();
      throw PlatformError("Timeout: no answer within " + std::to_string(StatusOptions().OutboundDeadline.count()) +
                          " ms");
    }
    // get() rethrows what the work raised, e.g. FetchPublicIp's PlatformError for a non-200
    // answer.
    return result_.get();
  }

 private:
  TPlatformClient client_;
  std::future<std::string> result_;
  std::thread thread_;
};

}  // namespace

StatusPageOptions& StatusOptions() {
  // Built on the first call only, so the environment variable is read once; later changes to it
  // have no effect.
  static StatusPageOptions options = MakeOptions();
  return options;
}

void SetTestseitePublic(bool on) { Konfiguration().TestseitePublic = on; }
bool TestseitePublic() { return Konfiguration().TestseitePublic.get(); }

// MarkupEntity supplies the references for the characters it knows, and the single quote becomes
// "&#39;" here. Other bytes pass unchanged, so multi-byte UTF-8 text stays intact, as the test
// checks.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (const char* entity = MarkupEntity(c))
      out += entity;
    else if (c == '\'')
      out += "&#39;";
    else
      out += c;
  }
  return out;
}

bool IsLoopbackAddress(std::string_view remoteAddress) { return IsLoopbackIp(remoteAddress); }

bool StatusPageAllowed(std::string_view hostHeader, std::string_view remoteAddress, bool pagePublic) {
  if (pagePublic) return true;
  // Cuts at the first ':' so any port, even a non-numeric one, is ignored: "localhost:abc" gives
  // "localhost". "[::1]:50600" cuts to "[" and is refused, and the comparison is case-sensitive,
  // so "LOCALHOST" is refused too.
  const std::string_view host = hostHeader.substr(0, hostHeader.find(':'));
  if (host != "localhost" && host != "127.0.0.1") return false;
  return IsLoopbackAddress(remoteAddress);
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out = {"localhost", "127.0.0.1"};
  for (auto& a : InterfaceIPv4Addresses()) out.push_back(std::move(a));
  return out;
}

std::string IpEchoSiteOf(const StatusPageOptions& options) {
  if (options.IpEchoUrl == StatusPageOptions{}.IpEchoUrl && !options.IpEchoSite.empty()) return options.IpEchoSite;
  const std::string& url = options.IpEchoUrl;
  const std::size_t scheme = url.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", hostStart);
  return url.substr(0, end);
}

// Appends the sections in fixed order: title, Download, local URLs, public URL, Datenbank,
// Webplattform, then HTTPS when a certificate is present. No literal here contains a newline.
std::string BuildStatusPage(const StatusPageContent& c) {
  const std::string p = HtmlEscape(c.PlatformUrl);
  const std::string port = HtmlEscape(c.Port);
  const char* const devNote = "<p><span class=\"warning\">Entwicklermodus aktiviert</span></p>";
  std::string page;
  page.reserve(4096);
  page +=
      "<html><head><title>TARVOserver</title><style>body {font-family:monospace; background-color:#eee;} "
      ".muted {color: gray} .error {color:red;} .warning {color:#cc6600;} .success {color:#009933}</style>"
      "</head><body><h1>TARVOserver v" +
      HtmlEscape(c.Version) + "</h1>";
  page += "<h2>Download</h2>";
  if (c.DevMode) page += devNote;
  page += "<p><a href=\"" + p + "/platform/download/tarvoserver-setup.exe\">tarvoserver-setup.exe</a></p>";
  page += "<p><a href=\"" + p + "/platform/download/tarvoserver-setup.zip\">tarvoserver-setup.zip</a></p>";
  const std::string scheme = c.Https ? "https://" : "http://";
  page += "<h2>Lokale URL</h2>";
  for (const auto& a : c.LocalAddresses) {
    const std::string u = scheme + HtmlEscape(a) + ":" + port;
    page += "<p><a href=\"" + u + "\">" + u + "</a></p>";
  }
  page +=
      "<h2>\xC3\x96"
      "ffentliche URL</h2>";
  // Without a public IP only the heading above remains, which is what a failed look-up in the
  // handler produces.
  if (c.PublicIp) {
    const std::string address = HtmlEscape(*c.PublicIp) + ":" + port;
    const std::string url = scheme + address;
    const std::string site = HtmlEscape(c.IpEchoSite);
    page += "<p><a href=\"" + url + "\">" + url + "</a></p>";
    page += "<p>Automatisch ermittelt per: <a href=\"" + site + "\">" + site + "</a></p>";
    page +=
        "<p>Die reale \xC3\xB6"
        "ffentliche IP kann abweichen, wenn beispielsweise ein Reverse-Proxy "
        "vorgeschaltet ist.</p>";
    page += std::string(
                "<h2>Testseite \xC3\xB6"
                "ffentlich (") +
            (c.Public ? "<span class=\"warning\">ja</span>" : "<span class=\"success\">nein</span>") +
            ")</h2><p><a href=\"" + url + "\">" + url + "</a></p>";
    page +=
        "<p>Geben Sie die URL im Browser eines anderen Rechners ein, um die Erreichbarkeit des TARVOservers "
        "zu pr\xC3\xBC"
        "fen.</p>";
    if (c.Public)
      page +=
          "<p><span class=\"warning\">Beschr\xC3\xA4nken Sie die Sichtbarkeit der Testseite "
          "schnellstm\xC3\xB6glich wieder auf den lokalen PC, da andernfalls Systeminformationen "
          "\xC3\xB6"
          "ffentlich sichtbar sind.</span></p>";
    else
      page +=
          "<p>Die Testseite muss dazu \xC3\xB6"
          "ffentlich geschaltet werden: Haken bei <strong>Testseite "
          "\xC3\xB6"
          "ffentlich</strong> setzen.</p>";
  }
  // The text is escaped in both cases; a failed check only wraps it in the error span.
  const std::string dbText =
      c.DatabaseFailed ? "<span class=\"error\">" + HtmlEscape(c.DatabaseText) + "</span>" : HtmlEscape(c.DatabaseText);
  page += std::string("<h2>Datenbank") +
          (c.DatabaseFailed ? " (<span class=\"error\">X</span>)" : " (<span class=\"success\">ok</span>)") +
          "</h2><p>" + dbText + "</p>";
  // Added after the fixed fragment, before "Webplattform": the path stays in
  // sight beside a failed check. The style class muted was unused so far.
  if (c.DatabaseFailed) page += "<p class=\"muted\">Datenbankpfad: " + HtmlEscape(c.DatabasePath) + "</p>";
  // Only the exact text "OK" counts as success; anything else gives the X mark and an escaped
  // error line.
  const bool pingOk = c.PingResult == "OK";
  // DevMode turns a successful check's mark into a warning; a failure is an error in either mode.
  page += std::string("<h2>Webplattform") +
          (!pingOk     ? " (<span class=\"error\">X</span>)"
           : c.DevMode ? " (<span class=\"warning\">ok</span>)"
                       : " (<span class=\"success\">ok</span>)") +
          "</h2>";
  if (c.DevMode) page += devNote;
  page += "<p><a href=\"" + p + "\">" + p + "</a></p>";
  if (!pingOk) page += "<p><span class=\"error\">[ERROR] " + HtmlEscape(c.PingResult) + "</span></p>";
  if (c.Https) {
    page += std::string("<h2>HTTPS") +
            (c.Https->ExpiresSoon ? " (<span class=\"warning\">ok</span>)" : " (<span class=\"success\">ok</span>)") +
            "</h2><p>Zertifikat: " + HtmlEscape(c.Https->Subject) +
            "</p><p>G\xC3\xBCltig bis: " + HtmlEscape(c.Https->NotAfter) + "</p>";
    if (c.Https->ExpiresSoon)
      page +=
          "<p><span class=\"warning\">Das Zertifikat l\xC3\xA4uft in weniger als 14 Tagen ab. Erneuern Sie es; "
          "SIGHUP oder \"Starten\" liest es neu ein.</span></p>";
  }
  page += "</body></html>";
  return page;
}

// Every outcome comes back as text: an exception's what(), or for a non-200 answer the status and
// body, e.g. "Fehlercode 500 [body]". The body is inserted unescaped here and escaped later by
// BuildStatusPage.
std::string ReversePing(TPlatformClient& client, const std::string& platformUrl) {
  try {
    const PlatformResponse r = client.Get(platformUrl + kPingPath);
    if (r.Status != 200) return "Fehlercode " + std::to_string(r.Status) + " [" + r.Body + "]";
    return "OK";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Unlike ReversePing this throws, so the caller can tell a failed look-up from an address. An
// answer that trims to nothing counts as a failure.
std::string FetchPublicIp(TPlatformClient& client, const std::string& echoUrl) {
  const PlatformResponse r = client.Get(echoUrl);
  if (r.Status != 200) throw PlatformError("HTTP " + std::to_string(r.Status) + " " + r.Reason);
  std::string ip = Trim(r.Body);
  if (ip.empty()) throw PlatformError("empty answer");
  return ip;
}

// ---- the database check ----------------------------------------------------

namespace {
// How long a page waits, after cancelling a statement at its deadline, for
// the cancelled check to come back with the server's own message.
constexpr std::chrono::milliseconds kCancelGrace{250};
}  // namespace

// Stop cancels a running statement and joins the thread before the members that Work uses are
// destroyed.
TStatusDatabaseCheck::~TStatusDatabaseCheck() { Stop(); }

uint64_t TStatusDatabaseCheck::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

TStatusDatabaseCheck::Result TStatusDatabaseCheck::Run(const std::string& connection, std::chrono::milliseconds bound) {
  // The deadline is fixed before taking the lock, so time spent waiting for mutex_ counts against
  // bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  // A new check starts only when none is running; a page arriving during a check skips this block
  // and waits for that check.
  if (!running_) {
    // The thread of the last check has set its result and is ending.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    ++started_;
    thread_ = std::thread(&TStatusDatabaseCheck::Work, this, connection, bound, started_);
  }
  // The generation this call waits for, whether just started or already running: with started_ at
  // 3, the wait ends once done_ reaches 3.
  const uint64_t mine = started_;
  if (finished_.wait_until(lock, deadline, [&] { return done_ >= mine; })) return result_;
  // A statement still running is cancelled; the cancelled call comes back
  // at once with the server's message, a hanging attach does not.
  if (active_) active_->CancelOperation();
  // Waits up to kCancelGrace more for the cancelled call to return. This grace is the quarter
  // second beyond PageBound() that a page may take.
  if (finished_.wait_for(lock, kCancelGrace, [&] { return done_ >= mine; })) return result_;
  // The check's thread keeps running and stores its result later. running_ stays true, so the next
  // Run waits on that thread instead of starting another.
  return {"Timeout: no answer from the database within " + std::to_string(bound.count()) + " ms", true};
}

// Runs on the check's thread. Attach, query and detach share one try, so any exception becomes a
// failed Result; the result, done_ and running_ change together under mutex_ before the waiters
// are woken.
void TStatusDatabaseCheck::Work(std::string connection, std::chrono::milliseconds bound, uint64_t generation) {
  Result r;
  try {
    db::TIBRDATABASE d;
    d.SetDatabaseName(connection);
    // Whole seconds, rounded down, at least 1: a bound of 3000 ms gives 3, one of 500 ms gives 1.
    d.SetConnectTimeout(std::max<int>(1, static_cast<int>(bound.count() / 1000)));
    d.Open();
    {
      std::lock_guard lock(mutex_);
      // Set only after Open returns, so a hanging attach cannot be cancelled through active_; it
      // points at the local d.
      active_ = &d;
    }
    // Clears active_ on every exit from the query block, exceptions included, before d is closed
    // and destroyed.
    struct Inactive {
      TStatusDatabaseCheck& c;
      ~Inactive() {
        std::lock_guard lock(c.mutex_);
        c.active_ = nullptr;
      }
    };
    {
      Inactive inactive{*this};
      db::TIBRQuery query(d);
      query.SetSQL("SELECT DATAVERS FROM FIRMENSTAMM ROWS 1");
      query.Open();
      const int column = query.FieldIndex("DATAVERS");
      // A negative field index falls back to column 0; the text reads e.g. "db:/x.fdb : DATAVERS
      // 4711".
      r.Text = connection + " : DATAVERS " + query.AsText(column < 0 ? 0 : column);
      query.Close();
    }
    d.Close();
  } catch (const std::exception& e) {
    r = {e.what(), true};
  }
  std::lock_guard lock(mutex_);
  result_ = std::move(r);
  done_ = generation;
  running_ = false;
  finished_.notify_all();
}

// The thread is moved out under the lock and joined after releasing it, because Work must take
// mutex_ to finish.
void TStatusDatabaseCheck::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (active_) active_->CancelOperation();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

// ---- the page ----------------------------------------------------------------

bool TStatusPage::Serves(std::string_view method, std::string_view path) {
  // Exact match only: "/index" or "//" are not the page's.
  return (method == "GET" || method == "HEAD") && path == "/";
}

bool TStatusPage::EnterBuild(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // False when no place below kMaxPageBuilds frees up within wait, letting the caller answer 503.
  if (!free_.wait_for(lock, wait, [&] { return building_ < kMaxPageBuilds; })) return false;
  ++building_;
  return true;
}

void TStatusPage::LeaveBuild() {
  {
    std::lock_guard lock(mutex_);
    --building_;
  }
  // Notifies after releasing the lock; one waiter is enough because exactly one place came free.
  free_.notify_one();
}

bool TStatusPage::WebModule1DefaultHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModule1DefaultHandlerAction");
  const TKonfiguration& config = Konfiguration();
  std::vector<std::string> local = LocalAddresses();
  // Refused requests return before a build place is taken and before any outbound request starts.
  if (!StatusPageAllowed(request.Header("Host"), request.RemoteAddress, config.TestseitePublic.get())) {
    response.StatusCode = 404;
    response.ReasonPhrase = "Not Found";
    response.Content.clear();
    return true;
  }

  const StatusPageOptions& options = StatusOptions();
  if (!EnterBuild(options.PageBound())) return false;
  struct Leave {
    TStatusPage& p;
    ~Leave() { p.LeaveBuild(); }
  } leave{*this};

  StatusPageContent c;
  c.Version = config.GetAppVersion();
  c.PlatformUrl = config.GetEffectiveWebplattformURL();
  c.Port = config.TarvoServerPort.get();
  c.DevMode = config.DevMode.get();
  c.Public = config.TestseitePublic.get();
  c.LocalAddresses = std::move(local);
  c.IpEchoSite = IpEchoSiteOf(options);
  c.DatabasePath = config.Datenbankpfad.get();
  // Get is called per page, so a replaced context shows on the next page; without a holder or a
  // context, Https stays empty and the addresses use http.
  if (const std::shared_ptr<const TTlsContext> tls = tls_ ? tls_->Get() : nullptr)
    c.Https = StatusPageContent::Certificate{tls->Certificate().Subject, tls->NotAfterText(), tls->ExpiresSoon()};

  // The two outbound requests run while this thread waits for the database.
  const auto deadline = std::chrono::steady_clock::now() + options.OutboundDeadline;
  // Both threads start before the database check so their waiting overlaps it; their shared
  // deadline was fixed just above.
  Outbound publicIp(kIpEchoMaxBytes,
                    [url = options.IpEchoUrl](TPlatformClient& client) { return FetchPublicIp(client, url); });
  Outbound ping(kPingMaxBytes, [url = c.PlatformUrl](TPlatformClient& client) { return ReversePing(client, url); });

  // Blocks this thread up to DatabaseDeadline plus the cancel grace, sharing any check already
  // running.
  const TStatusDatabaseCheck::Result database = database_.Run(config.Datenbankpfad.get(), options.DatabaseDeadline);
  c.DatabaseText = database.Text;
  c.DatabaseFailed = database.Failed;

  try {
    c.PublicIp = publicIp.Wait(deadline);
  } catch (const std::exception&) {
    // The page shows the section heading alone.
  }
  try {
    // ReversePing does not throw, so only a time-out reaches the catch, and its message becomes
    // the error line.
    c.PingResult = ping.Wait(deadline);
  } catch (const std::exception& e) {
    c.PingResult = e.what();
  }

  response.StatusCode = 200;
  response.ContentType = kDefaultContentType;
  // Built for HEAD as well; the listener leaves the body out.
  response.Content = BuildStatusPage(c);
  LogDebug("LEAVE: WebModule1DefaultHandlerAction");
  return true;
}

}  // namespace tarvo::server
