// tarvodienst [NAME] [-INSTALL | -UNINSTALL] [-SILENT]
//
// Without a switch it runs the Watchdog in the foreground, as systemd runs
// it: SIGTERM (or SIGINT) stops, SIGUSR1 pauses, SIGUSR2 continues. The
// switches may start with '-' or '/' and are read in any letter case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/Platform.h"
#include "common/PlatformProcess.h"
#include "common/TextUtil.h"
#include "watchdog/Dienst.h"

using namespace tarvo::watchdog;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool install = false, uninstall = false, silent = false;
  for (const auto& a : args) {
    if (a.empty() || (a[0] != '-' && a[0] != '/')) continue;
    const std::string sw = tarvo::AsciiUpper(a.substr(1));
    install |= sw == "INSTALL";
    uninstall |= sw == "UNINSTALL";
    silent |= sw == "SILENT";
  }
  const std::string executable = tarvo::ExecutablePath();
  const std::string name = ServiceNameFromArgs(args);
  if (install) return InstallService(executable, name, silent);
  if (uninstall) return UninstallService(name, silent);

  std::unique_ptr<tarvo::ServiceRequests> requests;
  try {
    requests = std::make_unique<tarvo::ServiceRequests>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvodienst: %s\n", e.what());
    return 1;
  }

  TTARVOserverDienst service(executable, args, TTARVOserverDienst::SystemHooks(executable));
  service.ServiceStart();
  Clock::time_point next = Clock::now() + service.TimerPeriod();
  // Ended servers are reaped at least this often.
  constexpr std::chrono::milliseconds kIdleWake{500};
  for (;;) {
    tarvo::ReapExitedChildren();
    const bool ticking = service.TimerEnabled() && service.TimerPeriod().count() > 0;
    auto wait = kIdleWake;
    if (ticking)
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()),
                        std::chrono::milliseconds(0), kIdleWake);
    switch (requests->Wait(wait)) {
      case tarvo::ServiceRequests::Request::Stop:
        service.ServiceStop();
        return 0;
      case tarvo::ServiceRequests::Request::Pause:
        service.ServicePause();
        continue;
      case tarvo::ServiceRequests::Request::Continue:
        service.ServiceContinue();
        next = Clock::now() + service.TimerPeriod();
        continue;
      case tarvo::ServiceRequests::Request::None:
        break;
    }
    if (ticking && Clock::now() >= next) {
      service.GuardTimerTimer();
      // A long check delays the next one; ticks never pile up.
      next = Clock::now() + service.TimerPeriod();
    }
  }
}
