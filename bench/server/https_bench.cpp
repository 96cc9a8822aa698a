// HTTPS against plain HTTP on the same listener code, one-row "/v2/query"
// over loopback, taken in turns (rounds of each way one after the other,
// so that drifts of a shared machine fall on all alike):
//
//   build/bin/https_bench [rounds] [requests per round]
//
// http_new        a new TCP connection per request (how the platform asks)
// https_resumed   a new TLS connection per request, the session resumed
//                 from the one before (TLS 1.3, the client's default)
// https_full      a new TLS connection per request with a full handshake
// http_kept / https_kept  several requests on one kept connection, when the
//                 listener keeps connections open (else "n/a")
//
// Prints the median per request of each way and the ratios to http_new
// (and https_kept to http_kept).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Konfiguration.h"
#include "common/testing/TestCertificates.h"
#include "common/testing/TestDatabase.h"
#include "common/testing/TlsClient.h"
#include "server/ServerContext.h"
#include "server/protocol/Envelope.h"
#include "server/protocol/TarvoClient.h"
#include "server/web/WebServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarvo::testing::HttpRequestText;
using tarvo::testing::TlsClient;
using tarvo::testing::TlsClientOptions;
using tarvo::testing::TlsSession;

constexpr const char* kKey = "Bench-Schluessel-0123456789abcdef";

std::string RequestText(bool keepAlive) {
  const std::string body = tarvo::server::envelope::EncryptToBase64(
      kKey, tarvo::server::TTarvoClient::StatementBody({"SELECT NR, NAME FROM T_EINS WHERE NR = 1", {}}));
  return HttpRequestText("POST", "/v2/query", "127.0.0.1", kKey, body, keepAlive);
}

void CheckAnswer(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) throw std::runtime_error("answer: " + answer.substr(0, 200));
}

// A plain connection: the same client code without the handshake.
std::string PlainExchange(int port, const std::string& request) {
  TlsClient c(port, TlsClientOptions{});
  ::send(c.Fd(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads one answer (head and Content-Length body) from a plain socket.
std::string PlainAnswer(int fd) {
  std::string out;
  char buf[16384];
  size_t want = std::string::npos;
  while (want == std::string::npos || out.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    const size_t end = out.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      const size_t at = out.find("Content-Length: ");
      want = end + 4 + (at != std::string::npos && at < end ? std::stoul(out.substr(at + 16)) : 0);
    }
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int perRound = argc > 2 ? std::atoi(argv[2]) : 200;

  tarvo::testing::TestDatabase db(tarvo::testing::TestDatabase::Schema::None);
  db.Execute("CREATE TABLE T_EINS (NR INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40))");
  db.Execute("INSERT INTO T_EINS VALUES (1, 'Eins')");
  const fs::path dir = fs::temp_directory_path() / ("tarvo-https-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tarvo::testing::TestCa ca;
  // The certificate a public CA would hand out today: RSA 2048.
  const auto issued =
      ca.Issue("127.0.0.1", std::chrono::hours(-1), std::chrono::hours(24 * 90), tarvo::testing::KeyKind::Rsa2048);
  tarvo::testing::WriteTextFile(dir / "chain.pem", issued.CertificatePem);
  tarvo::testing::WriteTextFile(dir / "key.pem", issued.KeyPem);
  tarvo::testing::WriteTextFile(dir / "ca.pem", ca.CertificatePem());

  tarvo::TKonfiguration& k = tarvo::Konfiguration();
  k.BasisPfad = dir.string() + "/";
  k.TarvoServerPort = "0";
  k.Sicherheitsschluessel = kKey;
  k.Datenbankpfad = db.ConnectionString();
  tarvo::server::ServerContext plainContext, tlsContext;
  plainContext.Session0 = tlsContext.Session0 = true;
  tarvo::server::TWebServer plain(plainContext);
  plain.Start();
  k.HttpsZertifikat = (dir / "chain.pem").string();
  k.HttpsSchluessel = (dir / "key.pem").string();
  tarvo::server::TWebServer tls(tlsContext);
  tls.Start();

  TlsClientOptions verified;
  verified.CaFile = (dir / "ca.pem").string();
  const std::string once = RequestText(false), kept = RequestText(true);

  std::map<std::string, std::vector<double>> us;
  bool keptAlive = true;
  TlsSession session;
  int resumed = 0, resumable = 0;
  auto timed = [&](const std::string& name, auto&& f) {
    const auto t0 = Clock::now();
    f();
    us[name].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  for (int r = 0; r < rounds + 1; ++r) {
    const bool warmUp = r == 0;
    for (int i = 0; i < perRound; ++i) timed("http_new", [&] { CheckAnswer(PlainExchange(plain.Port(), once)); });
    for (int i = 0; i < perRound; ++i)
      timed("https_resumed", [&] {
        TlsClient c(tls.Port(), verified, session);
        if (!c.Handshake()) throw std::runtime_error(c.Error());
        c.Send(once);
        CheckAnswer(c.ReceiveAll());
        ++resumable;
        if (c.Resumed()) ++resumed;
        session = c.Session();
      });
    for (int i = 0; i < perRound; ++i)
      timed("https_full", [&] {
        TlsClient c(tls.Port(), verified);
        if (!c.Handshake()) throw std::runtime_error(c.Error());
        c.Send(once);
        CheckAnswer(c.ReceiveAll());
      });
    if (keptAlive) {
      TlsClient p(plain.Port(), TlsClientOptions{});
      TlsClient t(tls.Port(), verified, session);
      if (!t.Handshake()) throw std::runtime_error(t.Error());
      for (int i = 0; i < perRound && keptAlive; ++i) {
        std::string a, b;
        timed("http_kept", [&] {
          ::send(p.Fd(), kept.data(), kept.size(), MSG_NOSIGNAL);
          a = PlainAnswer(p.Fd());
        });
        timed("https_kept", [&] {
          t.Send(kept);
          b = t.ReceiveAnswer();
        });
        if (a.find("Connection: close") != std::string::npos || b.find("Connection: close") != std::string::npos)
          keptAlive = false;
        CheckAnswer(a);
        CheckAnswer(b);
      }
    }
    if (warmUp) us.clear();
  }
  const double httpNew = Median(us["http_new"]);
  std::printf("rounds %d x %d requests each, one-row /v2/query over loopback, median per request\n", rounds, perRound);
  for (const char* name : {"http_new", "https_resumed", "https_full"})
    std::printf("%-14s %8.1f us  (x %.2f of http_new)\n", name, Median(us[name]), Median(us[name]) / httpNew);
  std::printf("sessions resumed: %d of %d\n", resumed, resumable);
  if (keptAlive) {
    std::printf("%-14s %8.1f us\n%-14s %8.1f us  (x %.2f of http_kept)\n", "http_kept", Median(us["http_kept"]),
                "https_kept", Median(us["https_kept"]), Median(us["https_kept"]) / Median(us["http_kept"]));
  } else {
    std::printf("http_kept / https_kept: n/a (the listener closes the connection after every answer)\n");
  }
  tls.Stop();
  plain.Stop();
  fs::remove_all(dir);
  return 0;
}
