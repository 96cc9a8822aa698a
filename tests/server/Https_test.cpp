// The listener over real TLS on loopback: a certificate authority made by
// the test, the Bridge server's own requests and the status page over
// HTTPS, the certificates refused at start, a certificate replaced while
// connections run, and what an outside scanner sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "common/Konfiguration.h"
#include "common/testing/TestCertificates.h"
#include "common/testing/TestFiles.h"
#include "common/testing/TlsClient.h"
#include "server/web/TlsContext.h"
#include "tests/server/E2EFixture.h"

namespace tarvo::testing_web {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using tarvo::testing::IssuedCertificate;
using tarvo::testing::KeyKind;
using tarvo::testing::TestCa;
using tarvo::testing::TlsClient;
using tarvo::testing::TlsClientOptions;
using tarvo::testing::WriteTextFile;
using ::testing::HasSubstr;

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<ThrowawayDatabase>();
    dir_ = fs::temp_directory_path() / ("tarvo-https-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ca_ = std::make_unique<TestCa>("Tarvo Test CA");
    // RSA, so that the old key exchanges without forward secrecy would be
    // possible and their refusal is the listener's doing.
    UseCertificate(ca_->Issue("127.0.0.1", hours(-1), hours(24 * 90), KeyKind::Rsa2048));
    WriteTextFile(dir_ / "ca.pem", ca_->CertificatePem());

    TKonfiguration& k = Konfiguration();
    k.BasisPfad = dir_.string() + "/";
    k.TarvoServerPort = "0";
    k.Sicherheitsschluessel = kTestKey;
    k.Datenbankpfad = db_->Connection();
    k.HttpsZertifikat = (dir_ / "chain.pem").string();
    k.HttpsSchluessel = (dir_ / "key.pem").string();
    context_ = std::make_unique<server::ServerContext>();
    context_->Session0 = true;
    server::TListenerLimits limits;
    limits.HeadTimeout = std::chrono::milliseconds(2000);
    server_ = std::make_unique<server::TWebServer>(*context_, limits);
    server_->Start();
  }
  static void TearDownTestSuite() {
    server_.reset();
    context_.reset();
    db_.reset();
    // The other suites of this program start plain listeners.
    Konfiguration().HttpsZertifikat = std::string();
    Konfiguration().HttpsSchluessel = std::string();
    fs::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(server_ && server_->Active()); }

  static void UseCertificate(const IssuedCertificate& issued) {
    WriteTextFile(dir_ / "chain.pem", issued.CertificatePem);
    WriteTextFile(dir_ / "key.pem", issued.KeyPem);
  }
  static std::string Url() { return "https://127.0.0.1:" + std::to_string(server_->Port()); }
  static std::string CaFile() { return (dir_ / "ca.pem").string(); }
  static server::TTarvoClient Client() { return server::TTarvoClient(Url(), kTestKey, CaFile()); }
  static TlsClientOptions Verified() {
    TlsClientOptions o;
    o.CaFile = CaFile();
    return o;
  }
  // What a raw TCP client that writes `bytes` gets back before the close.
  static std::string PlainExchange(const std::string& bytes) {
    TlsClient raw(server_->Port(), TlsClientOptions{});
    ::send(raw.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(raw.Fd(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  static inline std::unique_ptr<ThrowawayDatabase> db_;
  static inline fs::path dir_;
  static inline std::unique_ptr<TestCa> ca_;
  static inline std::unique_ptr<server::ServerContext> context_;
  static inline std::unique_ptr<server::TWebServer> server_;
};

TEST_F(HttpsTest, RequestsTheStatusPageAndTheFiguresOverHttps) {
  const server::TTarvoClient client = Client();
  // A query in its envelope, inside TLS.
  const server::TClientResponse q = client.PostEncrypted(
      "/v2/query", server::TTarvoClient::StatementBody({"SELECT NR FROM T_WERTE WHERE NR = 2", {}}));
  ASSERT_EQ(q.Status, 200) << q.Body;
  EXPECT_THAT(client.Decrypt(q.Body), HasSubstr("{\"data\":[{\"nr\":\"2\"}]"));
  // The credentials are judged as over HTTP.
  EXPECT_EQ(client.Send("POST", "/v2/query", "x", {}, false).Status, 401);

  // The status page: its own access rule, the addresses as https://, the
  // certificate's subject and end.
  const server::TClientResponse page = client.Send("GET", "/", "", {}, false);
  ASSERT_EQ(page.Status, 200);
  EXPECT_THAT(page.Body, HasSubstr("<a href=\"https://127.0.0.1:"));
  EXPECT_THAT(page.Body, ::testing::Not(HasSubstr("http://127.0.0.1")));
  EXPECT_THAT(page.Body, HasSubstr("<h2>HTTPS (<span class=\"success\">ok</span>)</h2><p>Zertifikat: "
                                   "CN=127.0.0.1,O=Tarvo Tests</p><p>G\xC3\xBCltig bis: "));
  EXPECT_EQ(client.Send("GET", "/", "", {{"Host", "bridge.example"}}, false).Status, 404);

  const server::TClientResponse health = client.Send("GET", "/v2/health", "");
  EXPECT_THAT(health.Body, HasSubstr("\"https\":{\"state\":\"ok\""));
  const server::TClientResponse metrics = client.Send("GET", "/v2/metrics", "");
  EXPECT_THAT(metrics.Body, HasSubstr("\ntarvo_https_enabled 1\n"));
  EXPECT_THAT(metrics.Body, HasSubstr("tarvo_https_certificate_info{subject=\"CN=127.0.0.1,O=Tarvo Tests\""));
}

TEST_F(HttpsTest, PlainHttpOnTheHttpsPortIsNeverAnswered) {
  const std::string answer = PlainExchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(answer.find("HTTP/1."), std::string::npos) << answer;
  EXPECT_THROW(server::TTarvoClient("http://127.0.0.1:" + std::to_string(server_->Port()), kTestKey)
                   .Send("GET", "/v2/health", ""),
               std::runtime_error);
}

// A client that opens a connection and never finishes its handshake is in
// the head phase: it holds no worker, and the head deadline ends it.
TEST_F(HttpsTest, HandshakesThatNeverFinishHoldNoWorkerAndEndAtTheHeadDeadline) {
  // More than the workers and their queue together (256 + 64): if a
  // handshake took a worker, the query below would be refused as busy.
  // From four addresses, each below the per-address cap.
  constexpr int kStalled = 400;
  std::vector<std::unique_ptr<TlsClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    TlsClientOptions from;
    from.SourceAddress = "127.0.0." + std::to_string(2 + i % 4);
    stalled.push_back(std::make_unique<TlsClient>(server_->Port(), from));
    // Every other one starts a ClientHello and stops.
    if (i % 2) {
      const char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
      ::send(stalled.back()->Fd(), hello, sizeof hello, MSG_NOSIGNAL);
    }
  }
  const server::TTarvoClient client = Client();
  const server::TClientResponse q = client.PostEncrypted(
      "/v2/query", server::TTarvoClient::StatementBody({"SELECT NR FROM T_WERTE WHERE NR = 1", {}}));
  EXPECT_EQ(q.Status, 200) << q.Body;
  EXPECT_GE(context_->Metrics.ConnectionsInHead.Get(), kStalled * 3 / 4);
  // At the head deadline every stalled connection is closed by the server.
  for (auto& c : stalled) {
    char b;
    EXPECT_LE(::recv(c->Fd(), &b, 1, 0), 0);
  }
}

TEST_F(HttpsTest, UnusableCertificatesRefuseTheStartWithTheirMessages) {
  const IssuedCertificate good = ca_->Issue("127.0.0.1");
  const IssuedCertificate other = ca_->Issue("127.0.0.1");
  const IssuedCertificate expired = ca_->Issue("127.0.0.1", hours(-24 * 100), hours(-1));
  TestCa stranger("Fremde CA");
  const std::string ownCert = good.CertificatePem.substr(0, good.CertificatePem.find("-----END CERTIFICATE-----") + 26);
  const std::string brokenChain = ownCert + stranger.Intermediate("Fremde Zwischen-CA").Issue("x").CertificatePem;
  struct Case {
    const char* name;
    std::string chain, key;
    const char* german;
  };
  const Case cases[] = {
      {"bad chain", brokenChain, good.KeyPem, "HTTPS: Die Zertifikatskette ist fehlerhaft"},
      {"unreadable chain", "kaputt", good.KeyPem,
       "HTTPS: Die Zertifikatsdatei enth\xC3\xA4lt kein lesbares Zertifikat"},
      {"mismatched key", good.CertificatePem, other.KeyPem, "passt nicht zum Zertifikat"},
      {"expired", expired.CertificatePem, expired.KeyPem, "ist abgelaufen (g\xC3\xBCltig bis "},
  };
  const fs::path chain = dir_ / "refused-chain.pem", key = dir_ / "refused-key.pem";
  TKonfiguration& k = Konfiguration();
  const std::string keepChain = k.HttpsZertifikat.get(), keepKey = k.HttpsSchluessel.get(),
                    keepPort = k.TarvoServerPort.get();
  k.HttpsZertifikat = chain.string();
  k.HttpsSchluessel = key.string();
  const int port = tarvo::testing::FreePort();
  k.TarvoServerPort = std::to_string(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTextFile(chain, c.chain);
    WriteTextFile(key, c.key);
    server::ServerContext context;
    server::TWebServer refused(context);
    try {
      refused.Start();
      ADD_FAILURE() << "started";
    } catch (const server::TTlsError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.german));
    }
    EXPECT_FALSE(refused.Active());
    EXPECT_FALSE(context.Tls.Get());
    // Nothing listens: no plain HTTP instead.
    EXPECT_THROW(TlsClient(port, TlsClientOptions{}), std::runtime_error);
  }
  k.HttpsZertifikat = keepChain;
  k.HttpsSchluessel = keepKey;
  k.TarvoServerPort = keepPort;
}

TEST_F(HttpsTest, ANewCertificateServesTheNextConnectionAndRunningOnesKeepTheirs) {
  TlsClient before(server_->Port(), Verified());
  ASSERT_TRUE(before.Handshake()) << before.Error();
  EXPECT_EQ(before.PeerIssuer(), "CN=Tarvo Test CA,O=Tarvo Tests");

  // Renewed by another authority (both trusted by the client).
  TestCa renewedCa("Tarvo Renewal CA");
  WriteTextFile(dir_ / "ca.pem", ca_->CertificatePem() + renewedCa.CertificatePem());
  UseCertificate(renewedCa.Issue("127.0.0.1", hours(-1), hours(24 * 10), KeyKind::Rsa2048));
  ASSERT_TRUE(server_->ReloadTls());

  TlsClient after(server_->Port(), Verified());
  ASSERT_TRUE(after.Handshake()) << after.Error();
  EXPECT_EQ(after.PeerIssuer(), "CN=Tarvo Renewal CA,O=Tarvo Tests");
  after.Send(tarvo::testing::HttpRequestText("GET", "/v2/health", "127.0.0.1", kTestKey, ""));
  // Ten days left: the health check warns.
  EXPECT_THAT(after.ReceiveAll(), HasSubstr("\"https\":{\"state\":\"degraded\""));

  // The connection made before the swap is served with its own.
  before.Send(tarvo::testing::HttpRequestText("GET", "/v2/health", "127.0.0.1", kTestKey, ""));
  EXPECT_THAT(before.ReceiveAll(), HasSubstr("HTTP/1.1 200 "));

  // Files that cannot be used leave the certificate in use.
  WriteTextFile(dir_ / "key.pem", ca_->Issue("127.0.0.1").KeyPem);
  EXPECT_THROW(server_->ReloadTls(), server::TTlsError);
  TlsClient still(server_->Port(), Verified());
  ASSERT_TRUE(still.Handshake()) << still.Error();
  EXPECT_EQ(still.PeerIssuer(), "CN=Tarvo Renewal CA,O=Tarvo Tests");

  UseCertificate(ca_->Issue("127.0.0.1", hours(-1), hours(24 * 90), KeyKind::Rsa2048));
  WriteTextFile(dir_ / "ca.pem", ca_->CertificatePem());
  ASSERT_TRUE(server_->ReloadTls());
}

// What an outside scanner finds: TLS 1.2 and 1.3 only, every accepted
// cipher with an ephemeral key exchange and an AEAD cipher.
TEST_F(HttpsTest, SslscanFindsOnlyTls12And13WithForwardSecretCiphers) {
  ASSERT_FALSE(tarvo::testing::Shell("command -v sslscan").empty()) << "sslscan is missing (scripts/install-deps.sh)";
  const std::string out = tarvo::testing::Shell(
      "sslscan --no-colour --no-heartbleed 127.0.0.1:" + std::to_string(server_->Port()) + " 2>&1");
  std::cout << out;
  for (const char* line : {"SSLv2     disabled", "SSLv3     disabled", "TLSv1.0   disabled", "TLSv1.1   disabled",
                           "TLSv1.2   enabled", "TLSv1.3   enabled"})
    EXPECT_THAT(out, HasSubstr(line));
  int ciphers = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Accepted", 0) != 0 && line.rfind("Preferred", 0) != 0) continue;
    ++ciphers;
    std::istringstream fields(line);
    std::string kind, version, bits, unit, cipher;
    fields >> kind >> version >> bits >> unit >> cipher;
    SCOPED_TRACE(line);
    EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3");
    if (version == "TLSv1.2") {
      EXPECT_TRUE(cipher.rfind("ECDHE-", 0) == 0 || cipher.rfind("DHE-", 0) == 0);
      EXPECT_TRUE(cipher.find("GCM") != std::string::npos || cipher.find("CHACHA20-POLY1305") != std::string::npos);
    }
  }
  EXPECT_GE(ciphers, 5);
}

}  // namespace
}  // namespace tarvo::testing_web
