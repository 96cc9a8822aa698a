// The Bridge server's host logic without a window: the start-up sequence of
// the main window, start and stop of the HTTP listener together with the
// report spooler and the database event listener, the taking over of the
// settings fields into the configuration, and the hand-off of display
// refreshes to the GUI thread.
//
// The main window (THauptForm) owns one ServerHost and forwards its buttons
// and events to it; tests drive it with a plain HostView and no display.
//
// Threads: everything here runs on the GUI thread. The listener's
// connection threads count open connections in ServerContext, ask for
// refreshes through ServerContext::PostRefreshUI (not in session-0 mode) and
// log "HTTP-Server-Exception: " for errors that escape a request. Errors
// travel as exceptions (std::runtime_error and derived) with a message
// text; the host logs that text and gives the window a German sentence for
// it (HostMessages.h). A watch of its own checks the database while the
// server runs (TDatabaseWatch) and hands each outcome to the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/DXLogger.h"
#include "server/ServerContext.h"
#include "server/host/DatabaseWatch.h"
#include "server/host/SettingsFields.h"

namespace tarvo::server {

class TWebServer;
class TEventForwarder;  // server/host/EventForwarder.h

// Number of the message that asks the main window to refresh its display
// (WM_APP + 1). Here it is the type of a queued Qt event.
inline constexpr int CM_REFRESH_UI = 32769;

// Exit code of a server started unattended (--AUTOSTART without a graphical
// session) whose listener could not be opened: nobody could read a window,
// and a process that serves nothing must not stay behind.
inline constexpr int kExitListenerFailed = 2;

// Items of the log level box, index 0 to 4.
inline constexpr const char* kLogLevelItems[] = {"OFF", "ERROR", "INFO", "TRACE", "DEBUG"};

// What the host needs from its window; every call on the GUI thread.
class HostView {
 public:
  virtual ~HostView() = default;
  // Native handle of the window as a number (logged at start-up).
  virtual std::uintptr_t WindowHandle() const = 0;
  virtual HostSettingsFields ReadSettingsFields() const = 0;
  virtual void ShowSettingsFields(const HostSettingsFields& fields) = 0;
  // Brings the controls up to date; runs on the GUI thread only.
  virtual void RefreshUI() = 0;
  // Reports an error to the person at the window. In session-0 mode it must
  // not wait for anybody.
  virtual void ShowError(const std::string& message) = 0;
  // Runs `call` later on the GUI thread (a queued call); any thread may ask.
  // A view without an event loop of its own runs it on the calling thread.
  virtual void RunOnGuiThread(std::function<void()> call) { call(); }
  // Starts (true) or stops the event listener's one-minute guard timer,
  // whose tick calls ServerHost::DBGuardTimerTimer.
  virtual void SetGuardTimer(bool enabled) { (void)enabled; }
  // Whether the host watches the database for this view: only a view whose
  // RunOnGuiThread really queues onto its own thread may say yes (the
  // watch reports from a thread of its own).
  virtual bool WatchesDatabase() const { return false; }
  // A notice that needs no answer (the database stopped answering); must
  // not wait for anybody.
  virtual void ShowNotice(const std::string& text) { (void)text; }
  // Puts the cursor into the settings field a check refused.
  virtual void FocusField(SettingsField field) { (void)field; }
};

// What the window knows of the database: nothing while the server is
// stopped, then the outcome of the last check.
struct HostDatabaseState {
  enum class State { Unchecked, Checking, Ok, Failed };
  State Value = State::Unchecked;
  std::string Path;
  std::string Error;  // the database server's message when Failed
};

class ServerHost : public TLevelLogger {
 public:
  // `context` and `view` must outlive the host.
  ServerHost(ServerContext& context, HostView& view);
  // Stops the listener when it still runs (destroying an active listener
  // closes it); does not touch the configuration file.
  ~ServerHost() override;
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  // The window's start-up sequence: configuration from `basisPfad` (folder
  // of the executable, trailing '/'), session id, the start-up log lines,
  // the settings fields, the first refresh, and for an argument
  // "--AUTOSTART" (any letter case) the start of spooler, listener and
  // event listener. A failure of that start is logged and shown through
  // HostView::ShowError; start-up itself continues. In session-0 mode a
  // listener that is not running after the autostart ends the session
  // (EndSession) and sets UnattendedExitCode: the caller ends the program
  // with it instead of running the window.
  void FormCreate(const std::string& basisPfad, const std::vector<std::string>& args);

  // "Starten": StartSpooler, StartServer, StartEventListener. Raises the
  // error of the step that failed; earlier steps stay done.
  void ButtonStartClick();
  // "Anhalten": StopEventListener, StopServer, StopSpooler.
  void ButtonStopClick();
  // "Beenden" after the person said Yes: ApplySettings and StopSpooler,
  // both ignoring errors. The caller then ends the application.
  void PrepareEnd();
  // The process is told to end by the operating system (SIGTERM, SIGINT:
  // the session ends): event listener, listener and spooler are stopped.
  // The configuration file is not written.
  void EndSession(const std::string& reason);

  // Starts the HTTP listener unless it is active: ApplySettings, then binds
  // the configured port and starts watching the database. Raises
  // ESettingsField for a refused field or port and std::runtime_error when
  // the port cannot be bound; the listener then stays stopped.
  // With HTTPS configured, a certificate chain or key that cannot be used
  // raises TTlsError (German text; the English one is logged) and the
  // listener stays stopped. After a start the warnings of ListenerWarnings
  // are logged at error level.
  void StartServer();
  void StopServer();
  bool Active() const;
  // SIGHUP: reads the listener's certificate chain and key again while it
  // speaks HTTPS. A renewed certificate serves the next connection; one
  // that cannot be used is logged and shown (HostView::ShowError) and the
  // old one stays in use. Does nothing else (the configuration file is not
  // read again).
  void ReloadCertificate();

  // Checks the settings fields (CheckSettingsFields), then copies them into
  // the configuration and saves the file. A refused field raises
  // ESettingsField before anything is taken: the configuration in memory
  // and the file stay as they were.
  void ApplySettings();

  // An error of a button or of the autostart: its technical text logged at
  // error level ("Error: " + what()), then a German sentence for it
  // (UserMessage) handed to HostView::ShowError; a refused settings field
  // is focused.
  void ReportError(const std::exception& error);
  // The same for a failure without an exception object.
  void ReportError(const std::string& technical, const std::string& shown);

  // The database as the window shows it. While the server runs it is
  // checked right after the start and then at DatabaseWatchOptions'
  // interval, off the GUI thread; each outcome reaches the GUI thread and
  // refreshes the window. A failed check after the start or after a good
  // one is logged and handed to HostView::ShowNotice (DatabaseStartMessage);
  // the first good one after a failure is logged too.
  const HostDatabaseState& DatabaseState() const { return database_; }
  // Set before the first start; tests shorten the interval.
  TDatabaseWatch::Options DatabaseWatchOptions;
  // Replaces the check itself (tests); set before the first start.
  TDatabaseWatch::Check DatabaseCheck;

  // Set by FormCreate when an unattended autostart could not open the
  // listener (kExitListenerFailed).
  std::optional<int> UnattendedExitCode() const { return unattendedExitCode_; }

  // Handler of CM_REFRESH_UI on the GUI thread.
  void HandleRefreshMessage();

  // Session id of the process as decimal text: "0" in session-0 mode (no
  // graphical session), else the process's session id (getsid); empty when
  // that query fails or answers 0 (a session leader outside our PID namespace).
  const std::string& SessionId() const { return sessionId_; }
  int Connections() const { return context_.OpenConnections.load(); }
  // "GESTARTET" while the listener is active, else "ANGEHALTEN".
  std::string StateText() const;
  // Log level box index that the configuration's switches select.
  static int LogLevelIndexFromConfiguration();
  // The settings fields as the configuration holds them.
  static HostSettingsFields FieldsFromConfiguration();

  // The report spooler: created on the first start and kept in
  // ServerContext::Spooler for the life of the context. Virtual so that
  // tests can record the order of the steps.
  virtual void StartSpooler();
  virtual void StopSpooler();
  // The database event listener; its forwarder is created on first use and
  // lives as long as the host.
  virtual void StartEventListener();
  virtual void StopEventListener();
  // The Events box: EVENTS := on in memory (not written), then the event
  // listener started (it listens only while the server runs) or stopped.
  void SetEvents(bool on);
  // The event listener's one-minute guard timer follows the listener.
  virtual void SetEventGuardTimer(bool enabled);
  // The guard timer's tick (GUI thread).
  void DBGuardTimerTimer();
  TEventForwarder& Events();
  // Figures for the status bar: unfinished event tasks, active report slots
  // and waiting report jobs.
  virtual int RunningEventTasks() const;
  // Database events lost since the start (TEventForwarder::Dropped), and
  // those the platform accepted (TEventForwarder::Delivered). GUI thread,
  // like the other figures (the forwarder is made there); the forwarder's
  // own counters may be read from any thread.
  virtual long DroppedEvents() const;
  virtual long DeliveredEvents() const;
  virtual int ActiveReports() const;
  virtual int WaitingReports() const;

 protected:
  ServerContext& context_;
  HostView& view_;

 private:
  void StartAll();
  void StartDatabaseWatch();
  void StopDatabaseWatch();
  // GUI thread: takes a check's outcome.
  void DatabaseChecked(const TDatabaseWatch::Result& result, bool first);
  std::unique_ptr<TWebServer> FServer;
  HostDatabaseState database_;
  // Counts starts: an outcome of a watch stopped meanwhile is dropped.
  uint64_t watchGeneration_ = 0;
  std::string sessionId_;
  std::optional<int> unattendedExitCode_;
  // Declared last: destroyed first, it stops the listener and cancels the
  // submissions still running.
  std::shared_ptr<TEventForwarder> FEvents;
  // Stopped before the forwarder and the listener go.
  std::unique_ptr<TDatabaseWatch> FDatabaseWatch;
};

}  // namespace tarvo::server
