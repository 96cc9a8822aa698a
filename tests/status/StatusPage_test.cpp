// GET "/" served by a real TWebServer over loopback, with a throwaway
// database and the test platform as web platform and IP-echo service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "common/testing/TestFiles.h"
#include "server/ServerContext.h"
#include "server/protocol/Envelope.h"
#include "server/protocol/TarvoClient.h"
#include "server/web/WebServer.h"
#include "server/web/WebStatus.h"
#include "tools/testplatform/TestPlatform.h"

namespace tarvo::server {
namespace {

using testplatform::Behaviour;
using namespace std::chrono_literals;

// The same key configures the server (Sicherheitsschluessel) and the TTarvoClient that signs the
// held stream writes.
constexpr const char* kKey = "status-schluessel";

struct RawAnswer {
  int Status = 0;
  std::string Head;
  std::string Body;
};

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A 30 s receive time-out makes recv fail instead of blocking forever when the server never
  // answers.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may write only part of the text; it stops quietly on an error, and
// MSG_NOSIGNAL prevents a SIGPIPE when the peer has closed.
void SendAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Everything until the server closes, split into status, head and body.
RawAnswer ReadAll(int fd) {
  RawAnswer answer;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) text.append(buf, static_cast<size_t>(n));
  // The code sits at offsets 9 to 11 of the status line: for "HTTP/1.1 404 Not Found", substr(9,
  // 3) is "404". With no answer, Status stays 0.
  if (text.size() > 12) answer.Status = std::atoi(text.substr(9, 3).c_str());
  const auto end = text.find("\r\n\r\n");
  if (end != std::string::npos) {
    // Head keeps the CRLF after the last header, so a search for "\r\nName: value\r\n" also finds
    // the last header.
    answer.Head = text.substr(0, end + 2);
    // Without an empty line both Head and Body stay empty.
    answer.Body = text.substr(end + 4);
  }
  return answer;
}

// One request written by hand, so that the Host header can take any shape
// or be left out (HTTP/1.0).
RawAnswer RawRequest(int port, const std::string& method, const std::optional<std::string>& host,
                     const char* version = "HTTP/1.0") {
  const int fd = ConnectLoopback(port);
  // A failed connection gives a default answer with Status 0.
  if (fd < 0) return {};
  std::string request = method + " / " + version + "\r\n";
  // nullopt leaves the header out; an empty string sends "Host: " with an empty value.
  if (host) request += "Host: " + *host + "\r\n";
  request += "\r\n";
  SendAll(fd, request);
  // ReadAll reads until the server closes, so an HTTP/1.1 request depends on the server closing
  // after its answer, or else on the 30 s receive time-out.
  RawAnswer answer = ReadAll(fd);
  ::close(fd);
  return answer;
}

// A GET over HTTP/1.0.
RawAnswer RawGet(int port, const std::optional<std::string>& host) { return RawRequest(port, "GET", host); }

// A database server that accepts connections and never says a word: a
// listening socket nobody reads from (the system completes the handshake).
class SilentDatabaseServer {
 public:
  // Binding to port 0 lets the system pick a free loopback port, which getsockname then reads
  // back.
  SilentDatabaseServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("silent listener could not be opened");
    port_ = ntohs(a.sin_port);
  }
  ~SilentDatabaseServer() { ::close(fd_); }
  // A connection string in the form host/port:path that points at this listener.
  std::string Connection() const { return "127.0.0.1/" + std::to_string(port_) + ":/nie/antwortet.fdb"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Database, configuration and web server are set up once for the whole suite; each test gets its
// own test platform.
class StatusPageDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<testing::TestDatabase>();
    // DATAVERS 4711 is the value ExpectedPage shows in the database section.
    db_->Execute("INSERT INTO FIRMENSTAMM (NR, NAME1, DATAVERS) VALUES (1, 'Testfirma', 4711)");
    // Target table of the held stream writes in ThePageNeedsNoModuleAndNoAnsweringDatabase.
    db_->Execute("CREATE TABLE T_HALTEN (NR INTEGER, DATEN BLOB SUB_TYPE 0)");
    basis_ = std::filesystem::temp_directory_path() / ("tarvo_status_" + std::to_string(::getpid()) + "/");
    std::filesystem::create_directories(basis_);
    TKonfiguration& k = Konfiguration();
    k.BasisPfad = basis_;
    // Port "0" here; the port the server actually got is read back through server_->Port() in
    // SetUp.
    k.TarvoServerPort = "0";
    k.Datenbankpfad = db_->ConnectionString();
    k.Sicherheitsschluessel = kKey;
    context_ = std::make_unique<ServerContext>();
    context_->Session0 = true;
    server_ = std::make_unique<TWebServer>(*context_);
    server_->Start();
    // 1500 ms bounds for the outbound calls and the database check; the same number appears in the
    // time-out text that APlatformThatNeverAnswersCostsNoMoreThanTheBound expects.
    StatusOptions().OutboundDeadline = 1500ms;
    StatusOptions().DatabaseDeadline = 1500ms;
  }
  static void TearDownTestSuite() {
    server_.reset();
    context_.reset();
    db_.reset();
    std::filesystem::remove_all(basis_);
  }
  // Runs before every test, and again for each case in FailuresShowUpEscapedAndThePageStays200,
  // because tests change the database path, DevMode and the platform address.
  void SetUp() override {
    TKonfiguration& k = Konfiguration();
    k.TarvoServerPort = std::to_string(server_->Port());
    k.Datenbankpfad = db_->ConnectionString();
    k.DevMode = false;
    k.SetWebplattformURL(platform_.HttpUrl());
    // The dev platform is the same test platform under the name localhost, so the Host header of a
    // ping shows which address was used.
    k.SetDevWebplattformURL(DevUrl());
    SetTestseitePublic(false);
    StatusOptions().IpEchoUrl = platform_.HttpUrl() + testplatform::kIpEchoPath;
  }
  // Also reset after a failed test, since the refusals in later tests depend on this flag.
  void TearDown() override { SetTestseitePublic(false); }

  static std::string Port() { return std::to_string(server_->Port()); }
  // The same test platform under another name.
  std::string DevUrl() const { return "http://localhost:" + std::to_string(platform_.HttpPort()); }
  // A GET whose Host names localhost with the server's own port, a form that
  // OnlyLoopbackRequestsNamingTheMachineGetThePage shows is accepted.
  RawAnswer Page() { return RawGet(server_->Port(), "localhost:" + Port()); }

  // The page for a reachable platform at P, public address 203.0.113.7,
  // the database answering 4711: written out fragment by fragment.
  std::string ExpectedPage(const std::string& p, bool dev, bool pub) {
    // The server's port, which appears in every local, public and test-page link.
    const std::string n = Port();
    const std::string devNote = "<p><span class=\"warning\">Entwicklermodus aktiviert</span></p>";
    std::string s =
        "<html><head><title>TARVOserver</title><style>body {font-family:monospace; background-color:#eee;} "
        ".muted {color: gray} .error {color:red;} .warning {color:#cc6600;} .success {color:#009933}</style>"
        "</head><body><h1>TARVOserver v" +
        Konfiguration().GetAppVersion() + "</h1><h2>Download</h2>";
    if (dev) s += devNote;
    // The download links are built from the platform base p, which is the dev address in dev mode.
    s += "<p><a href=\"" + p + "/platform/download/tarvoserver-setup.exe\">tarvoserver-setup.exe</a></p>";
    s += "<p><a href=\"" + p + "/platform/download/tarvoserver-setup.zip\">tarvoserver-setup.zip</a></p>";
    s += "<h2>Lokale URL</h2>";
    // One link per address that LocalAddresses returns, in its order.
    for (const auto& a : LocalAddresses())
      s += "<p><a href=\"http://" + a + ":" + n + "\">http://" + a + ":" + n + "</a></p>";
    s += "<h2>Öffentliche URL</h2>";
    // The public address is the one the echo service answered, joined with the server's port.
    s += "<p><a href=\"http://203.0.113.7:" + n + "\">http://203.0.113.7:" + n + "</a></p>";
    // The service actually asked (the test platform here), not the default.
    const std::string echo = platform_.HttpUrl();
    s += "<p>Automatisch ermittelt per: <a href=\"" + echo + "\">" + echo + "</a></p>";
    s += "<p>Die reale öffentliche IP kann abweichen, wenn beispielsweise ein Reverse-Proxy vorgeschaltet ist.</p>";
    // pub switches both the heading label and the closing paragraph below.
    s += std::string("<h2>Testseite öffentlich (") +
         (pub ? "<span class=\"warning\">ja</span>" : "<span class=\"success\">nein</span>") +
         ")</h2><p><a href=\"http://203.0.113.7:" + n + "\">http://203.0.113.7:" + n + "</a></p>";
    s += "<p>Geben Sie die URL im Browser eines anderen Rechners ein, um die Erreichbarkeit des TARVOservers zu "
         "prüfen.</p>";
    if (pub)
      s += "<p><span class=\"warning\">Beschränken Sie die Sichtbarkeit der Testseite schnellstmöglich wieder auf "
           "den lokalen PC, da andernfalls Systeminformationen öffentlich sichtbar sind.</span></p>";
    else
      s += "<p>Die Testseite muss dazu öffentlich geschaltet werden: Haken bei <strong>Testseite "
           "öffentlich</strong> setzen.</p>";
    s += "<h2>Datenbank (<span class=\"success\">ok</span>)</h2><p>" + db_->ConnectionString() + " : DATAVERS 4711</p>";
    // In dev mode a reachable platform is still marked ok, but in the warning colour.
    s += std::string("<h2>Webplattform") +
         (dev ? " (<span class=\"warning\">ok</span>)" : " (<span class=\"success\">ok</span>)") + "</h2>";
    if (dev) s += devNote;
    s += "<p><a href=\"" + p + "\">" + p + "</a></p></body></html>";
    return s;
  }

  static std::unique_ptr<testing::TestDatabase> db_;
  static std::unique_ptr<ServerContext> context_;
  static std::unique_ptr<TWebServer> server_;
  static std::string basis_;
  testplatform::TTestPlatform platform_;
};
std::unique_ptr<testing::TestDatabase> StatusPageDb::db_;
std::unique_ptr<ServerContext> StatusPageDb::context_;
std::unique_ptr<TWebServer> StatusPageDb::server_;
std::string StatusPageDb::basis_;

// IpEchoSiteOf reduces the echo URL to scheme, host and port, dropping path and query; the default
// options name ipify.
TEST(StatusPageEchoSite, NamesTheServiceActuallyAsked) {
  StatusPageOptions o;
  EXPECT_EQ(IpEchoSiteOf(o), "https://www.ipify.org");
  const std::pair<const char*, const char*> cases[] = {
      {"http://echo.example.net/ip", "http://echo.example.net"},
      {"http://127.0.0.1:8080/?format=text", "http://127.0.0.1:8080"},
      {"https://ifconfig.example", "https://ifconfig.example"},
  };
  for (const auto& [url, site] : cases) {
    o.IpEchoUrl = url;
    EXPECT_EQ(IpEchoSiteOf(o), site) << url;
  }
}

// Compared byte for byte, so any change to the page markup must also be made in ExpectedPage.
TEST_F(StatusPageDb, AnswersTheWholePageByteForByte) {
  const RawAnswer a = Page();
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, ExpectedPage(platform_.HttpUrl(), false, false));
  // One ping and one IP look-up per page, both plain GETs.
  EXPECT_EQ(platform_.RequestsTo(testplatform::kPingPath).size(), 1u);
  EXPECT_EQ(platform_.RequestsTo(testplatform::kIpEchoPath).size(), 1u);

  SetTestseitePublic(true);
  // The public flag only changes the test-page section.
  EXPECT_EQ(Page().Body, ExpectedPage(platform_.HttpUrl(), false, true));
  SetTestseitePublic(false);

  Konfiguration().DevMode = true;
  // In dev mode the links must use DevUrl.
  EXPECT_EQ(Page().Body, ExpectedPage(DevUrl(), true, false));
  const auto pings = platform_.RequestsTo(testplatform::kPingPath);
  // One ping per page, for the three pages of this test.
  ASSERT_EQ(pings.size(), 3u);
  // The last ping carried the dev address in its Host header.
  EXPECT_EQ(pings.back().Host, "localhost:" + std::to_string(platform_.HttpPort()));
}

TEST_F(StatusPageDb, OnlyLoopbackRequestsNamingTheMachineGetThePage) {
  const std::string n = Port();
  struct Case {
    std::optional<std::string> host;
    int status;
  };
  const Case cases[] = {
      {"localhost:" + n, 200},     {"127.0.0.1:" + n, 200},
      {"localhost", 200},          {"localhost:abc", 200},
      {std::nullopt, 404},         {"", 404},
      {"[::1]:" + n, 404},         {"LOCALHOST:" + n, 404},
      {"192.168.1.10:50600", 404}, {"localhost.example.com", 404},
      {"127.0.0.2", 404},
  };
  for (const auto& c : cases) {
    const RawAnswer a = RawGet(server_->Port(), c.host);
    EXPECT_EQ(a.Status, c.status) << (c.host ? *c.host : "(no Host)");
    if (c.status == 404) {
      EXPECT_EQ(a.Body, "") << (c.host ? *c.host : "(no Host)");
    }
  }
  // Refused requests cost nothing outside: no look-up, no ping.
  EXPECT_EQ(platform_.Requests().size(), 4u * 2u);
  SetTestseitePublic(true);
  // Once the page is public, any Host and even no Host get 200.
  EXPECT_EQ(RawGet(server_->Port(), "192.168.1.10:50600").Status, 200);
  EXPECT_EQ(RawGet(server_->Port(), std::nullopt).Status, 200);
}

TEST_F(StatusPageDb, FailuresShowUpEscapedAndThePageStays200) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  // Each case gives a setup, fragments that must appear (escaped, so markup from outside stays
  // text) and fragments that must not; with the 10 MB echo the public URL section is left empty
  // and the test-page section disappears.
  const Case cases[] = {
      {"platform 500 with markup",
       [&] { platform_.SetBehaviour(testplatform::kPingPath, Behaviour::Error(500, "<script>x</script> & co")); },
       {"<h2>Webplattform (<span class=\"error\">X</span>)</h2>",
        "<p><span class=\"error\">[ERROR] Fehlercode 500 [&lt;script&gt;x&lt;/script&gt; &amp; co]</span></p>"},
       {"<script>"}},
      {"platform redirects in a loop",
       [&] { platform_.SetBehaviour(testplatform::kPingPath, Behaviour::Loop()); },
       {"[ERROR] Too many redirects (more than 5)</span></p>"},
       {}},
      {"IP echo of 10 MB",
       [&] { platform_.SetBehaviour(testplatform::kIpEchoPath, Behaviour::BigBody(10 << 20)); },
       {"<h2>Öffentliche URL</h2><h2>Datenbank (<span class=\"success\">ok</span>)"},
       {"xxxxxxxx", "Testseite öffentlich"}},
      {"IP echo answers markup",
       [&] { platform_.SetIpEcho("<img src=x onerror=alert(1)>"); },
       {"http://&lt;img src=x onerror=alert(1)&gt;:"},
       {"<img"}},
      {"database path does not exist",
       [&] { Konfiguration().Datenbankpfad = "localhost/3050:/nirgends/<gibt>es&nicht.fdb"; },
       {"<h2>Datenbank (<span class=\"error\">X</span>)</h2><p><span class=\"error\">",
        "/nirgends/&lt;gibt&gt;es&amp;nicht.fdb",
        // The path in a paragraph of its own, after the fixed fragment.
        "</span></p><p class=\"muted\">Datenbankpfad: localhost/3050:/nirgends/&lt;gibt&gt;es&amp;nicht.fdb</p>"
        "<h2>Webplattform"},
       {"<gibt>"}},
      {"platform address unreachable",
       [&] { Konfiguration().SetWebplattformURL("http://127.0.0.1:1"); },
       {"<h2>Webplattform (<span class=\"error\">X</span>)</h2><p><a href=\"http://127.0.0.1:1\">"},
       {}},
  };
  for (const auto& c : cases) {
    // Restores the configuration a previous case changed, such as the database path or the
    // platform address.
    SetUp();
    platform_.ClearBehaviours();
    // The echo answer is set again each time because the markup case replaces it.
    platform_.SetIpEcho("203.0.113.7");
    c.arrange();
    const RawAnswer a = Page();
    EXPECT_EQ(a.Status, 200) << c.what;
    for (const auto& text : c.contains) EXPECT_NE(a.Body.find(text), std::string::npos) << c.what << ": " << text;
    for (const auto& text : c.absent) EXPECT_EQ(a.Body.find(text), std::string::npos) << c.what << ": " << text;
  }
}

TEST_F(StatusPageDb, APlatformThatNeverAnswersCostsNoMoreThanTheBound) {
  // Both outbound calls hang until their bound.
  platform_.SetBehaviour(testplatform::kPingPath, Behaviour::NoAnswer());
  platform_.SetBehaviour(testplatform::kIpEchoPath, Behaviour::NoAnswer());
  const RawAnswer a = Page();
  EXPECT_EQ(a.Status, 200);
  EXPECT_NE(a.Body.find("[ERROR] Timeout: no answer within 1500 ms"), std::string::npos) << a.Body;
  EXPECT_NE(a.Body.find("<h2>Öffentliche URL</h2><h2>Datenbank (<span class=\"success\">ok</span>)"),
            std::string::npos);
  // Exactly two requests: neither call is repeated after its time-out.
  EXPECT_EQ(platform_.Requests().size(), 2u);
}

// From an address other than loopback, inside a network namespace made for
// the test: a forged Host header does not open the page.
TEST_F(StatusPageDb, AForgedHostFromAnotherAddressIsRefused) {
  // Names and addresses derived from the process id keep runs at the same time apart; x lies
  // between 20 and 219, giving the /30 with .1 on this side and .2 in the namespace.
  const std::string ns = "tarvo" + std::to_string(::getpid() % 100000);
  const int x = static_cast<int>(::getpid() % 200) + 20;
  const std::string host = "10.200." + std::to_string(x) + ".1", peer = "10.200." + std::to_string(x) + ".2";
  const std::string veth = "tv" + std::to_string(::getpid() % 100000);
  // True when the command exits with status 0; its output is discarded.
  auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  // Creating namespaces needs privileges, so the test is skipped where that fails.
  if (!run("ip netns add " + ns)) GTEST_SKIP() << "network namespaces cannot be created here (ip netns add failed)";
  // The destructor runs on every way out, failed ASSERTs included; deleting one veth end also
  // removes its peer, then the namespace goes.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    run("ip link del " + veth + "a");
    run("ip netns del " + ns);
  }};
  // A veth pair whose b end moves into the namespace, with both ends addressed inside the same
  // /30.
  ASSERT_TRUE(run("ip link add " + veth + "a type veth peer name " + veth + "b"));
  ASSERT_TRUE(run("ip link set " + veth + "b netns " + ns));
  ASSERT_TRUE(run("ip addr add " + host + "/30 dev " + veth + "a && ip link set " + veth + "a up"));
  ASSERT_TRUE(run("ip netns exec " + ns + " ip addr add " + peer + "/30 dev " + veth + "b"));
  ASSERT_TRUE(run("ip netns exec " + ns + " ip link set " + veth + "b up"));
  auto get = [&](const std::string& hostHeader) {
    // bash opens /dev/tcp from inside the namespace to the host's address and keeps the first 12
    // bytes, "HTTP/1.x NNN", of the answer.
    const std::string script = "exec 3<>/dev/tcp/" + host + "/" + Port() +
                               " && printf 'GET / HTTP/1.0\\r\\nHost: " + hostHeader +
                               "\\r\\n\\r\\n' >&3 && timeout 20 cat <&3 | head -c 12";
    const std::string line = testing::Shell("ip netns exec " + ns + " bash -c \"" + script + "\"");
    // substr(9) leaves the status code; a shorter answer is returned as is, so the failure shows
    // what came back.
    return line.size() == 12 ? line.substr(9) : line;
  };
  // The Host header names the machine, but the connection comes from 10.200.x.2, so the page is
  // refused.
  EXPECT_EQ(get("localhost:" + Port()), "404");
  EXPECT_EQ(get("127.0.0.1"), "404");
  SetTestseitePublic(true);
  // When the page is public, the same outside address gets it.
  EXPECT_EQ(get(host + ":" + Port()), "200");
}

// 32 stream writes whose bodies have not come yet hold every module; the
// database then moves to a server that accepts and never answers. GET and
// HEAD "/" are still answered, with the database marked failed.
TEST_F(StatusPageDb, ThePageNeedsNoModuleAndNoAnsweringDatabase) {
  TTarvoClient client("http://127.0.0.1:" + Port(), kKey);
  // The encrypted body each held write waits for; it is sent only at the end of the test.
  const std::string value = envelope::EncryptToBase64(kKey, "abc");
  std::vector<int> holders;
  // Closes every held socket on any way out of the test.
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{holders};
  for (int i = 0; i < 32; ++i) {
    // Write number i inserts row i, with BYTES filled from the stream body.
    const std::string command = client.EncryptHeader(R"j({"sql":"INSERT INTO T_HALTEN (NR, DATEN) VALUES ()j" +
                                                     std::to_string(i) + R"j(, :BYTES)","params":{"BYTES":""}})j");
    const int fd = ConnectLoopback(server_->Port());
    ASSERT_GE(fd, 0);
    holders.push_back(fd);
    // The headers announce Content-Length, but the body is held back, so each request keeps its
    // module waiting.
    SendAll(fd, "POST /v2/executestream HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + client.Authorization() +
                    "\r\nContent-Length: " + std::to_string(value.size()) + "\r\nx-qx-command: " + command +
                    "\r\n\r\n");
  }
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (server_->PeakBusyModules() < 32 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->PeakBusyModules(), 32);

  auto t0 = std::chrono::steady_clock::now();
  // With every module busy the page is still answered and the database still shows ok.
  RawAnswer a = Page();
  std::printf("page with 32 busy modules: %.0f ms\n", MsSince(t0));
  EXPECT_EQ(a.Status, 200);
  EXPECT_NE(a.Body.find("<h2>Datenbank (<span class=\"success\">ok</span>)</h2>"), std::string::npos) << a.Body;

  // Its listener is closed when the test ends.
  const SilentDatabaseServer silent;
  Konfiguration().Datenbankpfad = silent.Connection();
  t0 = std::chrono::steady_clock::now();
  a = Page();
  // The time is only printed next to PageBound; it is not asserted.
  std::printf("page with 32 busy modules and a silent database (bound %lld ms): %.0f ms\n",
              static_cast<long long>(StatusOptions().PageBound().count()), MsSince(t0));
  EXPECT_EQ(a.Status, 200);
  EXPECT_NE(a.Body.find("<h2>Datenbank (<span class=\"error\">X</span>)</h2><p><span class=\"error\">"),
            std::string::npos)
      << a.Body;
  // The outbound ping does not depend on the database.
  EXPECT_NE(a.Body.find("<h2>Webplattform (<span class=\"success\">ok</span>)</h2>"), std::string::npos);

  const RawAnswer head = RawRequest(server_->Port(), "HEAD", "localhost:" + Port(), "HTTP/1.1");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  // The page is still built against the silent database, so its length must equal that of the page
  // just fetched.
  EXPECT_NE(head.Head.find("\r\nContent-Length: " + std::to_string(a.Body.size()) + "\r\n"), std::string::npos)
      << head.Head;

  // The held requests finish normally once their bodies come.
  Konfiguration().Datenbankpfad = db_->ConnectionString();
  for (int fd : holders) SendAll(fd, value);
  // Each held write, once its body arrives, ends with 200.
  for (int fd : holders) EXPECT_EQ(ReadAll(fd).Status, 200);
}

// HEAD "/" is answered like GET: the same status and head, the length of
// the page, no body; refused the same way too.
TEST_F(StatusPageDb, HeadIsAnsweredLikeGetWithoutTheBody) {
  const RawAnswer get = Page();
  ASSERT_EQ(get.Status, 200);
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    const RawAnswer head = RawRequest(server_->Port(), "HEAD", "localhost:" + Port(), version);
    EXPECT_EQ(head.Status, 200) << version;
    EXPECT_EQ(head.Body, "") << version;
    EXPECT_NE(head.Head.find("\r\nContent-Length: " + std::to_string(get.Body.size()) + "\r\n"), std::string::npos)
        << head.Head;
    EXPECT_NE(head.Head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head.Head;
  }
  // A HEAD with a Host naming another machine, over HTTP/1.0.
  const RawAnswer refused = RawRequest(server_->Port(), "HEAD", "192.168.1.10:50600");
  EXPECT_EQ(refused.Status, 404);
  EXPECT_EQ(refused.Body, "");
  // Other methods on "/" are no page: they need the credentials.
  EXPECT_EQ(RawRequest(server_->Port(), "POST", "localhost:" + Port()).Status, 401);
}

// A statement that never returns is cancelled on the server at the page's
// deadline; the page shows the server's message.
TEST_F(StatusPageDb, AStatementThatNeverReturnsIsCancelled) {
  // A database without the usual schema: FIRMENSTAMM becomes a view over a procedure that never
  // ends, so reading DATAVERS never returns.
  testing::TestDatabase endless(testing::TestDatabase::Schema::None);
  endless.Execute(
      "CREATE PROCEDURE P_EWIG RETURNS (DATAVERS INTEGER) AS DECLARE VARIABLE I INTEGER; "
      "BEGIN I = 0; WHILE (1 = 1) DO I = I + 1; DATAVERS = I; SUSPEND; END");
  endless.Execute("CREATE VIEW FIRMENSTAMM (DATAVERS) AS SELECT DATAVERS FROM P_EWIG");
  Konfiguration().Datenbankpfad = endless.ConnectionString();
  const auto t0 = std::chrono::steady_clock::now();
  const RawAnswer a = Page();
  std::printf("page with an endless statement (bound %lld ms): %.0f ms\n",
              static_cast<long long>(StatusOptions().PageBound().count()), MsSince(t0));
  EXPECT_EQ(a.Status, 200);
  EXPECT_NE(a.Body.find("<h2>Datenbank (<span class=\"error\">X</span>)</h2><p><span class=\"error\">"),
            std::string::npos);
  // The database section must carry the server's message about the cancelled statement.
  EXPECT_NE(a.Body.find("cancelled"), std::string::npos) << a.Body;

  // Nothing of it runs on in the server.
  db::TIBRDATABASE d;
  d.SetDatabaseName(endless.ConnectionString());
  db::TIBRQuery q(d);
  // Counts running statements (state 1 in the Firebird monitoring tables) of other attachments,
  // that is, whatever the page may have left behind.
  q.SetSQL("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  int64_t running = -1;
  // Polls up to 100 times, 100 ms apart; the commit ends the transaction so the next Open sees
  // fresh monitoring data.
  for (int i = 0; i < 100 && running != 0; ++i) {
    q.Open();
    running = q.AsInteger(0);
    q.Close();
    d.Commit();
    if (running != 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(running, 0);
  d.Close();
  // Restores the suite's database for the tests that follow.
  Konfiguration().Datenbankpfad = db_->ConnectionString();
}

// Pages that ask while a check hangs share it: a database that never
// answers costs one waiting check, whatever the number of pages.
TEST(StatusDatabaseCheck, PagesShareTheRunningCheck) {
  const SilentDatabaseServer silent;
  TStatusDatabaseCheck check;
  std::vector<std::future<TStatusDatabaseCheck::Result>> pages;
  // Four pages ask at the same time with the same connection string.
  for (int i = 0; i < 4; ++i)
    pages.push_back(std::async(std::launch::async, [&] { return check.Run(silent.Connection(), 1500ms); }));
  for (auto& p : pages) {
    const auto r = p.get();
    EXPECT_TRUE(r.Failed);
    EXPECT_FALSE(r.Text.empty());
  }
  // Only one check was started for all four.
  EXPECT_EQ(check.Started(), 1u);
  // Stop ends the running check; the next Run starts its own, so Started reaches 2.
  check.Stop();
  // Once it has ended, the next page starts a check of its own.
  EXPECT_TRUE(check.Run(silent.Connection(), 1500ms).Failed);
  EXPECT_EQ(check.Started(), 2u);
}

}  // namespace
}  // namespace tarvo::server
