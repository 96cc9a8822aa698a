/*
 * Runs the main window's logic without the window. FormCreate loads the configuration and may
 * autostart. Starting goes spooler, listener, event listener, and stopping runs the other way
 * round. StartServer saves the settings before it binds, then switches on the guard timer and the
 * database watch. Each watch outcome is queued to the GUI thread, where a generation counter drops
 * outcomes from a watch that was stopped in the meantime.
 */
#include "server/host/ServerHost.h"

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/TextUtil.h"
#include "server/host/EventForwarder.h"
#include "server/host/HostMessages.h"
#include "server/spool/Spooler.h"
#include "server/web/TlsContext.h"
#include "server/web/WebServer.h"

namespace tarvo::server {

ServerHost::ServerHost(ServerContext& context, HostView& view)
    : context_(context), view_(view), FServer(std::make_unique<TWebServer>(context)) {}

// Errors are swallowed because an exception leaving a destructor would end the program.
ServerHost::~ServerHost() {
  try {
    if (FServer && FServer->Active()) FServer->Stop();
  } catch (...) {
  }
}

void ServerHost::FormCreate(const std::string& basisPfad, const std::vector<std::string>& args) {
  auto& k = Konfiguration();
  k.BasisPfad = basisPfad;
  k.LoadFromFile();
  LogInfo("Starting Application...");

  sessionId_ = tarvo::SessionId();
  context_.Session0 = sessionId_ == "0";

  LogInfo("Windows Session ID [" + sessionId_ + "]");
  LogInfo("Hauptfenster: HWND [" + std::to_string(view_.WindowHandle()) + "]");
  LogInfo("CM_REFRESH_UI: MSG [" + std::to_string(CM_REFRESH_UI) + "]");

  context_.OpenConnections = 0;
  view_.ShowSettingsFields(FieldsFromConfiguration());

  view_.RefreshUI();
  LogInfo("Ready");

  bool autostart = false;
  // Matched in any letter case; a second "--AUTOSTART" runs StartAll again, and StartServer then
  // returns early because the listener is active.
  for (const auto& arg : args) {
    if (AsciiUpper(arg) != "--AUTOSTART") continue;
    autostart = true;
    try {
      StartAll();
    } catch (const std::exception& e) {
      // The failure is logged and shown, and start-up goes on with the next argument.
      ReportError(e);
    }
  }
  // With a desktop a person reads the window and starts again; started
  // unattended, a server without its listener would only hold memory and
  // keep whoever started it from seeing the failure.
  if (autostart && context_.Session0 && !Active()) {
    // Reached only for an autostart in session 0 whose listener is not active afterwards.
    LogError("Unattended start failed: no listener on port " + Konfiguration().TarvoServerPort.get() +
             "; the program ends with exit code " + std::to_string(kExitListenerFailed));
    EndSession("unattended start failed");
    // FormCreate itself does not end the program; the caller reads UnattendedExitCode.
    unattendedExitCode_ = kExitListenerFailed;
  }
}

void ServerHost::ReportError(const std::exception& error) {
  LogError(std::string("Error: ") + error.what());
  // The port named is the trimmed text of the window's field, which may differ from the saved
  // configuration when a check refused it.
  view_.ShowError(UserMessage(error, Trim(view_.ReadSettingsFields().Port)));
  if (const auto* field = dynamic_cast<const ESettingsField*>(&error)) view_.FocusField(field->Field());
}

void ServerHost::ReportError(const std::string& technical, const std::string& shown) {
  LogError("Error: " + technical);
  view_.ShowError(shown);
}

void ServerHost::StartAll() {
  // The spooler comes first so that context_.Spooler is set before the listener serves a request;
  // if StartServer throws, the spooler stays started.
  StartSpooler();
  StartServer();
  StartEventListener();
}

void ServerHost::ButtonStartClick() { StartAll(); }

void ServerHost::ButtonStopClick() {
  StopEventListener();
  StopServer();
  StopSpooler();
}

// Both steps swallow every error so that ending the program is never held up.
void ServerHost::PrepareEnd() {
  try {
    ApplySettings();
  } catch (...) {
  }
  try {
    StopSpooler();
  } catch (const std::exception& e) {
    LogError(std::string("Stopping the spooler failed: ") + e.what());
  } catch (...) {
  }
}

// Each step has its own try, so a failed step does not keep the later ones from running.
void ServerHost::EndSession(const std::string& reason) {
  LogInfo("Ending session [" + reason + "]");
  try {
    StopEventListener();
  } catch (const std::exception& e) {
    LogError(std::string("Stopping the event listener failed: ") + e.what());
  }
  try {
    if (Active()) StopServer();
  } catch (const std::exception& e) {
    LogError(std::string("Stopping the server failed: ") + e.what());
  }
  try {
    StopSpooler();
  } catch (const std::exception& e) {
    LogError(std::string("Stopping the spooler failed: ") + e.what());
  }
}

void ServerHost::StartServer() {
  // The early return makes a repeated start do nothing, e.g. a second "--AUTOSTART".
  if (Active()) return;
  LogInfo("Starting Server...");
  // Checks every field (the port among them) before anything is taken.
  ApplySettings();
  // Read after ApplySettings, so this is the port just saved.
  const std::string portText = Konfiguration().TarvoServerPort.get();
  try {
    FServer->Start();
  } catch (const TTlsError& e) {
    LogError(e.LogText());
    throw;
  }
  context_.ListeningPort = FServer->Port();
  SetEventGuardTimer(true);
  StartDatabaseWatch();
  view_.RefreshUI();
  LogInfo("Listening on Port " + portText);
  // Null while the listener speaks plain HTTP; the certificate line is logged only for HTTPS.
  const std::shared_ptr<const TTlsContext> tls = context_.Tls.Get();
  if (tls)
    LogInfo("HTTPS: certificate \"" + tls->Certificate().Subject + "\" issued by \"" + tls->Certificate().Issuer +
            "\", valid until " + tls->NotAfterText());
  for (const std::string& warning : ListenerWarnings(Konfiguration().Sicherheitsschluessel.get(), tls.get()))
    LogError(warning);
}

void ServerHost::ReloadCertificate() {
  // Nothing to read again while stopped or without HTTPS.
  if (!Active() || !context_.Tls.Get()) {
    LogInfo("SIGHUP: the listener does not speak HTTPS now; nothing to read again");
    return;
  }
  try {
    const std::shared_ptr<const TTlsContext> tls = FServer->ReloadTls();
    if (!tls) return;
    LogInfo("HTTPS: certificate read again: \"" + tls->Certificate().Subject + "\", valid until " +
            tls->NotAfterText());
    if (const std::string warning = ExpiryWarning(*tls); !warning.empty()) LogError(warning);
    view_.RefreshUI();
  } catch (const TTlsError& e) {
    // The error is logged and shown, and the certificate already in use keeps serving.
    LogError(e.LogText() + "; the certificate in use stays");
    view_.ShowError(std::string(e.what()) + " Das bisherige Zertifikat bleibt in Gebrauch.");
  }
}

// The reverse of StartServer: guard timer and database watch stop before the listener closes, and
// the port is cleared.
void ServerHost::StopServer() {
  LogInfo("Stopping Server...");
  SetEventGuardTimer(false);
  StopDatabaseWatch();
  context_.ListeningPort = 0;
  FServer->Stop();
  view_.RefreshUI();
  LogInfo("Server Stopped");
}

bool ServerHost::Active() const { return FServer->Active(); }

void ServerHost::ApplySettings() {
  auto& k = Konfiguration();
  // Everything is read and checked before the first assignment, so a refused field leaves the
  // configuration as it was.
  const HostSettingsFields f = view_.ReadSettingsFields();
  CheckSettingsFields(f);
  k.TarvoServerPort = Trim(f.Port);
  k.Sicherheitsschluessel = Trim(f.Sicherheitsschluessel);
  k.SetReportTimeout(StrToInt(f.ReportTimeout));
  k.SetReportPool(StrToInt(f.ReportPool));
  k.SetReportJobs(StrToInt(f.ReportJobs));
  k.SetWarnLevel(StrToInt(f.WarnLevel));
  k.Datenbankpfad = Trim(f.Datenbankpfad);
  // Exactly one switch follows the box index, and index 0 clears all four; index 3 sets TraceLog
  // only.
  k.ErrorLog = f.LogLevelIndex == 1;
  k.InfoLog = f.LogLevelIndex == 2;
  k.TraceLog = f.LogLevelIndex == 3;
  k.DebugLog = f.LogLevelIndex == 4;
  std::string why;
  // A failed save is only logged; the configuration in memory keeps the new values.
  if (!k.SaveToFile(&why)) LogError("Saving tarvoserver.ini failed: " + why);
}

void ServerHost::StartDatabaseWatch() {
  if (!view_.WatchesDatabase()) return;
  if (!FDatabaseWatch) {
    // Created once and reused for every later start.
    FDatabaseWatch = std::make_unique<TDatabaseWatch>(
        [this](const TDatabaseWatch::Result& result, bool first) {
          // Read on the watch's thread: it changes only on the GUI thread
          // while the watch is stopped.
          const uint64_t generation = watchGeneration_;
          // The generation captured at check time is compared on the GUI thread: started with 1,
          // stopped (now 2), a late result carrying 1 is dropped.
          view_.RunOnGuiThread([this, result, first, generation] {
            if (generation == watchGeneration_) DatabaseChecked(result, first);
          });
        },
        DatabaseWatchOptions, DatabaseCheck);
  }
  // Stopped before the generation is raised, so no check of the old run reports with the new
  // number.
  FDatabaseWatch->Stop();
  ++watchGeneration_;
  database_ = {HostDatabaseState::State::Checking, Konfiguration().Datenbankpfad.get(), ""};
  // The path is read at every check, so a path saved by ApplySettings meanwhile is used.
  FDatabaseWatch->Start([] { return Konfiguration().Datenbankpfad.get(); });
}

void ServerHost::StopDatabaseWatch() {
  if (FDatabaseWatch) FDatabaseWatch->Stop();
  ++watchGeneration_;
  database_ = {};
}

void ServerHost::DatabaseChecked(const TDatabaseWatch::Result& result, bool first) {
  // Taken before database_ is overwritten; it decides what gets logged.
  const bool wasFailed = database_.Value == HostDatabaseState::State::Failed;
  database_ = {result.Ok ? HostDatabaseState::State::Ok : HostDatabaseState::State::Failed, result.Path, result.Error};
  if (result.Ok) {
    if (wasFailed) LogInfo("Database answers again [" + result.Path + "]");
  } else if (first || !wasFailed) {
    // No box that waits for somebody: the server runs as it should, the
    // window's database line turns red at once and a hidden window says
    // it through its tray icon.
    LogError("Database check failed [" + result.Path + "] => [" + Trim(result.Error) + "]");
    // Only the first check and a change from good to failed reach the window; further failures in
    // a row stay silent.
    view_.ShowNotice(DatabaseStartMessage(result.Path, result.Error));
  }
  // In session-0 mode nobody looks at the window: the log is the record.
  if (!context_.Session0) view_.RefreshUI();
}

void ServerHost::HandleRefreshMessage() {
  LogTrace("Handle Message CM_REFRESH_UI [" + std::to_string(CM_REFRESH_UI) + "]");
  view_.RefreshUI();
}

std::string ServerHost::StateText() const { return Active() ? "GESTARTET" : "ANGEHALTEN"; }

// The most detailed switch wins: DebugLog and InfoLog both set give 4.
int ServerHost::LogLevelIndexFromConfiguration() {
  const auto& k = Konfiguration();
  if (k.DebugLog) return 4;
  if (k.TraceLog) return 3;
  if (k.InfoLog) return 2;
  if (k.ErrorLog) return 1;
  return 0;
}

// Numbers become text here; ApplySettings turns them back with StrToInt.
HostSettingsFields ServerHost::FieldsFromConfiguration() {
  const auto& k = Konfiguration();
  HostSettingsFields f;
  f.Port = k.TarvoServerPort.get();
  f.Sicherheitsschluessel = k.Sicherheitsschluessel.get();
  f.ReportTimeout = std::to_string(k.FReportTimeout.get());
  f.ReportPool = std::to_string(k.FReportPool.get());
  f.ReportJobs = std::to_string(k.FReportJobs.get());
  f.WarnLevel = std::to_string(k.FWarnLevel.get());
  f.Datenbankpfad = k.Datenbankpfad.get();
  f.LogLevelIndex = LogLevelIndexFromConfiguration();
  return f;
}

// ---- the report spooler ----------------------------------------------------

void ServerHost::StartSpooler() {
  // Set once, before the listener first runs; request threads only read it.
  if (!context_.Spooler) context_.Spooler = std::make_shared<TSpooler>(context_);
  context_.Spooler->SetWindowHandle(view_.WindowHandle());
  context_.Spooler->StartSpooler();
}

void ServerHost::StopSpooler() {
  if (context_.Spooler) {
    context_.Spooler->StopSpooler();
  } else {
    LogInfo("Stopping Spooler...");
    LogInfo("Spooler already stopped");
  }
}

int ServerHost::ActiveReports() const { return context_.Spooler ? context_.Spooler->BusySlots() : 0; }

int ServerHost::WaitingReports() const {
  if (!context_.Spooler) return 0;
  // Jobs minus busy slots, never below zero: 5 jobs with 2 busy give 3, 1 job with 2 busy gives 0.
  const int waiting = context_.Spooler->TotalJobs() - context_.Spooler->BusySlots();
  return waiting > 0 ? waiting : 0;
}

// ---- the database event listener ---------------------------------------------

TEventForwarder& ServerHost::Events() {
  // Made on first use; the hooks capture `this` and reach the view through the host.
  if (!FEvents) {
    TEventForwarder::Hooks hooks;
    hooks.RunOnGuiThread = [this](std::function<void()> call) { view_.RunOnGuiThread(std::move(call)); };
    hooks.ServerActive = [this] { return Active(); };
    hooks.RefreshUI = [this] { view_.RefreshUI(); };
    FEvents = std::make_shared<TEventForwarder>(context_, std::move(hooks));
  }
  return *FEvents;
}

void ServerHost::StartEventListener() { Events().StartEventListener(); }

void ServerHost::StopEventListener() {
  // Stopping does not create a forwarder that was never used.
  if (FEvents) FEvents->StopEventListener();
}

void ServerHost::SetEvents(bool on) {
  // Changes only the configuration in memory; nothing is saved.
  Konfiguration().Events = on;
  if (on)
    StartEventListener();
  else
    StopEventListener();
}

void ServerHost::SetEventGuardTimer(bool enabled) { view_.SetGuardTimer(enabled); }

void ServerHost::DBGuardTimerTimer() { Events().DBGuardTimerTimer(); }

// The count "/v2/metrics" reports as tarvo_events_queue_length: one
// counter for the status bar and the monitoring.
int ServerHost::RunningEventTasks() const { return static_cast<int>(context_.Metrics.EventsQueued.Get()); }

// Both counters report 0 until the forwarder exists.
long ServerHost::DroppedEvents() const { return FEvents ? FEvents->Dropped() : 0; }

long ServerHost::DeliveredEvents() const { return FEvents ? FEvents->Delivered() : 0; }

}  // namespace tarvo::server
