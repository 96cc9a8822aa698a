// RefreshUI of the main window with a running listener (spooler and
// listener started by --AUTOSTART) and open connections counted in the
// status bar, against the bare work it cannot avoid: setting the texts of
// the six status panels and the tray hint and one pass of the event loop.
// Offscreen; run from the build folder:
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_window --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "common/DXLogger.h"
#include "server/host/Haupt.h"

namespace {

using namespace tarvo;
using namespace tarvo::server;

constexpr int kOpenConnections = 8;

std::string Folder() {
  static const std::string folder = [] {
    std::string f = "/tmp/tarvo-bench-window-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(f);
    return f;
  }();
  return folder;
}

// The running window, made once: its listener holds kOpenConnections.
struct RunningWindow {
  RunningWindow() {
    int port = 0;
    {
      Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
      port = probe.address().port();
    }
    std::ofstream(Folder() + "tarvoserver.ini", std::ios::binary)
        << "TARVO-SERVER-PORT=" << port << "\r\nDATENBANKPFAD=localhost/3050:/tmp/bench.fdb\r\n"
        << "DIENST=JA\r\nDIENST-NAME=TARVOserverM1\r\nAUTO-UPDATE=JA\r\n";
    form = std::make_unique<THauptForm>(Folder(), QStringList{"--AUTOSTART"});
    form->show();
    for (int i = 0; i < kOpenConnections; ++i)
      connections.emplace_back(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    // Until the listener has counted them all (bounded).
    for (int i = 0; i < 500 && form->Host().Connections() < kOpenConnections; ++i) {
      Poco::Thread::sleep(10);
    }
    form->RefreshUI();
  }
  std::unique_ptr<THauptForm> form;
  std::vector<Poco::Net::StreamSocket> connections;
};

// Destroyed by main() while the application still exists.
std::unique_ptr<RunningWindow> gWindow;

RunningWindow& Window() {
  if (!gWindow) gWindow = std::make_unique<RunningWindow>();
  return *gWindow;
}

// Every round changes the update panel and the progress bar, as during a
// download, so that both sides repaint.
void BM_RawPanelTexts(benchmark::State& state) {
  auto& w = Window();
  int n = 0;
  for (auto _ : state) {
    ++n;
    for (int i = 0; i < 5; ++i) w.form->Statuszeile[i]->setText(QString("Panel %1").arg(i));
    w.form->Statuszeile[5]->setText(n % 2 ? QString::fromUtf8("Update verfügbar!") : QString());
    w.form->Fortschrittsbalken->setValue(n % 101);
    w.form->TrayIcon->setToolTip("Port 1 -- GESTARTET -- localhost");
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
}
BENCHMARK(BM_RawPanelTexts)->Unit(benchmark::kMicrosecond);

void BM_RefreshUI(benchmark::State& state) {
  auto& w = Window();
  int n = 0;
  for (auto _ : state) {
    ++n;
    w.form->UpdateAvailable = n % 2;
    w.form->Fortschritt = n % 101;
    w.form->RefreshUI();
  }
  state.counters["connections"] = w.form->Host().Connections();
  const bool shown = w.form->Statuszeile[1]->text() == "GESTARTET" &&
                     w.form->Statuszeile[2]->text() == QString("Verbindungen: %1").arg(kOpenConnections);
  if (!shown) state.SkipWithError("the window does not show the running server and its connections");
}
BENCHMARK(BM_RefreshUI)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  TDXLogger::Initialize(Folder() + "bench.log");
  {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gWindow.reset();
  }
  TDXLogger::Finalize();
  std::filesystem::remove_all(Folder());
  return 0;
}
