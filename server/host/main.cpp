// tarvoserver: the Bridge server program. Starts the logger, the Qt
// application and the main window, runs the event loop until "Beenden" or
// until the operating system ends the program, then shuts down in reverse.
//
// Without a graphical session (session-0 mode) the windows run offscreen.
// SIGTERM and SIGINT are the counterpart of Windows ending the session:
// listener, spooler and event listener are stopped and the logger is
// finalised before the process exits with code 0. SIGHUP, as for other
// daemons, asks to read the HTTPS certificate again (a renewal tool's
// deploy hook sends it); the program goes on. Started with
// --AUTOSTART in session-0 mode, a listener that cannot be opened ends the
// program at once with a non-zero exit code (kExitListenerFailed).
//
// Run by systemd as a service of type "notify", it tells systemd when the
// listener answers and keeps pinging its watchdog while it does
// (TServiceSupervision).
#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/DXLogger.h"
#include "common/Platform.h"
#include "server/host/Dialogs.h"
#include "server/host/Haupt.h"
#include "server/host/ServiceSupervision.h"

int main(int argc, char** argv) {
  // No graphical session: nothing may wait for a display or a person.
  if (tarvo::IsSession0()) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A peer that closes its connection early must not end the process.
  tarvo::IgnoreBrokenPipe();

  tarvo::TDXLogger::Initialize();
  int rc = 0;
  {
    QApplication app(argc, argv);
    app.setApplicationName("TARVOserver");
    // Qt's own texts (context menus of the edits, standard dialogs) in
    // German; the program's boxes set their German buttons themselves.
    const bool germanQtTexts = tarvo::server::InstallGermanQtTexts(app);
    // Closing the window sends it to the tray; only "Beenden" ends.
    app.setQuitOnLastWindowClosed(false);

    QStringList arguments = app.arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();

    const int stopRequests = tarvo::StopRequests::Install();
    tarvo::server::THauptForm form(tarvo::ExecutableFolder(), arguments);
    if (!germanQtTexts) form.LogInfo("Qt's German texts (qtbase_de.qm) not found; Qt's own texts stay English");
    // Declared after the window: stopped before the context it reads goes.
    tarvo::server::TServiceSupervision supervision(form.Context(),
                                                   tarvo::server::TServiceSupervision::FromEnvironment());
    supervision.Start();
    std::unique_ptr<QSocketNotifier> notifier;
    if (stopRequests >= 0) {
      notifier = std::make_unique<QSocketNotifier>(stopRequests, QSocketNotifier::Read);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, &form, [&form, &notifier, &supervision] {
        const std::string request = tarvo::StopRequests::TakeStopRequest();
        if (request.empty()) return;
        if (request == "SIGHUP") {
          form.Host().ReloadCertificate();
          return;
        }
        notifier->setEnabled(false);  // one shut-down is enough
        supervision.Stopping();
        form.EndSession(request);
      });
    } else {
      form.LogError("Signal handling unavailable; the program ends only through \"Beenden\"");
    }
    if (const auto code = form.Host().UnattendedExitCode()) {
      // Started unattended without a listener: logged, nothing to serve.
      rc = *code;
    } else {
      form.show();
      rc = app.exec();
    }
  }
  // The writer moves lines to the file every 100 ms; give it the last ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  tarvo::TDXLogger::Finalize();
  return rc;
}
