// tarvodienst: the Watchdog service. At the configured interval it asks the
// Bridge server's status page on the local port; after the configured number
// of failed checks in a row it starts a new tarvoserver from its own folder,
// unless ten or more processes named tarvoserver run already. Every
// decision is one event-log entry.
//
// TTARVOserverDienst is the service object without its loop: main.cpp
// turns signals into ServiceStop/Pause/Continue and calls GuardTimerTimer
// when the period has passed. Tests replace the check, the process count
// and the start through Hooks.
//
// Threads: one thread (the service's main loop) calls everything.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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
// The most tarvoserver processes that may run before no more are started.
inline constexpr int kServerProcessLimit = 10;
// A server this service started is given this long to come up (while it
// is alive, failed checks start no second one).
inline constexpr std::chrono::seconds kStartGrace{10};

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// The first argument that does not start with '-' or '/', else the
// default service name.
std::string ServiceNameFromArgs(const std::vector<std::string>& args);

class TTARVOserverDienst {
 public:
  struct Hooks {
    // One check; true when the server answered 200.
    std::function<bool(const std::string& port)> Check;
    // Running tarvoserver processes; raises on failure.
    std::function<int()> CountServers;
    // Starts path with args; the shell-start code (above 32: started) and
    // the new process id.
    std::function<std::pair<unsigned, int>(const std::string& path, const std::vector<std::string>& args)> Start;
    // Whether a process started earlier still runs.
    std::function<bool(int pid)> Alive;
    // One event-log entry; the default writes "<N>text\n" to stderr.
    std::function<void(Priority, const std::string&)> Log;
    std::function<std::chrono::steady_clock::time_point()> Now;
  };
  // The real hooks: HTTP check of http://localhost:PORT, /proc, posix_spawn,
  // standard error.
  static Hooks SystemHooks();

  // ServiceCreate: the folder of `executable` becomes the configuration's
  // folder; the service name is taken from `args`.
  TTARVOserverDienst(const std::string& executable, const std::vector<std::string>& args, Hooks hooks);

  void ServiceStart();
  void ServiceStop();
  void ServicePause();
  void ServiceContinue();
  // One check with what follows from it.
  void GuardTimerTimer();

  // Whether no new server may be started (see ServerLimitReached of the
  // service); `report` writes the limit line.
  bool ServerLimitReached(bool report);
  void StartServerProcess();

  const std::string& ServiceName() const { return name_; }
  int ErrorCount() const { return errorCount_; }
  // The timer: on, and its period (zero: on but never fires).
  bool TimerEnabled() const { return timerEnabled_; }
  std::chrono::milliseconds TimerPeriod() const { return period_; }

 private:
  void ReadConfiguration();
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
  // The server this service started last, and when.
  int startedPid_ = 0;
  std::chrono::steady_clock::time_point startedAt_{};
};

// INSTALL / UNINSTALL: writes or removes <unit folder>/NAME.service and
// enables or disables it with systemctl. The unit folder is
// /etc/systemd/system unless TARVO_SYSTEMD_UNIT_DIR names another; the
// command is "systemctl" unless TARVO_SYSTEMCTL names another. Returns the
// exit code of the program; messages go to standard output (unless
// `silent`) and errors to standard error.
int InstallService(const std::string& executable, const std::string& name, bool silent);
int UninstallService(const std::string& name, bool silent);
// The unit file's text.
std::string UnitFileText(const std::string& executable, const std::string& name);

}  // namespace tarvo::watchdog
