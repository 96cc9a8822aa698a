// The setup download of the main window against a bare POCO download of the
// same file from the same test platform over HTTPS, in turns, in one run;
// during each window download a 5 ms timer on the GUI thread measures how
// late the event loop serves it, and the progress bar's changes are timed.
//
//   build/bench/bench_update [rounds=3] [megabytes=50]
//
// Prints one line per round and the medians. Run it on a quiet machine or
// compare the ratios only: both downloads share the machine in the same run.
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "server/host/Haupt.h"
#include "tools/testplatform/TestPlatform.h"

namespace {

using namespace tarvo;
using namespace tarvo::server;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// GET over TLS 1.2 with the certificate verified, the body copied into a
// file: what any program would do with POCO alone.
double BareDownload(const std::string& host, int port, const std::string& path, const std::string& file) {
  Poco::Net::Context::Params params;
  params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
  params.loadDefaultCAs = true;
  Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, params);
  SSL_CTX_set_min_proto_version(context->sslContext(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context->sslContext(), TLS1_2_VERSION);
  const auto start = Clock::now();
  Poco::Net::HTTPSClientSession session(host, static_cast<Poco::UInt16>(port), context);
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  Poco::StreamCopier::copyStream(in, out, 16384);
  out.close();
  const auto end = Clock::now();
  if (response.getStatus() != 200) throw std::runtime_error("bare download: status " + std::to_string(response.getStatus()));
  return Ms(end - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const fs::path folder = fs::temp_directory_path() / ("tarvo-bench-update-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto tls = testplatform::MakeTestCertificates((folder / "certs").string());
  ::setenv("SSL_CERT_FILE", (folder / "certs" / "ca.pem").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TDXLogger::Initialize((folder / "tarvoserver.log").string());
  int rc = 0;
  {
    QApplication app(argc, argv);
    testplatform::TTestPlatform platform(&tls);
    std::string setup(static_cast<size_t>(megabytes) << 20, '\0');
    for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<char>((i * 131) >> 7);
    platform.SetSetupBytes(setup);
    {
      std::ofstream ini(folder / "tarvoserver.ini", std::ios::binary);
      ini << "WEBPLATTFORM-URL=" << platform.HttpsUrl() << "\r\nTARVO-SERVER-PORT=0\r\n";
    }
    THauptForm form(folder.string() + "/", {});

    std::vector<double> ours, bare, ratios, worstLate, worstGap;
    std::printf("%-6s %12s %12s %8s %14s %16s %8s\n", "round", "window ms", "bare ms", "ratio", "late max ms",
                "bar gap max ms", "moves");
    for (int r = 0; r < rounds && rc == 0; ++r) {
      // The window's download, with the GUI thread watched.
      QElapsedTimer clock;
      std::vector<qint64> ticks, moves;
      QTimer probe;
      probe.setTimerType(Qt::PreciseTimer);
      probe.setInterval(5);
      QObject::connect(&probe, &QTimer::timeout, [&] { ticks.push_back(clock.nsecsElapsed()); });
      form.Fortschrittsbalken->setValue(0);
      clock.start();
      const auto connection = QObject::connect(form.Fortschrittsbalken, &QProgressBar::valueChanged,
                                               [&](int) { moves.push_back(clock.nsecsElapsed()); });
      probe.start();
      const auto start = Clock::now();
      const bool ok = form.AutoUpdate().DownloadUpdate();
      const double ms = Ms(Clock::now() - start);
      const qint64 endNs = clock.nsecsElapsed();
      probe.stop();
      QObject::disconnect(connection);
      if (!ok || fs::file_size(folder / "tarvoserver-setup") != setup.size()) {
        std::fprintf(stderr, "the window's download failed (see %s)\n", (folder / "tarvoserver.log").c_str());
        rc = 1;
        break;
      }
      double late = 0;
      qint64 previous = 0;
      for (qint64 t : ticks) {
        late = std::max(late, (t - previous) / 1e6 - 5.0);
        previous = t;
      }
      late = std::max(late, (endNs - previous) / 1e6 - 5.0);
      double gap = 0;
      previous = 0;
      for (qint64 t : moves) {
        gap = std::max(gap, (t - previous) / 1e6);
        previous = t;
      }
      gap = std::max(gap, (endNs - previous) / 1e6);

      const double b = BareDownload("localhost", platform.HttpsPort(), testplatform::kSetupPath,
                                    (folder / "bare-setup").string());
      if (fs::file_size(folder / "bare-setup") != setup.size()) {
        std::fprintf(stderr, "the bare download was short\n");
        rc = 1;
        break;
      }
      ours.push_back(ms);
      bare.push_back(b);
      ratios.push_back(b / ms);
      worstLate.push_back(late);
      worstGap.push_back(gap);
      std::printf("%-6d %12.1f %12.1f %8.2f %14.1f %16.1f %8zu\n", r + 1, ms, b, b / ms, late, gap, moves.size());
    }
    if (rc == 0)
      std::printf("median %12.1f %12.1f %8.2f %14.1f %16.1f   (%d MB, throughput ratio = bare ms / window ms)\n",
                  Median(ours), Median(bare), Median(ratios), Median(worstLate), Median(worstGap), megabytes);
  }
  TDXLogger::Finalize();
  fs::remove_all(folder);
  return rc;
}
