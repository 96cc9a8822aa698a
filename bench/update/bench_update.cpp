// The setup download of the main window against a bare POCO download of the
// same file from the same test platform over HTTPS, in turns, in one run;
// during each window download a 5 ms timer on the GUI thread measures how
// late the event loop serves it (and, for comparison, an idle loop for as
// long), and the progress bar's changes are timed.
//
//   build/bench/bench_update [rounds=3] [megabytes=50] [--remote]
//
// Prints one line per round, the medians and the worst round of each
// column. Run it on a quiet machine or compare the ratios only: both
// downloads share the machine in the same run.
// The platform runs in this process; with --remote it runs as a process of
// its own at nice 15, closer to a platform elsewhere, whose TLS work does not
// compete with the window for this machine's processors.
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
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
  if (response.getStatus() != 200)
    throw std::runtime_error("bare download: status " + std::to_string(response.getStatus()));
  return Ms(end - start);
}

}  // namespace

// The test platform as a process of its own at low priority; ended when
// its standard input closes.
class RemotePlatform {
 public:
  RemotePlatform(const fs::path& folder, const std::string& setupFile) {
    std::vector<std::string> args = {
        "-n", "15", TARVO_TESTPLATFORM_BIN, "--tls-dir", (folder / "remote").string(), "--setup-file", setupFile};
    handle_ = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch("nice", args, &in_, &out_, nullptr));
    Poco::PipeInputStream lines(out_);
    std::string word;
    while (lines >> word)
      if (word == "READY") {
        lines >> httpPort_ >> httpsPort_;
        break;
      }
    if (httpsPort_ == 0) throw std::runtime_error("the test platform did not start");
  }
  ~RemotePlatform() {
    in_.close();
    out_.close();
    handle_->wait();
  }
  int HttpsPort() const { return httpsPort_; }
  std::string HttpsUrl() const { return "https://localhost:" + std::to_string(httpsPort_); }

 private:
  Poco::Pipe in_, out_;
  std::unique_ptr<Poco::ProcessHandle> handle_;
  int httpPort_ = 0, httpsPort_ = 0;
};

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool remote = false;
  for (int i = 1; i < argc; ++i)
    (std::string(argv[i]) == "--remote" ? (void)(remote = true) : numbers.push_back(argv[i]));
  const int rounds = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0].c_str())) : 3;
  const int megabytes = numbers.size() > 1 ? std::max(1, std::atoi(numbers[1].c_str())) : 50;
  const fs::path folder = fs::temp_directory_path() / ("tarvo-bench-update-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto tls = testplatform::MakeTestCertificates((folder / "certs").string());
  ::setenv("SSL_CERT_FILE", (folder / (remote ? "remote" : "certs") / "ca.pem").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TDXLogger::Initialize((folder / "tarvoserver.log").string());
  int rc = 0;
  {
    QApplication app(argc, argv);
    std::string setup(static_cast<size_t>(megabytes) << 20, '\0');
    for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<char>((i * 131) >> 7);
    std::unique_ptr<testplatform::TTestPlatform> local;
    std::unique_ptr<RemotePlatform> elsewhere;
    if (remote) {
      std::ofstream((folder / "setup.bin"), std::ios::binary) << setup;
      elsewhere = std::make_unique<RemotePlatform>(folder, (folder / "setup.bin").string());
    } else {
      local = std::make_unique<testplatform::TTestPlatform>(&tls);
      local->SetSetupBytes(setup);
    }
    const int httpsPort = remote ? elsewhere->HttpsPort() : local->HttpsPort();
    {
      std::ofstream ini(folder / "tarvoserver.ini", std::ios::binary);
      ini << "WEBPLATTFORM-URL=" << (remote ? elsewhere->HttpsUrl() : local->HttpsUrl())
          << "\r\nTARVO-SERVER-PORT=0\r\n";
    }
    THauptForm form(folder.string() + "/", {});

    std::vector<double> ours, bare, ratios, worstLate, worstGap, idleLates;
    std::printf("%-6s %12s %12s %8s %14s %14s %16s %8s\n", "round", "window ms", "bare ms", "ratio", "late max ms",
                "idle late ms", "bar gap max ms", "moves");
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

      // The same watch over an idle loop for as long: the machine's own share.
      double idleLate = 0;
      {
        QElapsedTimer idleClock;
        qint64 last = 0;
        QTimer idleProbe;
        idleProbe.setTimerType(Qt::PreciseTimer);
        idleProbe.setInterval(5);
        QObject::connect(&idleProbe, &QTimer::timeout, [&] {
          const qint64 t = idleClock.nsecsElapsed();
          idleLate = std::max(idleLate, (t - last) / 1e6 - 5.0);
          last = t;
        });
        QEventLoop idle;
        QTimer::singleShot(static_cast<int>(ms) + 1, &idle, &QEventLoop::quit);
        idleClock.start();
        idleProbe.start();
        idle.exec();
      }

      const double b = BareDownload("localhost", httpsPort, testplatform::kSetupPath, (folder / "bare-setup").string());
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
      idleLates.push_back(idleLate);
      std::printf("%-6d %12.1f %12.1f %8.2f %14.1f %14.1f %16.1f %8zu\n", r + 1, ms, b, b / ms, late, idleLate, gap,
                  moves.size());
    }
    if (rc == 0)
      std::printf("median %12.1f %12.1f %8.2f %14.1f %14.1f %16.1f   (%d MB; ratio = bare ms / window ms)\n",
                  Median(ours), Median(bare), Median(ratios), Median(worstLate), Median(idleLates), Median(worstGap),
                  megabytes);
    if (rc == 0)
      std::printf(
          "worst  %12.1f %12.1f %8.2f %14.1f %14.1f %16.1f   (the worst round of each column)\n",
          *std::max_element(ours.begin(), ours.end()), *std::max_element(bare.begin(), bare.end()),
          *std::min_element(ratios.begin(), ratios.end()), *std::max_element(worstLate.begin(), worstLate.end()),
          *std::max_element(idleLates.begin(), idleLates.end()), *std::max_element(worstGap.begin(), worstGap.end()));
  }
  TDXLogger::Finalize();
  fs::remove_all(folder);
  return rc;
}
