// tarvodienst: the Watchdog service. At the configured interval it asks the
// Bridge server's status page on the local port; after the configured number
// of failed checks in a row it ends the servers of its own installation
// that do not answer (the tarvoserver in its own folder) and starts a new
// one, unless ten or more of them run already or the port is still taken.
// Every decision is one event-log entry.
//
// TTARVOserverDienst is the service object without its loop: main.cpp
// turns signals into ServiceStop/Pause/Continue and calls GuardTimerTimer
// when the period has passed. Tests replace the check, the process scan,
// the end of a process, the port test and the start through Hooks.
//
// Threads: one thread (the service's main loop) calls everything.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/PlatformProcess.h"

namespace tarvo::watchdog {

inline constexpr const char* kDefaultServiceName = "TARVOserverDienst";
inline constexpr const char* kDisplayName = "TARVOserver Dienst";
inline constexpr const char* kCheckAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
// Bounds of the check. The status page answers within its own outbound
// bound (3 s) or its database connect bound (5 s), whichever is longer;
// ten seconds leave room for a loaded machine while a hung server still
// counts as a failure well before the default interval of 20 s is over.
inline constexpr std::chrono::milliseconds kCheckConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kCheckTimeout{10000};
// The most servers of the installation that may run before no more are
// started.
inline constexpr int kServerProcessLimit = 10;
// A server is not judged while it comes up: until it has answered once, or
// until it has run this long. An honest start (Qt, the spooler, the
// listener, the first database attachment with its 5 s connect bound) takes
// a few seconds even with a cold disk cache after boot; a minute leaves
// room for a loaded machine and is three default intervals, so a server
// that has not answered by then is taken for hung and replaced.
inline constexpr std::chrono::seconds kStartGrace{60};
// A server that does not answer is asked to end (SIGTERM) and killed when
// it still runs this long after; as long again is allowed for the kill.
inline constexpr std::chrono::seconds kEndGrace{5};

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// The first argument that does not start with '-' or '/', else the
// default service name.
std::string ServiceNameFromArgs(const std::vector<std::string>& args);

class TTARVOserverDienst {
 public:
  struct Hooks {
    // One check; true when the server answered 200.
    std::function<bool(const std::string& port)> Check;
    // The running servers of this installation (its folder's
    // tarvoserver) with their ages; raises on failure.
    std::function<std::vector<RunningProcess>()> FindServers;
    // Ends one of them (SIGTERM, SIGKILL after kEndGrace); false with the
    // reason when it still runs.
    std::function<bool(int pid, std::string& error)> EndServer;
    // Whether the port is still taken by some listener.
    std::function<bool(const std::string& port)> PortHeld;
    // Starts path with args; the shell-start code (above 32: started) and
    // the new process id.
    std::function<std::pair<unsigned, int>(const std::string& path, const std::vector<std::string>& args)> Start;
    // One event-log entry; the default writes "<N>text\n" to stderr.
    std::function<void(Priority, const std::string&)> Log;
    std::function<std::chrono::steady_clock::time_point()> Now;
  };
  // The real hooks for the Watchdog program at `executable`: HTTP check of
  // http://localhost:PORT, the servers of its folder in /proc, signals, a
  // bind test of the port, posix_spawn, standard error.
  static Hooks SystemHooks(const std::string& executable);

  // ServiceCreate: the folder of `executable` becomes the configuration's
  // folder; the service name is taken from `args`.
  TTARVOserverDienst(const std::string& executable, const std::vector<std::string>& args, Hooks hooks);

  void ServiceStart();
  void ServiceStop();
  void ServicePause();
  void ServiceContinue();
  // One check with what follows from it.
  void GuardTimerTimer();

  // Whether no new server may be started: kServerProcessLimit or more
  // servers of this installation run, or they cannot be counted. `report`
  // writes the limit line.
  bool ServerLimitReached(bool report);
  void StartServerProcess();
  // The server's path: this folder's tarvoserver.
  std::string ServerPath() const { return folder_ + "tarvoserver"; }

  const std::string& ServiceName() const { return name_; }
  int ErrorCount() const { return errorCount_; }
  // The timer: on, and its period (zero: on but never fires).
  bool TimerEnabled() const { return timerEnabled_; }
  std::chrono::milliseconds TimerPeriod() const { return period_; }

 private:
  void ReadConfiguration();
  // After the threshold failure: the servers that do not answer are ended,
  // then a new one is started if the limit and the port allow it.
  void Recover(bool report);
  void EventLogError(const std::string& text) { Log(Priority::Error, text); }
  void EventLogWarning(const std::string& text) { Log(Priority::Warning, text); }
  void EventLogInfo(const std::string& text) { Log(Priority::Info, text); }
  void Log(Priority priority, const std::string& text);

  Hooks hooks_;
  std::string folder_;  // with trailing '/'
  std::string name_;
  int errorCount_ = 0;
  bool timerEnabled_ = false;
  std::chrono::milliseconds period_{0};
  // Read from the configuration at every event.
  std::string port_ = "50600";
  int interval_ = 20;
  int attempts_ = 3;
  // When the server last answered; a server started after it has not.
  std::optional<std::chrono::steady_clock::time_point> lastAnswer_;
  // The port-taken line was written in this outage.
  bool portHeldReported_ = false;
};

// INSTALL: writes <unit folder>/NAME.service, then enables and starts it
// with systemctl (a failure removes it again). UNINSTALL: stops and
// disables it, removes the file and reloads systemd. The unit folder is
// /etc/systemd/system unless TARVO_SYSTEMD_UNIT_DIR names another; the
// command is "systemctl" unless TARVO_SYSTEMCTL names another. Returns the
// exit code of the program (0 only when every step succeeded); messages go
// to standard output (unless `silent`) and errors to standard error.
int InstallService(const std::string& executable, const std::string& name, bool silent);
int UninstallService(const std::string& name, bool silent);
// The unit file's text: the Watchdog at `executable` with the service name
// as its argument, run as `user` (empty: root), hardened so that it can
// write only its program folder.
std::string UnitFileText(const std::string& executable, const std::string& name, const std::string& user);

}  // namespace tarvo::watchdog
