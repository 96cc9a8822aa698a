// tarvo_testplatform: the test web platform as a process.
//
//   tarvo_testplatform [--tls-dir DIR] [--latest-version V] [--ip TEXT]
//                      [--setup-file FILE] [--behaviour PREFIX=KIND]...
//
// KIND is status:CODE, redirect:URL, loop, hold or body:BYTES. With
// --tls-dir a test CA and server certificate are made in DIR (ca.pem is the
// one to trust) and the HTTPS server runs too. Prints
// "READY <http-port> <https-port>" once it serves, then one line
// "REQUEST <method> <target>" per request; ends when standard input closes
// or on SIGTERM/SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/testplatform/TestPlatform.h"

using tarvo::testplatform::Behaviour;

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

Behaviour ParseKind(const std::string& kind) {
  const auto colon = kind.find(':');
  const std::string name = kind.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : kind.substr(colon + 1);
  if (name == "status") return Behaviour::Error(std::atoi(arg.c_str()), "Fehler " + arg);
  if (name == "redirect") return Behaviour::RedirectTo(arg);
  if (name == "loop") return Behaviour::Loop();
  if (name == "hold") return Behaviour::NoAnswer();
  if (name == "body") return Behaviour::BigBody(std::strtoull(arg.c_str(), nullptr, 10));
  throw std::runtime_error("unknown behaviour " + kind);
}

}  // namespace

// Bad arguments raise std::runtime_error: main prints every failure alike
// and exits, nobody tells them apart.
int main(int argc, char** argv) {
  try {
    std::string tlsDir, latest, ip, setupFile;
    bool ipSet = false;
    std::vector<std::pair<std::string, Behaviour>> behaviours;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
        return argv[++i];
      };
      if (a == "--tls-dir")
        tlsDir = next();
      else if (a == "--latest-version")
        latest = next();
      else if (a == "--ip")
        ip = next(), ipSet = true;
      else if (a == "--setup-file")
        setupFile = next();
      else if (a == "--behaviour") {
        const std::string v = next();
        const auto eq = v.find('=');
        if (eq == std::string::npos) throw std::runtime_error("--behaviour wants PREFIX=KIND");
        behaviours.emplace_back(v.substr(0, eq), ParseKind(v.substr(eq + 1)));
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    }
    tarvo::testplatform::TlsFiles tls;
    if (!tlsDir.empty()) tls = tarvo::testplatform::MakeTestCertificates(tlsDir);
    tarvo::testplatform::TTestPlatform platform(tlsDir.empty() ? nullptr : &tls);
    if (!latest.empty()) platform.SetLatestVersion(latest);
    if (ipSet) platform.SetIpEcho(ip);
    if (!setupFile.empty()) {
      std::ifstream in(setupFile, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      platform.SetSetupBytes(bytes.str());
    }
    for (auto& [prefix, b] : behaviours) platform.SetBehaviour(prefix, b);
    platform.SetRequestObserver([](const tarvo::testplatform::RecordedRequest& r) {
      std::printf("REQUEST %s %s\n", r.Method.c_str(), r.Target.c_str());
      std::fflush(stdout);
    });

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("READY %d %d\n", platform.HttpPort(), platform.HttpsPort());
    std::fflush(stdout);
    while (!g_stop) {
      pollfd p{0, POLLIN, 0};
      const int n = ::poll(&p, 1, 200);
      if (n > 0) {
        char buf[256];
        if (::read(0, buf, sizeof buf) <= 0) break;
      }
    }
    platform.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo_testplatform: %s\n", e.what());
    return 2;
  }
}
