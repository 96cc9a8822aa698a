// The Bridge server keeps itself up to date from the web platform: it asks
// for the latest released version, compares it with its own, downloads the
// setup program and starts the installation. On demand (the button "Auf
// Update prüfen") or unattended once a day in an eleven-minute window from
// AUTO-UPDATE-TIME. Unattended installation has two modes: without a
// graphical session (session-0 mode) it starts the systemd unit named in
// AUTO-UPDATE-AUFGABE (`systemctl start`), otherwise the downloaded setup
// itself with "/SILENT" and "/DIR=" + the program folder.
//
// The scheduled update tries each offered version once a day: a setup it
// started ends that day's window (no further checks until the next day's
// window); a download or installation that failed is not tried again for
// the same version before the next day's window (a newer version offered
// meanwhile is). The "Update-Test" switch still makes every minute of the
// window find an update, under the same rule. What was tried today is kept
// in the file "tarvoserver-update.state" in the program folder, so that a
// server the setup (or the Watchdog) restarted within the window does not
// start it again. Two setups never run at once: while a setup this object
// started is still running, neither the window nor the button downloads or
// starts another.
//
// TAutoUpdate is the behaviour without a window; the main window owns one
// and forwards its button, its two boxes and its timer to it. What it needs
// from the window comes through TAutoUpdateView, so tests drive it without
// a display.
//
// Transport: every call goes through TPlatformClient, over https with a
// verified certificate. The stored production address carries "http"
// (tarvoserver.ini keeps it so); it is turned back into "https" for the
// update's calls. Only a local address in developer mode is called as it
// stands. A redirect from https to http is refused. The setup is written to
// a temporary name in the program folder and renamed to
// "tarvoserver-setup" (made executable) once complete; a failed download
// leaves neither. Only a setup that this object downloaded completely is
// started.
//
// Threads: every method on the GUI thread. The network calls run on one
// worker thread at a time while the GUI thread keeps serving its events
// (TAutoUpdateView::WaitUntil); the worker's progress reaches the GUI
// thread through TAutoUpdateView::Post. While a call runs, the button, the
// timer and another check are ignored (Busy()). The destructor cancels a
// running call and joins its worker. The calls are bounded: connect 5 s,
// each read 10 s (check) or 30 s (download), the whole check 30 s; the
// check's answer to 1 MiB.
//
// Errors: CheckForUpdate(false) and CompareVersion raise EUpdateError
// (server/host/UpdateError.h) with the message; the handlers let only failures of
// TAutoUpdateView::ApplySettings escape (the window shows them);
// everything else is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/DXLogger.h"
#include "common/DateTime.h"
#include "server/host/UpdateError.h"

namespace tarvo::server {

class TPlatformClient;

// A name systemctl takes as one unit and never as an option: 1 to 200
// ASCII letters, digits, '_', '.', '@' and '-', not starting with '.' or '-'.
bool ValidUnitName(const std::string& name);

// What the update needs from the main window; every call on the GUI thread
// except Post.
class TAutoUpdateView {
 public:
  enum class Kind { Information, Warning, Error, Confirmation };
  enum class Button { OK, Yes, No, Cancel };

  virtual ~TAutoUpdateView() = default;
  virtual void RefreshUI() = 0;
  // True while RefreshUI runs (the boxes' handlers then do nothing).
  virtual bool Refreshing() const = 0;
  // Takes the window's fields into the configuration and writes the file;
  // raises when a field is not a number.
  virtual void ApplySettings() = 0;
  // A message box with `buttons` ("\r" breaks lines); the button pressed.
  virtual Button MessageDlg(const std::string& text, Kind kind, std::vector<Button> buttons) = 0;
  // Shows the settings dialog (TAutoUpdateForm) modally; true on OK.
  virtual bool ShowAutoUpdateForm() = 0;
  // Unticks the Update-Test box without running its handler.
  virtual void UntickUpdateTestBox() = 0;
  // Open HTTP connections of the server.
  virtual int Connections() const = 0;
  // Runs `call` later on the GUI thread; called from the worker thread.
  virtual void Post(std::function<void()> call) = 0;
  // Serves the GUI thread's events until `finished` holds; checked after
  // every posted call. False when the application is ending first.
  virtual bool WaitUntil(const std::function<bool()>& finished) = 0;
};

struct TAutoUpdateOptions {
  // No graphical session: install through the systemd unit.
  bool Session0 = false;
  // Where the setup lands and is started from, without a trailing '/'.
  std::string ProgramFolder;
  // Empty: tarvo::SystemDirectory().
  std::string SystemDirectory;
  // Empty: the configuration's GetAppVersion().
  std::string CurrentVersion;
  // The bound of each read: the check's and the download's.
  std::chrono::milliseconds CheckReadTimeout{10000};
  std::chrono::milliseconds DownloadReadTimeout{30000};
  // The local time of day the scheduled update compares with.
  std::function<DateTime()> Now = [] { return DateTime::Now(); };
};

class TAutoUpdate : public TLevelLogger {
 public:
  // `view` must outlive this object.
  TAutoUpdate(TAutoUpdateView& view, TAutoUpdateOptions options);
  ~TAutoUpdate() override;
  TAutoUpdate(const TAutoUpdate&) = delete;
  TAutoUpdate& operator=(const TAutoUpdate&) = delete;

  // Asks the platform for the latest version and sets UpdateAvailable. The
  // old result (UpdateAvailable, Fortschritt) is cleared when the check
  // starts, so a failed check leaves no update on show; Checking is set
  // while it runs. A failure is logged; with `silent` false it is raised
  // as well.
  void CheckForUpdate(bool silent);
  // 1 when `latest` counts as newer than the running version, else 0 (the
  // same text; 1 with UPDATE-TEST) or -1. Major and minor numbers are
  // compared as numbers, further parts ignored. Raises EUpdateError
  // for a part that is not a number or a text without ".".
  int CompareVersion(const std::string& latest);
  // DownloadUpdate, and when it succeeded InstallUpdate; true when a setup
  // was started. Nothing is downloaded while a setup started earlier still
  // runs.
  bool DownloadAndInstall();
  // True when the setup arrived completely; never raises.
  bool DownloadUpdate();
  // Starts the installation (session-0 mode: the systemd unit; else the
  // downloaded setup); never raises, does not wait for it. True when it
  // was started; false (logged) when it could not be or a setup started
  // earlier is still running.
  bool InstallUpdate();
  // Whether a setup (or systemctl) this object started is still running.
  bool SetupRunning();
  // The folder of the system's tools; logged at trace level.
  std::string SystemDirectory();
  // The address the update calls: the active platform address with "http"
  // turned into "https", except a local address in developer mode.
  std::string UpdateAddress() const;

  // The download's progress handlers (GUI thread).
  void DownloadWorkBegin(int64_t total);
  void DownloadWork(int64_t received);
  void DownloadWorkEnd();

  // Handlers of the main window.
  void ButtonCheckForUpdateClick();
  void AutoUpdateCheckBoxClick(bool ticked);
  void UpdateTestCheckBoxClick(bool ticked);
  void AutoUpdateTimerTimer();

  // True while a check or download runs.
  bool Busy() const { return FBusy > 0; }
  // The setup's path in the program folder.
  std::string SetupPath() const;
  // The file that keeps what the scheduled update tried today.
  std::string StatePath() const;

  // Cancels a running call (it then fails) and joins its worker.
  void Stop();

  // The settings dialog's time: AUTO-UPDATE-TIME's hours (0-23) and
  // minutes (0-59), 3:00 when it cannot be read.
  static void PickerTimeFromConfiguration(int& hour, int& minute);
  // "H:m" without leading zeros, as AUTO-UPDATE-TIME stores it.
  static std::string FormatAutoUpdateTime(int hour, int minute);

  // State shown by the window.
  bool UpdateAvailable = false;
  int Fortschritt = 0;     // percent, 0-100
  int64_t TotalBytes = 0;  // as announced; 0 or less when not
  int AutoUpdateVersuch = 0;
  bool Checking = false;       // while CheckForUpdate asks the platform
  std::string OfferedVersion;  // of the last successful check

 private:
  // Runs `work` on the worker thread while the GUI thread waits serving its
  // events; re-raises what `work` raised. Cancels and raises
  // EUpdateCancelled when the application ends first.
  void RunOffGuiThread(const std::function<void(TPlatformClient&)>& work, bool download);
  void ReapStarted();

  // What the scheduled update tried last: the day (yyyy-mm-dd), whether a
  // setup was started, and the version offered then.
  struct TAttempt {
    std::string Day;
    bool Started = false;
    std::string Version;
  };
  TAttempt& Attempt();  // read from StatePath() on first use
  void SaveAttempt();

  TAutoUpdateView& FView;
  TAutoUpdateOptions FOptions;
  int FBusy = 0;  // handlers and calls running
  // The setup that arrived completely in this process; empty otherwise.
  std::string FDownloadedSetup;
  std::vector<int> FStarted;   // processes started, reaped when they end
  std::string FLatestVersion;  // of the last successful check
  TAttempt FAttempt;
  bool FAttemptLoaded = false;

  std::mutex FMutex;
  TPlatformClient* FClient = nullptr;  // guarded by FMutex while a worker runs
  std::thread FWorker;
};

}  // namespace tarvo::server
