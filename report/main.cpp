// tarvoreport: web print mode (--WEB --POOL=N) renders the job of slot N
// headless and ends; with --VORSTART=S it gets ready first and waits for
// the server's word that the job is there (report/Vorstart.h). --ZYGOTE
// prepares once and forks such waiting workers (report/Zygote.h). Without
// --WEB the window for manual exports opens.
#include <QApplication>
#include <QGuiApplication>
#include <QHashSeed>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/DXLogger.h"
#include "common/FormatSettings.h"
#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/PlatformProcess.h"
#include "report/Druckauftrag.h"
#include "report/Haupt.h"
#include "report/TarvoFunktionen.h"
#include "report/Vorstart.h"
#include "report/Zygote.h"

using namespace tarvo;
using namespace tarvo::report;

namespace {
struct LoggerLifetime {
  LoggerLifetime() { TDXLogger::Initialize(); }
  ~LoggerLifetime() { TDXLogger::Finalize(); }
};
}  // namespace

namespace {

// The job of a web worker: with `vorstart` seconds it first gets ready and
// waits for the server's word (report/Vorstart.h). Ends the process.
[[noreturn]] void RunWebWorker(const std::string& folder, int pool, int vorstart, bool prepared,
                               const TLevelLogger& log) {
  {
    db::TIBRDATABASE datenbank;
    datenbank.Close();
    datenbank.SetDatabaseName(Konfiguration().Datenbankpfad.get());
    // Started ahead of its job: everything but the job is done before
    // the job comes; without one the worker ends here.
    if (vorstart <= 0 || WaitForJob(kVorstartChannel, datenbank, std::chrono::seconds(vorstart), log, prepared))
      RunWebPrintJob(datenbank, folder, pool, log);
    datenbank.Close();
  }
  // Everything is written and detached: end without the client library's
  // unload handler, which waits 50 ms per process, and without the GUI
  // application's clean-up, which writes nothing.
  TDXLogger::Finalize();
  std::fflush(nullptr);
  _exit(0);
}

// Headless: fonts need a GUI application, no window is shown. Always
// offscreen: an inherited display may be unreachable, and a web job must
// never depend on one. A fixed hash seed makes Qt's hash orders, and with
// them the order of the objects and the tags of the font subsets in a PDF,
// the same in every worker.
void HeadlessEnvironment() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Hashes made from now on; none of a job is made before.
  QHashSeed::setDeterministicGlobalSeed();
}

bool HasArgument(const std::vector<std::string>& args, const char* upper) {
  for (const auto& arg : args)
    if (QString::fromStdString(arg).toUpper() == upper) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  SetSystemFormatSettings(FormatSettings::FromSystemLocale());
  // --FUNKTIONEN: the script functions for template designers, then end.
  if (HasArgument(args, "--FUNKTIONEN")) {
    std::cout << TarvoFunktionenListing(TDruckEngineFastReportForm().Functions());
    return 0;
  }
  const std::string folder = ExecutableFolder();
  Konfiguration().LoadFromFile();

  // --ZYGOTE: the prepared parent of the waiting workers (report/Zygote.h).
  // No thread may run before a fork, so the log writer starts in each
  // forked worker.
  if (HasArgument(args, "--ZYGOTE")) {
    HeadlessEnvironment();
    QGuiApplication app(argc, argv);
    PrepareForJobs();
    WarmUpRendering();
    // The server forks a worker for a job at once only from a prepared
    // zygote; before, the job's own start is quicker.
    ChannelSend(kVorstartChannel, "READY\n", std::chrono::steady_clock::now() + std::chrono::seconds(2));
    const std::optional<ZygoteChild> child = RunZygote(kVorstartChannel);
    if (!child) {
      std::fflush(nullptr);
      _exit(0);
    }
    TDXLogger::Initialize();
    TLevelLogger log;
    RunWebWorker(folder, child->slot, static_cast<int>(child->idle.count()), true, log);
  }

  LoggerLifetime logger;
  TLevelLogger log;

  Arguments a;
  try {
    a = ScanArguments(args);
  } catch (const std::exception& e) {
    log.LogError(std::string("Start failed: ") + e.what());
    std::cerr << "tarvoreport: " << e.what() << "\n";
    return 2;
  }

  if (a.web) {
    HeadlessEnvironment();
    QGuiApplication app(argc, argv);
    RunWebWorker(folder, a.pool, a.vorstart, false, log);
  }

  if (IsSession0() && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  THauptForm form(folder);
  form.show();
  return app.exec();
}
