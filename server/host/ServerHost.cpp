#include "server/host/ServerHost.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/TextUtil.h"
#include "server/web/TlsContext.h"
#include "server/web/WebServer.h"

namespace tarvo::server {

int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  if (TryParseInt(Trim(text), value)) return value;
  throw EConvertError("'" + text + "' is not a valid integer value");
}

ServerHost::ServerHost(ServerContext& context, HostView& view)
    : context_(context), view_(view), FServer(std::make_unique<TWebServer>(context)) {}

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
  for (const auto& arg : args) {
    if (AsciiUpper(arg) != "--AUTOSTART") continue;
    autostart = true;
    try {
      StartAll();
    } catch (const std::exception& e) {
      ReportError(e.what());
    }
  }
  // With a desktop a person reads the window and starts again; started
  // unattended, a server without its listener would only hold memory and
  // keep whoever started it from seeing the failure.
  if (autostart && context_.Session0 && !Active()) {
    LogError("Unattended start failed: no listener on port " + Konfiguration().TarvoServerPort.get() +
             "; the program ends with exit code " + std::to_string(kExitListenerFailed));
    EndSession("unattended start failed");
    unattendedExitCode_ = kExitListenerFailed;
  }
}

void ServerHost::ReportError(const std::string& message) {
  LogError("Error: " + message);
  view_.ShowError(message);
}

void ServerHost::StartAll() {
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
  if (Active()) return;
  LogInfo("Starting Server...");
  ApplySettings();
  const std::string portText = Konfiguration().TarvoServerPort.get();
  const int32_t port = StrToInt(portText);
  // Port 0 would make the system pick a free port that nobody configured.
  if (port < 1 || port > 65535) throw EConvertError("'" + portText + "' is not a valid port number");
  try {
    FServer->Start();
  } catch (const TTlsError& e) {
    LogError(e.LogText());
    throw;
  }
  context_.ListeningPort = FServer->Port();
  SetEventGuardTimer(true);
  view_.RefreshUI();
  LogInfo("Listening on Port " + portText);
  const std::shared_ptr<const TTlsContext> tls = context_.Tls.Get();
  if (tls)
    LogInfo("HTTPS: certificate \"" + tls->Certificate().Subject + "\" issued by \"" + tls->Certificate().Issuer +
            "\", valid until " + tls->NotAfterText());
  for (const std::string& warning : ListenerWarnings(Konfiguration().Sicherheitsschluessel.get(), tls.get()))
    LogError(warning);
}

void ServerHost::ReloadCertificate() {
  if (!Active() || !context_.Tls.Get()) {
    LogInfo("SIGHUP: the listener does not speak HTTPS now; nothing to read again");
    return;
  }
  try {
    const std::shared_ptr<const TTlsContext> tls = FServer->ReloadTls();
    if (!tls) return;
    LogInfo("HTTPS: certificate read again: \"" + tls->Certificate().Subject + "\", valid until " +
            tls->NotAfterText());
    if (tls->ExpiresSoon())
      for (const std::string& warning : ListenerWarnings(Konfiguration().Sicherheitsschluessel.get(), tls.get()))
        if (warning.find("certificate") != std::string::npos) LogError(warning);
    view_.RefreshUI();
  } catch (const TTlsError& e) {
    LogError(e.LogText() + "; the certificate in use stays");
    view_.ShowError(std::string(e.what()) + " Das bisherige Zertifikat bleibt in Gebrauch.");
  }
}

void ServerHost::StopServer() {
  LogInfo("Stopping Server...");
  SetEventGuardTimer(false);
  context_.ListeningPort = 0;
  FServer->Stop();
  view_.RefreshUI();
  LogInfo("Server Stopped");
}

bool ServerHost::Active() const { return FServer->Active(); }

void ServerHost::ApplySettings() {
  auto& k = Konfiguration();
  const HostSettingsFields f = view_.ReadSettingsFields();
  k.TarvoServerPort = Trim(f.Port);
  k.Sicherheitsschluessel = Trim(f.Sicherheitsschluessel);
  k.SetReportTimeout(StrToInt(f.ReportTimeout));
  k.SetReportPool(StrToInt(f.ReportPool));
  k.SetReportJobs(StrToInt(f.ReportJobs));
  k.SetWarnLevel(StrToInt(f.WarnLevel));
  k.Datenbankpfad = Trim(f.Datenbankpfad);
  k.ErrorLog = f.LogLevelIndex == 1;
  k.InfoLog = f.LogLevelIndex == 2;
  k.TraceLog = f.LogLevelIndex == 3;
  k.DebugLog = f.LogLevelIndex == 4;
  std::string why;
  if (!k.SaveToFile(&why)) LogError("Saving tarvoserver.ini failed: " + why);
}

void ServerHost::HandleRefreshMessage() {
  LogTrace("Handle Message CM_REFRESH_UI [" + std::to_string(CM_REFRESH_UI) + "]");
  view_.RefreshUI();
}

std::string ServerHost::StateText() const { return Active() ? "GESTARTET" : "ANGEHALTEN"; }

int ServerHost::LogLevelIndexFromConfiguration() {
  const auto& k = Konfiguration();
  if (k.DebugLog) return 4;
  if (k.TraceLog) return 3;
  if (k.InfoLog) return 2;
  if (k.ErrorLog) return 1;
  return 0;
}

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

}  // namespace tarvo::server
