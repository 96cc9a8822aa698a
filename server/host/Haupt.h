// The Bridge server's main window "TARVOserver": the settings fields, the
// buttons that start, stop and end the server, the database line, the
// status bar and the tray icon with its menu. What it says to the person at
// it is German (the host chooses the words, HostMessages.h); the settings
// fields are locked, and look it, while the server runs. The window owns the process-wide ServerContext (the three
// locks) and the ServerHost that does the work; its handlers forward to the host.
//
// Threads: the window lives on the GUI thread. Other threads never touch it;
// they ask for a refresh through ServerContext::PostRefreshUI, which queues
// an event of type CM_REFRESH_UI to the window (not in session-0 mode).
//
// Session-0 mode (no graphical session): the window runs offscreen, no
// dialog waits for a person (its text is logged instead) and no refresh
// events are posted.
#pragma once

#include <QComboBox>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <string>

#include "server/ServerContext.h"
#include "server/host/AutoUpdate.h"
#include "server/host/Dialogs.h"
#include "server/host/ServerHost.h"
#include "server/host/ServiceInstaller.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace tarvo::server {

// A drop-down list that ignores the mouse wheel.
class TNoWheelComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

class THauptForm : public QMainWindow, public HostView, public TLevelLogger {
  Q_OBJECT

 private:
  // The update's behaviour, seen through THauptUpdateView. First of the
  // members: the window's update fields below refer into it.
  std::unique_ptr<TAutoUpdateView> FUpdateView;
  std::unique_ptr<TAutoUpdate> FAutoUpdate;
  static TAutoUpdateOptions UpdateOptions(const std::string& basisPfad);
  // Creates the update timer and connects the update's controls.
  void WireAutoUpdate();

 public:
  // Builds the window and runs the start-up sequence (FormCreate) with the
  // program's arguments (without the program name). `basisPfad` is the
  // folder the configuration is read from, with a trailing '/'.
  THauptForm(const std::string& basisPfad, const QStringList& arguments, QWidget* parent = nullptr);
  // Stops the listener before the locks go.
  ~THauptForm() override;

  // The operating system ends the program (SIGTERM, SIGINT): stops
  // event listener, listener and spooler and quits the application.
  void EndSession(const std::string& reason);

  ServerHost& Host() { return *FHost; }
  // How the window asks the person at it; tests put in their own answers.
  TDialogs& Dialogs() { return *FDialogs; }
  void SetDialogs(std::unique_ptr<TDialogs> dialogs) { FDialogs = std::move(dialogs); }
  ServerContext& Context() { return FContext; }
  bool Session0() const { return FContext.Session0; }

  // HostView
  std::uintptr_t WindowHandle() const override;
  HostSettingsFields ReadSettingsFields() const override;
  void ShowSettingsFields(const HostSettingsFields& fields) override;
  void RefreshUI() override;
  void ShowError(const std::string& message) override;
  // Queued onto this window's thread, also in session-0 mode.
  void RunOnGuiThread(std::function<void()> call) override;
  void SetGuardTimer(bool enabled) override;
  bool WatchesDatabase() const override { return true; }
  // A hidden window says it through the tray icon's balloon; a shown one
  // has its database line.
  void ShowNotice(const std::string& text) override;
  void FocusField(SettingsField field) override;
  QLineEdit* FieldEdit(SettingsField field) const;

  // Handlers (public so that the program and tests can trigger them).
  void ButtonStartClick();
  void ButtonStopClick();
  void ButtonOpenBrowserClick();
  void ButtonEndeClick();
  void TrayIconClick();
  // The tray icon's menu: "Öffnen" (TrayIconClick), "Testseite öffnen"
  // (ButtonOpenBrowserClick) and "Beenden" (ButtonEndeClick, with its
  // question).
  QMenu* TrayMenu = nullptr;
  void LogComboBoxChange();
  // The settings boxes. Each runs when its box changes, also when the
  // program changes it; all but the test-page box ignore changes made
  // while RefreshUI runs.
  // "Events": EVENTS in memory (the file keeps it until the next write)
  // and the event listener started or stopped.
  void EventsCheckBoxClick();
  // "Testseite öffentlich": asks before making the status page public;
  // the switch is never written to the file.
  void TestseitePublicCheckBoxClick();
  // "Entwicklermodus": asks, takes the local platform address, writes the
  // settings (ApplySettings).
  void DevModeCheckBoxClick();
  // "Windows-Dienst": asks, shows TDienstForm and installs the Watchdog
  // service, or removes it; always ends by writing the file and RefreshUI.
  void DienstCheckBoxClick();

  // Starts tarvodienst for the service box; tests point it elsewhere.
  TServiceInstaller& ServiceInstaller() { return FServiceInstaller; }
  // The update's button, boxes and timer; errors of the settings fields
  // reach ServerHost::ReportError.
  void ButtonCheckForUpdateClick();
  void AutoUpdateCheckBoxClick();
  void UpdateTestCheckBoxClick();
  void AutoUpdateTimerTimer();
  TAutoUpdate& AutoUpdate() { return *FAutoUpdate; }

  // Controls, named as the window's designers named them.
  QGroupBox* EinstellungenGroupBox = nullptr;
  QLineEdit* TarvoServerPortEdit = nullptr;
  QLineEdit* WarnLevelEdit = nullptr;
  TNoWheelComboBox* LogComboBox = nullptr;
  QLineEdit* ReportTimeoutEdit = nullptr;
  QLineEdit* DatenbankpfadEdit = nullptr;
  QLineEdit* ReportPoolEdit = nullptr;
  QLineEdit* SicherheitsschluesselEdit = nullptr;
  QLineEdit* ReportJobsEdit = nullptr;
  QCheckBox* EventsCheckBox = nullptr;
  QCheckBox* AutoUpdateCheckBox = nullptr;
  QCheckBox* TestseitePublicCheckBox = nullptr;
  QCheckBox* UpdateTestCheckBox = nullptr;
  QCheckBox* DevModeCheckBox = nullptr;
  QCheckBox* DienstCheckBox = nullptr;
  QPushButton* ButtonStart = nullptr;
  QPushButton* ButtonStop = nullptr;
  QPushButton* ButtonOpenBrowser = nullptr;
  QPushButton* ButtonCheckForUpdate = nullptr;
  QProgressBar* Fortschrittsbalken = nullptr;
  QPushButton* ButtonEnde = nullptr;
  std::array<QLabel*, 6> Statuszeile{};
  // The line under the buttons: whether the database answers, with the
  // reason when it does not (ServerHost::DatabaseState).
  QLabel* DatenbankStatusLabel = nullptr;
  // Shows or hides the security key (hidden at start).
  QAction* SchluesselAnzeigenAction = nullptr;
  QSystemTrayIcon* TrayIcon = nullptr;
  // The event listener's guard: 60 s, running exactly while the listener is.
  QTimer* DBGuardTimer = nullptr;
  // The scheduled update: 60 s, running exactly while AUTO-UPDATE is on
  // (RefreshUI keeps it so).
  QTimer* AutoUpdateTimer = nullptr;

  // State shared by the window's parts (Haupt*.cpp).
  bool Refreshing = false;
  // The update's state, held by AutoUpdate().
  bool& UpdateAvailable;
  int& AutoUpdateVersuch;
  int& Fortschritt;
  bool EventsActive = false;
  std::string EventsMandant;

  // The confirmation text of "Beenden" and the questions of the boxes.
  static const QString kEndQuestion;
  static const QString kTestseiteQuestion;
  static const QString kDevModeQuestion;
  // The service question with the interval and attempts that apply.
  static QString DienstQuestion(int interval, int versuche);
  // Said while the server runs, in the tooltips of the locked fields.
  static const QString kLockedHint;

 protected:
  // Asks Yes/No. In session-0 mode nobody can answer: the question is
  // logged and taken as answered with Yes (only a program can have pressed
  // the button there).
  virtual bool AskYesNo(const QString& question);
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void ShowDatabaseState();
  void InstallService();
  void RemoveService();
  // The service tool's output lines in tarvoserver.log (error level when it
  // failed), with the reason of a failed start.
  void LogToolOutput(const std::string& name, const TServiceInstaller::Result& result);
  // Runs a handler and hands any error to ServerHost::ReportError.
  template <typename F>
  void Guarded(F&& handler);

  // Declared first: the locks outlive the host and with it the listener.
  ServerContext FContext;
  std::unique_ptr<ServerHost> FHost;
  std::unique_ptr<TDialogs> FDialogs;
  TServiceInstaller FServiceInstaller;
};

}  // namespace tarvo::server
