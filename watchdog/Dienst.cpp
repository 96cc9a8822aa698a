/*
 * Watches a TARVOserver process from a service, and installs or removes that service as a systemd
 * unit. TTARVOserverDienst reaches the outside world only through a Hooks bundle (probe, process
 * search and end, port test, start, log, clock); SystemHooks supplies the real ones. Each service
 * event and timer tick rereads the configuration from the program folder. A tick probes the server
 * and counts failures; once the configured attempts are used up, it ends unresponsive servers and
 * starts a new one, unless a young server is still coming up, too many run or the port is taken.
 * InstallService writes a hardened unit file and enables it, undoing its steps when systemctl
 * fails.
 */
#include "watchdog/Dienst.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/PlatformNet.h"
#include "common/PlatformProcess.h"
#include "common/TextUtil.h"
#include "server/protocol/PlatformClient.h"

namespace tarvo::watchdog {
namespace {

// The folder part keeps its trailing slash: "/opt/tarvo/watchdog" gives "/opt/tarvo/", and a bare
// name gives "./".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The server binary is looked for next to the Watchdog's own executable.
std::string ServerPathOf(const std::string& executable) { return FolderOf(executable) + "tarvoserver"; }

bool CheckServer(const std::string& port) {
  server::PlatformClientOptions o;
  o.ConnectTimeout = kCheckConnectTimeout;
  o.ReadTimeout = kCheckTimeout;
  o.Deadline = kCheckTimeout;
  o.FollowRedirects = false;
  o.MaxBodyBytes = 16 << 20;
  o.Headers = {{"Accept", kCheckAccept}};
  server::TPlatformClient client(o);
  try {
    return client.Get("http://localhost:" + port).Status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// A service name becomes a file name and a systemctl argument: letters,
// digits and "_.@-" only.
bool ValidUnitName(const std::string& name) {
  // Empty names, names over 200 characters and names with a leading dot are refused.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '@' && c != '-') return false;
  return true;
}

std::string UnitFolder() {
  const char* dir = std::getenv("TARVO_SYSTEMD_UNIT_DIR");
  // An unset or empty TARVO_SYSTEMD_UNIT_DIR falls back to the system unit folder.
  return dir && *dir ? dir : "/etc/systemd/system";
}

// Runs the systemctl command with `args`; its exit code, -1 when it could
// not be run or did not end within a minute.
int Systemctl(const std::vector<std::string>& args) {
  const char* tool = std::getenv("TARVO_SYSTEMCTL");
  // TARVO_SYSTEMCTL, when set and non-empty, names the program run in place of systemctl.
  return RunAndWait(tool && *tool ? tool : "systemctl", args, std::chrono::minutes(1));
}

std::string Join(const std::vector<std::string>& args) {
  std::string s;
  // Joins the arguments with single spaces and quotes nothing; the result is used in messages.
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

std::string ServiceNameFromArgs(const std::vector<std::string>& args) {
  // The first argument names the service unless it is empty or looks like an option or a path; the
  // unit file's ExecStart passes the name this way.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-' && args[0][0] != '/') return args[0];
  return kDefaultServiceName;
}

// Both process hooks capture the server path, computed once from the executable; EndServer passes
// it on with the grace time kEndGrace.
TTARVOserverDienst::Hooks TTARVOserverDienst::SystemHooks(const std::string& executable) {
  Hooks h;
  h.Check = CheckServer;
  h.FindServers = [path = ServerPathOf(executable)] { return FindProcessesByExecutable(path); };
  h.EndServer = [path = ServerPathOf(executable)](int pid, std::string& error) {
    return EndProcess(pid, path, kEndGrace, error);
  };
  // A port text that is not a number is reported as free.
  h.PortHeld = [](const std::string& port) {
    int number = 0;
    return TryParseInt(port, number) && PortInUse(number);
  };
  h.Start = [](const std::string& path, const std::vector<std::string>& args) {
    const StartResult r = StartDetached(path, args);
    return std::make_pair(r.Code, r.Pid);
  };
  h.Log = [](Priority p, const std::string& text) {
    // Each line is prefixed with the numeric priority in angle brackets, the form the systemd
    // journal reads from standard error.
    const std::string line = "<" + std::to_string(static_cast<int>(p)) + ">" + text + "\n";
    WriteStandardError(line);
  };
  // A steady clock keeps start grace and answer times right when the wall clock is changed.
  h.Now = [] { return std::chrono::steady_clock::now(); };
  return h;
}

TTARVOserverDienst::TTARVOserverDienst(const std::string& executable, const std::vector<std::string>& args, Hooks hooks)
    : hooks_(std::move(hooks)), folder_(FolderOf(executable)), name_(ServiceNameFromArgs(args)) {
  // The base path is set first so that the configuration is read from the program folder.
  Konfiguration().BasisPfad = folder_;
  EventLogInfo(
      "\xC3\x9C"
      "berwachung des TARVOservers initialisiert | Dienstname=" +
      name_);
}

void TTARVOserverDienst::Log(Priority priority, const std::string& text) {
  try {
    // Without a Log hook the text is dropped.
    if (hooks_.Log) hooks_.Log(priority, text);
  } catch (...) {
    // The event log never stops the service.
  }
}

// Reread on every event and tick, so edits to the settings file take effect at the next check
// without a restart.
void TTARVOserverDienst::ReadConfiguration() {
  TKonfiguration& k = Konfiguration();
  k.BasisPfad = folder_;
  k.LoadFromFile();
  port_ = k.TarvoServerPort.get();
  interval_ = k.FDienstInterval.get();
  attempts_ = k.FDienstVersuche.get();
}

void TTARVOserverDienst::ServiceStart() {
  ReadConfiguration();
  errorCount_ = 0;
  // Seconds become milliseconds in 64 bits: an interval of 30 gives 30000 ms.
  period_ = std::chrono::milliseconds(int64_t{interval_} * 1000);
  timerEnabled_ = true;
  EventLogInfo(
      "\xC3\x9C"
      "berwachung des TARVOservers gestartet | Port: " +
      port_ + " | Intervall: " + std::to_string(interval_) + " | Versuche: " + std::to_string(attempts_));
}

void TTARVOserverDienst::ServiceStop() {
  ReadConfiguration();
  timerEnabled_ = false;
  EventLogInfo(
      "\xC3\x9C"
      "berwachung des TARVOservers beendet | Port: " +
      port_);
}

void TTARVOserverDienst::ServicePause() {
  ReadConfiguration();
  timerEnabled_ = false;
  EventLogInfo(
      "\xC3\x9C"
      "berwachung des TARVOservers pausiert | Port: " +
      port_);
}

void TTARVOserverDienst::ServiceContinue() {
  ReadConfiguration();
  // Clamps the count to attempts-1, so the next failed check after a pause reaches the limit again
  // and logs the error once more; with attempts 3, a count of 4 becomes 2.
  if (errorCount_ > attempts_ - 1) errorCount_ = attempts_ - 1;
  period_ = std::chrono::milliseconds(int64_t{interval_} * 1000);
  timerEnabled_ = true;
  EventLogInfo(
      "\xC3\x9C"
      "berwachung des TARVOservers fortgesetzt | Port: " +
      port_ + " | Intervall: " + std::to_string(interval_) + " | Versuche: " + std::to_string(attempts_));
}

// The count rises only while it is at most attempts, so it stops at attempts+1. With attempts 3,
// failures one and two log warnings, the third logs an error and calls Recover(true), and each
// later failure calls Recover(false) so the limit message is not repeated.
void TTARVOserverDienst::GuardTimerTimer() {
  ReadConfiguration();
  bool ok = false;
  try {
    ok = hooks_.Check(port_);
  } catch (...) {
    ok = false;
  }
  if (ok) {
    // Recovery is logged only when at least one failure was counted; a success also lets the
    // port-held message appear again.
    if (errorCount_ > 0) EventLogInfo("TARVOserver wieder erreichbar | Port: " + port_);
    errorCount_ = 0;
    lastAnswer_ = hooks_.Now();
    portHeldReported_ = false;
    return;
  }
  if (errorCount_ <= attempts_) ++errorCount_;
  const std::string what = "TARVOserver nicht erreichbar | Port: " + port_;
  if (errorCount_ < attempts_) {
    EventLogWarning(std::to_string(errorCount_) + ". Versuch | " + what);
    return;
  }
  if (errorCount_ == attempts_) EventLogError("Fehler | " + what);
  Recover(errorCount_ == attempts_);
}

void TTARVOserverDienst::Recover(bool report) {
  std::vector<RunningProcess> servers;
  try {
    servers = hooks_.FindServers();
  } catch (const std::exception& e) {
    EventLogError(std::string("Ermittlung der laufenden TARVOserver-Prozesse fehlgeschlagen | ") + e.what());
    return;
  }
  // A server that has not answered since it started and is still within
  // its start grace is coming up: neither ended nor joined by a second one.
  const auto now = hooks_.Now();
  for (const RunningProcess& s : servers) {
    // A server has answered when the last good check came after its start time, which is now minus
    // its age.
    const bool answeredSinceStart = lastAnswer_ && *lastAnswer_ >= now - s.Age;
    // A single young server that has not answered yet stops the whole recovery for this tick:
    // nothing is ended or started.
    if (s.Age < kStartGrace && !answeredSinceStart) return;
  }
  // The others hold the port or sit idle: either way none of them serves.
  for (const RunningProcess& s : servers) {
    const std::string pid = std::to_string(s.Pid);
    EventLogError("TARVOserver antwortet nicht und wird beendet | PID: " + pid + " | Port: " + port_);
    std::string why;
    bool ended = false;
    try {
      // A failure to end one server is logged and the loop goes on with the next.
      ended = hooks_.EndServer(s.Pid, why);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!ended) EventLogError("TARVOserver konnte nicht beendet werden | PID: " + pid + " | " + why);
  }
  // The servers are counted again after the ending, so any that would not end still count toward
  // the limit.
  if (ServerLimitReached(report)) return;
  // A new server could not open the port; it is not started until the port
  // is free.
  bool held = false;
  try {
    held = hooks_.PortHeld(port_);
  } catch (...) {
    held = false;
  }
  // The port-held error is logged once until a check succeeds; each later tick tries the start
  // again.
  if (held) {
    if (!portHeldReported_) EventLogError("TARVOserver wird nicht gestartet | Port belegt | Port: " + port_);
    portHeldReported_ = true;
    return;
  }
  StartServerProcess();
}

bool TTARVOserverDienst::ServerLimitReached(bool report) {
  try {
    const int count = static_cast<int>(hooks_.FindServers().size());
    if (count >= kServerProcessLimit) {
      if (report) EventLogError("Maximale Anzahl an TARVOserver-Prozessen bereits gestartet: " + std::to_string(count));
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    EventLogError(std::string("Ermittlung der laufenden TARVOserver-Prozesse fehlgeschlagen | ") + e.what());
    // Without a count, no further server is started.
    return true;
  }
}

void TTARVOserverDienst::StartServerProcess() {
  const std::string path = ServerPath();
  const std::vector<std::string> args = {"--AUTOSTART"};
  // The command text is only for the log; the arguments go to the hook as a list.
  const std::string command = path + " " + Join(args);
  try {
    const auto [code, pid] = hooks_.Start(path, args);
    (void)pid;
    const std::string text = ShellExecuteResultText(code);
    // Success is judged only by the result text being exactly OK.
    if (text == "OK") {
      EventLogInfo("TARVOserver gestartet | " + command + " | Port: " + port_);
    } else {
      EventLogError("TARVOserver konnte nicht gestartet werden | " + command + " | " + text);
    }
  } catch (const std::exception& e) {
    EventLogError("TARVOserver konnte nicht gestartet werden | " + command + " | " + e.what());
  }
}

namespace {

// A path as one word of a unit file: in double quotes, with backslash,
// quote and the specifier sign escaped.
std::string UnitQuoted(const std::string& path) {
  // /opt/a"b%c becomes "/opt/a\"b%%c"; the doubled percent sign keeps systemd from reading it as a
  // specifier.
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"')
      out += '\\';
    else if (c == '%')
      out += '%';
    out += c;
  }
  return out + "\"";
}

// A path a unit file can hold: absolute, no control characters.
bool UnitPathAllowed(const std::string& path) {
  // Control characters, newlines among them, would split the unit file into extra lines, so they
  // are refused.
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

std::string UnitFileText(const std::string& executable, const std::string& name, const std::string& user) {
  // ReadWritePaths gets the program folder without its trailing slash.
  const std::string folder = WithoutTrailingSlash(FolderOf(executable));
  // The name is written into ExecStart and SyslogIdentifier unquoted; InstallService checks it
  // with ValidUnitName first.
  std::string text = "[Unit]\nDescription=" + std::string(kDisplayName) + " (" + name +
                     ")\n"
                     "After=network-online.target\n"
                     "Wants=network-online.target\n"
                     "\n"
                     "[Service]\n"
                     "Type=simple\n"
                     "ExecStart=" +
                     UnitQuoted(executable) + " " + name + "\nSyslogIdentifier=" + name +
                     "\n"
                     "Restart=on-failure\n"
                     "RestartSec=5\n"
                     // Stopping the service stops the Watchdog, not the servers it started.
                     "KillMode=process\n";
  // The Watchdog and the servers it starts run as the owner of the program
  // folder; only a folder of root's makes them root.
  if (!user.empty()) text += "User=" + user + "\n";
  // Everything but the program folder (settings, logs, report files, the
  // update) is read-only; the per-user template folder may be read.
  text += "ProtectSystem=strict\nReadWritePaths=" + UnitQuoted(folder) +
          "\n"
          "ProtectHome=read-only\n"
          "PrivateTmp=yes\n"
          "PrivateDevices=yes\n"
          "PrivateMounts=yes\n"
          "NoNewPrivileges=yes\n"
          "CapabilityBoundingSet=\n"
          "AmbientCapabilities=\n"
          "RestrictSUIDSGID=yes\n"
          "ProtectKernelTunables=yes\n"
          "ProtectKernelModules=yes\n"
          "ProtectKernelLogs=yes\n"
          "ProtectControlGroups=yes\n"
          "ProtectClock=yes\n"
          "ProtectHostname=yes\n"
          // The Watchdog finds its servers in /proc: they run as the same user.
          "ProtectProc=invisible\n"
          // HTTP in and out, the database client, the interface list (netlink)
          // and local sockets.
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
          "RestrictNamespaces=yes\n"
          "RestrictRealtime=yes\n"
          "LockPersonality=yes\n"
          "RemoveIPC=yes\n"
          "KeyringMode=private\n"
          "SystemCallArchitectures=native\n"
          "SystemCallFilter=@system-service\n"
          "SystemCallFilter=~@privileged\n"
          "SystemCallErrorNumber=EPERM\n"
          "UMask=0027\n"
          "\n"
          "[Install]\n"
          "WantedBy=multi-user.target\n";
  return text;
}

// Checks the name and the path, finds the folder's owner, writes the unit file, reloads systemd,
// then enables and starts the unit; each failure returns 1 with a message.
int InstallService(const std::string& executable, const std::string& name, bool silent) {
  if (!ValidUnitName(name)) {
    std::cerr << "Invalid service name \"" << name << "\"\n";
    return 1;
  }
  if (!UnitPathAllowed(executable)) {
    std::cerr << "Service " << name << " could not be installed: unusable program path " << executable << "\n";
    return 1;
  }
  const std::string folder = WithoutTrailingSlash(FolderOf(executable));
  int uid = -1;
  std::string owner;
  if (!FileOwner(folder, uid, owner)) {
    std::cerr << "Service " << name << " could not be installed: cannot tell the owner of " << folder << "\n";
    return 1;
  }
  const std::string file = UnitFolder() + "/" + name + ".service";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // A folder owned by uid 0 passes an empty user, which leaves User= out so the service runs as
    // root.
    out << UnitFileText(executable, name, uid == 0 ? std::string() : owner);
    out.close();
    // close() flushes the stream, so checking it afterwards also catches failed writes.
    if (!out) {
      std::cerr << "Service " << name << " could not be installed: cannot write " << file << "\n";
      return 1;
    }
  }
  for (const auto& args : {std::vector<std::string>{"daemon-reload"},
                           // Watching from now on, and with every start of the machine.
                           std::vector<std::string>{"enable", "--now", name + ".service"}}) {
    // The first systemctl failure skips the rest of the list.
    const int rc = Systemctl(args);
    if (rc != 0) {
      std::cerr << "Service " << name << " could not be installed: systemctl " << Join(args) << " failed (" << rc
                << ")\n";
      // Nothing half-installed stays behind.
      Systemctl({"disable", name + ".service"});
      // Failures while undoing are ignored; the original failure is the one reported.
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      Systemctl({"daemon-reload"});
      return 1;
    }
  }
  if (!silent)
    std::cout << "Service " << name << " installed and started successfully (user " << (uid == 0 ? "root" : owner)
              << ").\n";
  return 0;
}

int UninstallService(const std::string& name, bool silent) {
  if (!ValidUnitName(name)) {
    std::cerr << "Invalid service name \"" << name << "\"\n";
    return 1;
  }
  const std::string file = UnitFolder() + "/" + name + ".service";
  // disable --now also stops the running Watchdog; when it fails, the unit file is left in place.
  const int rc = Systemctl({"disable", "--now", name + ".service"});
  if (rc != 0) {
    std::cerr << "Service " << name << " could not be removed: systemctl disable --now " << name << ".service failed ("
              << rc << ")\n";
    return 1;
  }
  std::error_code removeError;
  std::filesystem::remove(file, removeError);  // a missing file is no error
  if (removeError) {
    std::cerr << "Service " << name << " could not be removed: cannot delete " << file << ": " << removeError.message()
              << "\n";
    return 1;
  }
  // The reload runs after the file is gone so that systemd forgets the unit.
  const int reload = Systemctl({"daemon-reload"});
  if (reload != 0) {
    std::cerr << "Service " << name << " could not be removed: systemctl daemon-reload failed (" << reload << ")\n";
    return 1;
  }
  if (!silent) std::cout << "Service " << name << " stopped and removed successfully.\n";
  return 0;
}

}  // namespace tarvo::watchdog
