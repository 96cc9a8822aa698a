// The outbound client against the test platform: plain and TLS answers,
// certificate trust through SSL_CERT_FILE, redirects and their bound, the
// time-outs, cancellation, the body bound and the streaming download.
#include "server/protocol/PlatformClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tools/testplatform/TestPlatform.h"

namespace tarvo::server {
namespace {

using testplatform::Behaviour;
using testplatform::TTestPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PlatformClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the directory name keeps suites running at the same time from writing or
    // deleting each other's certificates.
    certs_ = fs::temp_directory_path() / ("tarvo-certs-" + std::to_string(::getpid()));
    // The CA file that SSL_CERT_FILE names below is taken from this directory, so the certificates
    // must exist before the variable is set.
    tls_ = testplatform::MakeTestCertificates(certs_.string());
    // Trusted by the client from here on (read when its TLS context is made).
    ::setenv("SSL_CERT_FILE", (certs_ / "ca.pem").c_str(), 1);
  }
  // Removing the whole directory also removes the "other" certificates that
  // RefusesACertificateItCannotVerify creates under it.
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  // Two-second bounds for connecting, reading and the whole request, so that every failing case in
  // this suite ends within seconds instead of hanging the run.
  static PlatformClientOptions Quick() {
    PlatformClientOptions o;
    o.ConnectTimeout = 2s;
    o.ReadTimeout = 2s;
    o.Deadline = 2s;
    return o;
  }

  // Static so that the certificates are made once per suite; platform_ keeps a pointer to tls_, so
  // tls_ must outlive every fixture.
  static fs::path certs_;
  static testplatform::TlsFiles tls_;
  // Each test gets a fresh platform, so the request lists that RequestsTo reads start empty in
  // every test.
  TTestPlatform platform_{&tls_};
};
fs::path PlatformClientTest::certs_;
testplatform::TlsFiles PlatformClientTest::tls_;

TEST_F(PlatformClientTest, GetsOverHttpAndTls12WithTheTrustedCa) {
  platform_.SetLatestVersion("7.3");
  // Plain HTTP is asked first and HTTPS second, which is why requests[0] must be without TLS and
  // requests[1] with it.
  for (const std::string& base : {platform_.HttpUrl(), platform_.HttpsUrl()}) {
    TPlatformClient client(Quick());
    const PlatformResponse r = client.Get(base + testplatform::kPingPath);
    EXPECT_EQ(r.Status, 200) << base;
    // The JSON body the platform builds from SetLatestVersion, compared whole for both schemes.
    EXPECT_EQ(r.Body, "{\"data\":{\"tarvoserver\":{\"latest_version\":\"7.3\"}}}") << base;
  }
  const auto requests = platform_.RequestsTo(testplatform::kPingPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].Tls);
  EXPECT_TRUE(requests[1].Tls);
  // No credentials and no headers of the program's own.
  for (const auto& r : requests) {
    for (const auto& [name, value] : r.Headers) {
      EXPECT_NE(name, "Authorization");
      // rfind with position 0 only matches at the start, so this is 0 exactly when the header name
      // begins with "x-".
      EXPECT_NE(name.rfind("x-", 0), 0u) << name;
    }
  }
}

TEST_F(PlatformClientTest, RefusesACertificateItCannotVerify) {
  // A second CA that nobody trusts signed this server's certificate.
  const fs::path other = certs_ / "other";
  // These files go under certs_/other, so TearDownTestSuite removes them along with the rest.
  const auto untrusted = testplatform::MakeTestCertificates(other.string());
  TTestPlatform stranger(&untrusted);
  TPlatformClient client(Quick());
  // Returns the client's error text, or "no failure" when Get returned, so that each assertion can
  // print what the client actually reported.
  auto failure = [&](const std::string& url) {
    try {
      client.Get(url);
    } catch (const PlatformError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  const std::string untrustedText = failure(stranger.HttpsUrl() + testplatform::kPingPath);
  EXPECT_NE(untrustedText.find("certificate verify failed"), std::string::npos) << untrustedText;
  // A trusted certificate for another name fails too.
  const testplatform::TlsFiles wrongName{tls_.WrongNameCertificate, tls_.WrongNameKey, {}, {}};
  TTestPlatform misnamed(&wrongName);
  const std::string nameText = failure(misnamed.HttpsUrl() + testplatform::kPingPath);
  EXPECT_NE(nameText.find("localhost"), std::string::npos) << nameText;
  // No request was recorded on the misnamed platform: the request never got past the handshake.
  EXPECT_TRUE(misnamed.RequestsTo("/").empty());

  // A server that no longer speaks TLS 1.2 is not talked to with another
  // version.
  testplatform::TlsFiles modern = tls_;
  // A copy of the trusted files with only the protocol restriction changed, so the version is the
  // only possible reason for a failure.
  modern.Tls13Only = true;
  TTestPlatform tls13(&modern);
  const std::string versionText = failure(tls13.HttpsUrl() + testplatform::kPingPath);
  // Only the failure itself is required here; its wording is not fixed.
  EXPECT_NE(versionText, "no failure");
  EXPECT_TRUE(tls13.RequestsTo("/").empty());
  EXPECT_TRUE(stranger.RequestsTo("/").empty()) << "no request may pass a failed handshake";
}

TEST_F(PlatformClientTest, StatusesAreReturnedAndRedirectsFollowedUpToTheBound) {
  platform_.SetBehaviour("/fehler", Behaviour::Error(503, "<b>Wartung</b>"));
  platform_.SetBehaviour("/alt", Behaviour::RedirectTo(testplatform::kPingPath, 301));
  // /weg sends a 307 to /alt over HTTPS, and /alt sends a 301 to the relative ping path, which
  // gives the chain traced below.
  platform_.SetBehaviour("/weg", Behaviour::RedirectTo(platform_.HttpsUrl() + "/alt", 307));
  platform_.SetBehaviour("/kreis", Behaviour::Loop());
  TPlatformClient client(Quick());

  PlatformResponse r = client.Get(platform_.HttpUrl() + "/fehler");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "<b>Wartung</b>");

  // http -> https -> relative path.
  r = client.Get(platform_.HttpUrl() + "/weg");
  EXPECT_EQ(r.Status, 200);
  // FinalUrl is the address after the last redirect, so it must be the HTTPS ping URL and not the
  // one first asked for.
  EXPECT_EQ(r.FinalUrl, platform_.HttpsUrl() + testplatform::kPingPath);

  // Counting from the current number makes the check below independent of any earlier request to
  // /kreis.
  const size_t before = platform_.RequestsTo("/kreis").size();
  try {
    client.Get(platform_.HttpUrl() + "/kreis");
    ADD_FAILURE() << "a redirect loop must fail";
  } catch (const PlatformError& e) {
    EXPECT_STREQ(e.what(), "Too many redirects (more than 5)");
  }
  // 6 = the first request plus 5 followed redirects; the sixth redirect answer raises the error
  // without a seventh request.
  EXPECT_EQ(platform_.RequestsTo("/kreis").size() - before, 6u);
}

TEST_F(PlatformClientTest, AHeldConnectionEndsAtTheDeadlineOrWhenCancelled) {
  platform_.SetBehaviour("/still", Behaviour::NoAnswer());
  {
    TPlatformClient client(Quick());
    try {
      client.Get(platform_.HttpUrl() + "/still");
      ADD_FAILURE() << "no answer must fail";
    } catch (const PlatformError& e) {
      // With the two-second bounds from Quick, the error text must name a time-out.
      EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
    }
  }
  // Cancel from another thread, over TLS, with no time-out of its own.
  PlatformClientOptions slow;
  // Bounds of 600 s leave Cancel as the only thing that can end this request while the test runs.
  slow.ReadTimeout = 600s;
  slow.ConnectTimeout = 600s;
  TPlatformClient client(slow);
  std::atomic<bool> done{false};
  std::string message;
  std::thread t([&] {
    try {
      client.Get(platform_.HttpsUrl() + "/still");
    } catch (const PlatformError& e) {
      message = e.what();
    }
    done = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // The loop waits until the platform is holding the connection, so that Cancel hits a request
  // already in progress rather than one not yet sent; it gives up after 30 s.
  while (platform_.HeldConnections() < 1 && std::chrono::steady_clock::now() - start < 30s)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(platform_.HeldConnections(), 1);
  client.Cancel();
  t.join();
  EXPECT_EQ(message, "Request cancelled");
  EXPECT_THROW(client.Get(platform_.HttpUrl() + testplatform::kPingPath), PlatformError) << "cancel is final";
}

TEST_F(PlatformClientTest, BodiesAreBoundedAndDownloadsStreamed) {
  // 10 << 20 = 10,485,760 bytes, far above the 4096-byte bound set below.
  platform_.SetBehaviour("/gross", Behaviour::BigBody(10 << 20));
  PlatformClientOptions o = Quick();
  o.MaxBodyBytes = 4096;
  TPlatformClient small(o);
  EXPECT_THROW(small.Get(platform_.HttpUrl() + "/gross"), PlatformError);

  // The download is not bounded by MaxBodyBytes and reports its progress.
  uint64_t bytes = 0, lastReceived = 0;
  int64_t total = 0;
  // The same client that refused the body in Get; Download must still deliver all 10,485,760
  // bytes.
  PlatformResponse r = small.Download(
      platform_.HttpUrl() + "/gross", [&](const char*, size_t n) { bytes += n; },
      [&](uint64_t received, int64_t announced) {
        lastReceived = received;
        total = announced;
        // Returning true lets the download go on.
        return true;
      });
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(bytes, uint64_t{10} << 20);
  // The last progress report must count every byte handed to the data callback.
  EXPECT_EQ(lastReceived, bytes);
  EXPECT_EQ(total, int64_t{10} << 20);

  // The progress callback cancels.
  TPlatformClient again(o);
  EXPECT_THROW(again.Download(
                   platform_.HttpUrl() + "/gross", [](const char*, size_t) {},
                   [](uint64_t received, int64_t) { return received < 100000; }),
               PlatformError);

  // The setup file arrives byte for byte.
  std::string setup(300000, '\0');
  // i * 7 cycles through all 256 byte values and gives a zero byte at every multiple of 256, so a
  // text-only path would lose data here.
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<char>(i * 7);
  platform_.SetSetupBytes(setup);
  std::string got;
  // The client whose download its own callback stopped above must still serve this request.
  r = again.Download(platform_.HttpsUrl() + testplatform::kSetupPath,
                     [&](const char* d, size_t n) { got.append(d, n); });
  EXPECT_EQ(r.Status, 200) << "a download cancelled by its callback leaves the client usable";
  EXPECT_EQ(got, setup);
}

TEST_F(PlatformClientTest, WrongAddressesFailWithAMessage) {
  TPlatformClient client(Quick());
  // In turn: an unsupported scheme, no host, no URL at all, and a loopback port where a connection
  // is expected to be refused.
  for (const std::string url : {"ftp://localhost/", "http://", "no address", "http://127.0.0.1:1/"})
    EXPECT_THROW(client.Get(url), PlatformError) << url;
}

}  // namespace
}  // namespace tarvo::server
