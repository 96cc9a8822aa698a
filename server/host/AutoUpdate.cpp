/*
 * Implements TAutoUpdate. The window's handlers call CheckForUpdate, which fetches the latest
 * version through RunOffGuiThread and compares it with CompareVersion, and then
 * DownloadAndInstall, which downloads the setup through the same worker mechanism and starts it
 * detached. In this file, RunOffGuiThread is the only place where network calls run. It publishes
 * its client in FClient under FMutex so Stop can cancel it, and counts itself in FBusy so the
 * button and timer skip their work meanwhile. Started processes collect in FStarted until reaped.
 * The scheduled update's last attempt is cached in FAttempt and kept in the state file.
 */
#include "server/host/AutoUpdate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/PlatformProcess.h"
#include "common/TextUtil.h"
#include "server/host/HostMessages.h"
#include "server/host/LatestVersion.h"
#include "server/host/ServerHost.h"
#include "server/protocol/PlatformClient.h"

namespace tarvo::server {
namespace {

// Counts a handler or call as running for its scope (FBusy): the timer and
// the button leave the update alone while one runs.
class BusyScope {
 public:
  // Counting rather than a flag lets a handler and the RunOffGuiThread call inside it both hold
  // FBusy; it only returns to 0 when the outermost scope ends.
  explicit BusyScope(int& busy) : busy_(busy) { ++busy_; }
  ~BusyScope() { --busy_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  int& busy_;
};

constexpr const char* kPingPath = "/services/main/platform/tarvoserver/ping-reverse/";
constexpr const char* kDownloadPath = "/platform/download/tarvoserver-setup.exe";
// The download target has this name whether the setup or the Debian package is fetched, so
// InstallUpdate and SetupPath always look at one path.
constexpr const char* kSetupName = "tarvoserver-setup";
// An installation from the Debian package (its update program lies beside
// the programs) downloads the package instead; tarvo-update.service checks
// and installs it.
constexpr const char* kPackageDownloadPath = "/platform/download/tarvo_amd64.deb";
// Only the existence of this file in the program folder decides which download path DownloadUpdate
// uses.
constexpr const char* kPackageUpdater = "tarvo-update";

const char* const kUpToDate = "Das Programm ist auf dem neuesten Stand.";
// The two trailing line breaks leave a blank line before the explanation from UpdateCheckProblem,
// which the button handler appends.
const char* const kCheckFailed = "Prüfung auf Update fehlgeschlagen!\r\r";
const char* const kAutoUpdateQuestion =
    "Auto-Update wirklich aktivieren?\r\rBitte prüfen Sie genau, ob auf Ihrem System ein automatisches Update "
    "möglich ist:\r\r- Benutzerkontensteuerung\r- Benutzerrechte\r- Virenscanner\r- etc.";
const char* const kUpdateTestQuestion =
    "Update-Test wirklich aktivieren?\r\rIn diesem Modus wird auch ein aktueller TARVOserver als Update erkannt. "
    "Hiermit kann der Update-Mechanismus auf Funktionsfähigkeit überprüft werden.\r\rDiesen Modus nach dem Test "
    "wieder deaktivieren!";

// Keeps empty parts and always returns at least one element: "4..1" gives "4", "", "1"; "" gives
// one empty string; "4" gives just "4", which CompareVersion rejects.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string StatusText(const PlatformResponse& r) {
  // For example, status 404 with reason "Not Found" gives "HTTP/1.1 404 Not Found"; with an empty
  // reason only "HTTP/1.1 404".
  return "HTTP/1.1 " + std::to_string(r.Status) + (r.Reason.empty() ? "" : " " + r.Reason);
}

}  // namespace

bool ValidUnitName(const std::string& name) {
  // "tarvo-update.service" passes; "-h" and ".x" fail on the first character, "a b" on the space.
  // The first-character rule keeps the name from being read as an option of systemctl.
  if (name.empty() || name.size() > 200 || name[0] == '.' || name[0] == '-') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '@' && c != '-') return false;
  return true;
}

TAutoUpdate::TAutoUpdate(TAutoUpdateView& view, TAutoUpdateOptions options)
    : FView(view), FOptions(std::move(options)) {
  // An empty Now function passed in options is replaced, so the timer can always call
  // FOptions.Now() without a check.
  if (!FOptions.Now) FOptions.Now = [] { return DateTime::Now(); };
}

TAutoUpdate::~TAutoUpdate() {
  // Stop first so no worker still uses this object; then reap any setups that have already ended.
  Stop();
  ReapStarted();
}

void TAutoUpdate::Stop() {
  {
    // FClient is set and cleared under the same mutex by RunOffGuiThread, so Cancel never reaches
    // a client whose call has already left.
    std::lock_guard lock(FMutex);
    if (FClient) FClient->Cancel();
  }
  if (FWorker.joinable()) FWorker.join();
}

std::string TAutoUpdate::SetupPath() const { return FOptions.ProgramFolder + "/" + kSetupName; }

std::string TAutoUpdate::UpdateAddress() const {
  const auto& k = Konfiguration();
  const std::string address = k.GetEffectiveWebplattformURL();
  if (k.DevMode && k.IsLocalURL(address)) return address;
  if (AsciiLower(address.substr(0, 7)) == "http://") return "https://" + address.substr(7);
  return address;
}

void TAutoUpdate::RunOffGuiThread(const std::function<void(TPlatformClient&)>& work, bool download) {
  const auto& k = Konfiguration();
  PlatformClientOptions o;
  o.ConnectTimeout = std::chrono::seconds(5);
  o.ReadTimeout = download ? FOptions.DownloadReadTimeout : FOptions.CheckReadTimeout;
  o.Deadline = download ? std::chrono::milliseconds(0) : std::chrono::seconds(30);
  // Matches UpdateAddress: plain http is allowed only for a local address in developer mode.
  o.HttpsOnly = !(k.DevMode && k.IsLocalURL(k.GetEffectiveWebplattformURL()));
  auto client = std::make_unique<TPlatformClient>(o);

  // The declaration order matters: leave is destroyed before busy, so FClient is cleared before
  // the call stops counting as busy.
  const BusyScope busy(FBusy);
  struct Leave {
    TAutoUpdate& u;
    ~Leave() {
      std::lock_guard lock(u.FMutex);
      u.FClient = nullptr;
    }
  } leave{*this};
  {
    std::lock_guard lock(FMutex);
    FClient = client.get();
  }
  // Assigning to a std::thread that is still joinable would call std::terminate, so any earlier
  // worker is joined first.
  if (FWorker.joinable()) FWorker.join();
  // Shared with the posted call, which may run after this frame is gone
  // when the program ends first.
  auto finished = std::make_shared<bool>(false);
  std::exception_ptr error;
  // Capturing by reference (work, client, error) is sound only because every path below joins the
  // worker before this frame ends.
  FWorker = std::thread([&, finished] {
    LowerCurrentThreadPriority();
    try {
      work(*client);
    } catch (...) {
      error = std::current_exception();
    }
    // The flag is set on the GUI thread, so WaitUntil's predicate reads it without a lock.
    FView.Post([finished] { *finished = true; });
  });
  const bool completed = FView.WaitUntil([finished] { return *finished; });
  // When the application ends first, cancelling makes the worker's blocking call return so the
  // following join does not hang.
  if (!completed) client->Cancel();
  FWorker.join();
  // An exception raised by work takes precedence over the cancellation message.
  if (error) std::rethrow_exception(error);
  if (!completed) throw EUpdateCancelled("Cancelled: the program is ending");
}

void TAutoUpdate::CheckForUpdate(bool silent) {
  LogTrace("ENTER: CheckForUpdate");
  const std::string url = UpdateAddress() + kPingPath;
  // The old result is cleared before any network call, so a check that throws shows no update.
  UpdateAvailable = false;
  Fortschritt = 0;
  Checking = true;
  FView.RefreshUI();
  struct Checked {
    TAutoUpdate& u;
    // Runs on every exit, including an exception, so Checking never stays true.
    ~Checked() {
      u.Checking = false;
      u.FView.RefreshUI();
    }
  } checked{*this};
  try {
    LogTrace("Performing GET-Request [" + url + "]");
    std::string body;
    RunOffGuiThread(
        [&](TPlatformClient& client) {
          PlatformResponse r = client.Get(url);
          // Any status from 200 to 299 counts as success here; DownloadUpdate accepts only 200.
          if (r.Status < 200 || r.Status > 299) throw EUpdateRefused(StatusText(r));
          body = std::move(r.Body);
        },
        false);
    LogTrace("Response: " + body);
    const std::string latest = ReadLatestVersion(body);
    LogTrace("Latest Version: " + latest);
    if (latest.empty()) throw EUpdateAnswerUnreadable("Latest Version Empty");
    // CompareVersion may throw; UpdateAvailable then stays false and FLatestVersion and
    // OfferedVersion keep the result of the previous successful check.
    UpdateAvailable = CompareVersion(latest) > 0;
    FLatestVersion = latest;
    OfferedVersion = latest;
    LogTrace("LEAVE: CheckForUpdate");
  } catch (const std::exception& e) {
    LogError("Update-Check failed [" + url + "] => [" + Trim(e.what()) + "]");
    // With silent true the failure only reaches the log, as the timer wants; the button passes
    // false to get a message box.
    if (!silent) throw;
  }
}

int TAutoUpdate::CompareVersion(const std::string& latest) {
  const std::string current =
      FOptions.CurrentVersion.empty() ? Konfiguration().GetAppVersion() : FOptions.CurrentVersion;
  LogTrace("Current Version: " + current);
  // The texts are compared before any parsing, so equal texts return 0 (or 1 in update-test mode)
  // even when they are not of the form major.minor.
  if (latest == current) {
    LogTrace("Latest Version = Current Version");
    if (Konfiguration().UpdateTest) {
      LogTrace("Update-Test: Latest Version > Current Version");
      return 1;
    }
    return 0;
  }
  const auto c = Split(current, '.');
  const auto l = Split(latest, '.');
  for (const auto* parts : {&c, &l})
    if (parts->size() < 2)
      throw EUpdateAnswerUnreadable("'" + (parts == &c ? current : latest) + "' is not a version (major.minor)");
  const int32_t currentMajor = StrToInt(c[0]), currentMinor = StrToInt(c[1]);
  const int32_t latestMajor = StrToInt(l[0]), latestMinor = StrToInt(l[1]);
  // Only major and minor count: current "4.10" against latest "4.9" gives -1 because 10 > 9;
  // "4.12" against "5.0" gives 1. "4.2.7" against "4.2.9" gives -1, since the third part is
  // ignored and the texts differ.
  if (currentMajor < latestMajor || (currentMajor == latestMajor && currentMinor < latestMinor)) {
    LogTrace("Latest Version > Current Version");
    return 1;
  }
  LogTrace("Latest Version < Current Version");
  return -1;
}

bool TAutoUpdate::DownloadAndInstall() {
  // The running setup may be reading the file a download would replace.
  if (SetupRunning()) {
    LogError("Installation failed [a setup started earlier is still running]");
    return false;
  }
  // Short-circuit: InstallUpdate runs only after a download that succeeded.
  return DownloadUpdate() && InstallUpdate();
}

bool TAutoUpdate::SetupRunning() {
  // Ended processes are removed first, so only setups that are still alive keep this true.
  ReapStarted();
  return !FStarted.empty();
}

bool TAutoUpdate::DownloadUpdate() {
  // The package updater's presence selects the .deb download; the file is still saved under
  // SetupPath.
  const bool packaged = FileExists(FOptions.ProgramFolder + "/" + kPackageUpdater);
  const std::string url = UpdateAddress() + (packaged ? kPackageDownloadPath : kDownloadPath);
  const std::string target = SetupPath();
  const std::string temp = TemporaryNameBeside(target);
  // Cleared before the attempt, so a failed download leaves InstallUpdate nothing to start.
  FDownloadedSetup.clear();
  try {
    // Progress is handed to the GUI thread when the percentage changes,
    // one call at a time.
    struct Progress {
      std::atomic<uint64_t> received{0};
      std::atomic<bool> pending{false};
      // total and lastPercent are touched only on the worker thread; received and pending are
      // shared with the GUI thread's posted calls, which is why they are atomic.
      int64_t total = -1;
      int lastPercent = -1;
    };
    auto progress = std::make_shared<Progress>();
    LogInfo("Downloading Update [" + url + "]");
    // The file is written, closed, made executable and put in place on the
    // worker thread too: replacing an earlier setup of 50 MB frees its
    // blocks, which takes the file system tens of milliseconds.
    RunOffGuiThread(
        [&](TPlatformClient& client) {
          std::ofstream out(temp, std::ios::binary | std::ios::trunc);
          if (!out) throw EUpdateError("Cannot create " + temp + ": " + std::strerror(errno));
          const PlatformResponse r = client.Download(
              url,
              [&](const char* data, std::size_t size) {
                out.write(data, static_cast<std::streamsize>(size));
                if (!out) throw EUpdateError("Cannot write " + temp);
              },
              [&, progress](uint64_t received, int64_t total) {
                // A call with received 0 announces the size; the posted DownloadWorkBegin sets
                // TotalBytes before any DownloadWork can follow it in the queue.
                if (received == 0) {
                  progress->total = total;
                  FView.Post([this, total] { DownloadWorkBegin(total); });
                  return true;
                }
                progress->received = received;
                const int percent =
                    progress->total > 0 ? static_cast<int>(received * 100 / static_cast<uint64_t>(progress->total)) : 0;
                // The exchange lets only one progress call be queued at a time. Percentages passed
                // while one waits are skipped, and that call reads the newest byte count when it
                // runs.
                if (percent != progress->lastPercent && !progress->pending.exchange(true)) {
                  progress->lastPercent = percent;
                  FView.Post([this, progress] {
                    progress->pending = false;
                    DownloadWork(static_cast<int64_t>(progress->received.load()));
                  });
                }
                return true;
              });
          // Checked before the file is closed and renamed, so an answer other than 200 never
          // replaces the setup.
          if (r.Status != 200) throw EUpdateRefused(StatusText(r));
          out.close();
          if (out.fail()) throw EUpdateError("Cannot write " + temp);
          std::error_code ec;
          // Owner read, write and execute; group and others read and execute, that is, mode 0755.
          std::filesystem::permissions(temp,
                                       std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec,
                                       ec);
          if (ec) throw EUpdateError("Cannot make " + temp + " executable: " + ec.message());
          // The file only appears under its final name once it is complete and executable.
          std::filesystem::rename(temp, target, ec);
          if (ec) throw EUpdateError("Cannot rename " + temp + " to " + target + ": " + ec.message());
        },
        true);
    FDownloadedSetup = target;
    // Runs on the GUI thread after the worker is done, so it sets 100 after any queued progress
    // call.
    DownloadWorkEnd();
    return true;
  } catch (const std::exception& e) {
    LogError("Download failed [" + url + "] => [" + Trim(e.what()) + "]");
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    // The target is removed too, so an older setup cannot remain to be taken for this download.
    std::filesystem::remove(target, ignored);
    return false;
  }
}

void TAutoUpdate::DownloadWorkBegin(int64_t total) {
  Fortschritt = 0;
  TotalBytes = total;
  FView.RefreshUI();
}

void TAutoUpdate::DownloadWork(int64_t received) {
  Fortschritt = 0;
  if (TotalBytes > 0)
    Fortschritt = static_cast<int>(std::clamp<int64_t>(
        std::llround(static_cast<double>(received) / static_cast<double>(TotalBytes) * 100.0), 0, 100));
  FView.RefreshUI();
}

void TAutoUpdate::DownloadWorkEnd() {
  Fortschritt = 100;
  FView.RefreshUI();
}

std::string TAutoUpdate::SystemDirectory() {
  const std::string directory = FOptions.SystemDirectory.empty() ? tarvo::SystemDirectory() : FOptions.SystemDirectory;
  LogTrace("System Directory [" + directory + "]");
  return directory;
}

bool TAutoUpdate::InstallUpdate() {
  try {
    LogInfo("Installing Update...");
    if (SetupRunning()) throw EUpdateError("a setup started earlier is still running");
    std::string file;
    std::vector<std::string> args;
    if (FOptions.Session0) {
      const std::string task = Konfiguration().AutoUpdateAufgabe;
      // The key name is kept as it appears in the configuration, since this message goes to the
      // log.
      if (task.empty()) throw EUpdateError("AUTO-UPDATE-AUFGABE in tarvoserver.ini nicht definiert.");
      // The name goes straight into systemctl's arguments, so it is checked here as well as in the
      // form.
      if (!ValidUnitName(task))
        throw EUpdateError("AUTO-UPDATE-AUFGABE is not the name of a systemd unit [" + task + "]");
      file = SystemDirectory() + "/systemctl";
      args = {"start", task};
      LogInfo("Executing in Background Mode [" + file + " start " + task + "]");
    } else {
      file = SetupPath();
      LogInfo("Executing in Desktop Mode [" + file + "]");
      // Only what arrived completely over the checked connection is run.
      if (FDownloadedSetup != file || !FileExists(file))
        throw EUpdateError("No completely downloaded setup to start [" + file + "]");
      args = {"/SILENT", "/DIR=" + FOptions.ProgramFolder};
    }
    const StartResult started = StartDetached(file, args);
    const std::string text = ShellExecuteResultText(started.Code);
    // Only the text "OK" counts as started; every other result is logged as a failure.
    if (text != "OK") {
      LogError("Installation failed [" + text + "]");
      return false;
    }
    // Kept so that SetupRunning blocks any further download or start until ReapStarted sees this
    // process end.
    FStarted.push_back(started.Pid);
    return true;
  } catch (const std::exception& e) {
    LogError("Installation failed [" + Trim(e.what()) + "]");
    return false;
  }
}

std::string TAutoUpdate::StatePath() const { return FOptions.ProgramFolder + "/tarvoserver-update.state"; }

TAutoUpdate::TAttempt& TAutoUpdate::Attempt() {
  if (FAttemptLoaded) return FAttempt;
  // Set before reading, so a missing or unreadable file is read only once per object and counts as
  // nothing tried.
  FAttemptLoaded = true;
  // "yyyy-mm-dd started|failed version", one line; anything else counts as
  // nothing tried.
  std::string text;
  if (FOptions.ProgramFolder.empty() || !ReadRegularFile(StatePath(), 1024, text)) return FAttempt;
  const auto parts = Split(Trim(text), ' ');
  // For example, "yyyy-mm-dd failed 4.3" gives Day "yyyy-mm-dd", Started false and Version "4.3";
  // a fourth word or any status other than started or failed leaves FAttempt empty.
  if (parts.size() == 3 && parts[0].size() == 10 && (parts[1] == "started" || parts[1] == "failed"))
    FAttempt = {parts[0], parts[1] == "started", parts[2]};
  return FAttempt;
}

void TAutoUpdate::SaveAttempt() {
  if (FOptions.ProgramFolder.empty()) return;
  // Writes the same three-word line that Attempt parses.
  const std::string line = FAttempt.Day + (FAttempt.Started ? " started " : " failed ") + FAttempt.Version + "\n";
  std::string error;
  // A failed write is only logged; this process still remembers the attempt in FAttempt.
  if (!ReplaceFileWhole(StatePath(), line, &error)) LogError("Auto-Update: cannot write [" + error + "]");
}

void TAutoUpdate::ReapStarted() {
  // Each pid for which ReapChild returns true is dropped from FStarted.
  std::erase_if(FStarted, [](int pid) { return ReapChild(pid); });
}

void TAutoUpdate::ButtonCheckForUpdateClick() {
  if (FBusy) return;
  // Outside the try, so a field that is not a number escapes to the window before any check runs.
  FView.ApplySettings();
  const BusyScope busy(FBusy);
  try {
    CheckForUpdate(false);
    if (UpdateAvailable) {
      const std::string current =
          FOptions.CurrentVersion.empty() ? Konfiguration().GetAppVersion() : FOptions.CurrentVersion;
      const std::string question = "Es ist ein Update verf\xC3\xBCgbar!\r\rAngeboten: Version " + OfferedVersion +
                                   " (installiert: " + current + ")\r\rJetzt aktualisieren?";
      if (FView.MessageDlg(question, TAutoUpdateView::Kind::Information,
                           {TAutoUpdateView::Button::Yes, TAutoUpdateView::Button::Cancel}) ==
          TAutoUpdateView::Button::Yes)
        DownloadAndInstall();
    } else {
      FView.MessageDlg(kUpToDate, TAutoUpdateView::Kind::Information, {TAutoUpdateView::Button::OK});
    }
  } catch (const std::exception& e) {
    // The technical text is in the log (CheckForUpdate); the box says what
    // it means and what to do.
    FView.MessageDlg(kCheckFailed + UpdateCheckProblem(e), TAutoUpdateView::Kind::Error, {TAutoUpdateView::Button::OK});
  }
}

void TAutoUpdate::AutoUpdateCheckBoxClick(bool ticked) {
  // RefreshUI sets the box itself, which would run this handler again.
  if (FView.Refreshing()) return;
  auto& k = Konfiguration();
  if (ticked) {
    if (FView.MessageDlg(kAutoUpdateQuestion, TAutoUpdateView::Kind::Confirmation,
                         {TAutoUpdateView::Button::Yes, TAutoUpdateView::Button::Cancel}) !=
            TAutoUpdateView::Button::Yes ||
        !FView.ShowAutoUpdateForm()) {
      k.AutoUpdate = false;
      FView.RefreshUI();
      return;
    }
    // An empty time (the form clears it for an invalid entry) leaves AutoUpdate unchanged here.
    if (!k.AutoUpdateTime.get().empty()) k.AutoUpdate = true;
  } else {
    k.AutoUpdate = false;
  }
  FView.RefreshUI();
}

void TAutoUpdate::UpdateTestCheckBoxClick(bool ticked) {
  if (FView.Refreshing()) return;
  if (ticked && FView.MessageDlg(kUpdateTestQuestion, TAutoUpdateView::Kind::Warning,
                                 {TAutoUpdateView::Button::Yes, TAutoUpdateView::Button::Cancel}) !=
                    TAutoUpdateView::Button::Yes) {
    // As if the person had unticked it again.
    FView.UntickUpdateTestBox();
    // The recursive call takes the unticked branch: it stores UpdateTest false and writes the
    // settings.
    UpdateTestCheckBoxClick(false);
    return;
  }
  Konfiguration().UpdateTest = ticked;
  FView.ApplySettings();
}

void TAutoUpdate::AutoUpdateTimerTimer() {
  // Reaping runs on every tick, even while busy, so a setup that has ended stops blocking the next
  // attempt.
  ReapStarted();
  if (FBusy) return;
  auto& k = Konfiguration();
  const DateTime t = k.GetAutoUpdateTime();
  // 0:00 cannot be told apart from an unreadable or empty time here, so it is never scheduled.
  if (t.hour == 0 && t.minute == 0) {
    // Unreadable, empty or 0:00: the scheduled update switches itself off;
    // the next settings write stores that.
    k.AutoUpdate = false;
    FView.RefreshUI();
    return;
  }
  const DateTime now = FOptions.Now();
  const int scheduled = t.hour * 3600 + t.minute * 60;
  const int seconds = now.hour * 3600 + now.minute * 60 + now.second;
  // The scheduled minute and the ten after it.
  if (seconds < scheduled || (seconds - scheduled) / 60 > 10) return;
  const std::string today = FormatDateTime("yyyy-mm-dd", now);
  // A setup started today ends today's window.
  if (Attempt().Day == today && Attempt().Started) return;
  // Outside the try, so a settings failure escapes the handler.
  FView.ApplySettings();
  const BusyScope busy(FBusy);
  try {
    CheckForUpdate(true);
    if (!UpdateAvailable) return;
    // Only a failure of the same version blocks; a newer version offered on the same day is tried.
    if (Attempt().Day == today && Attempt().Version == FLatestVersion) {
      LogTrace("Auto-Update: version " + FLatestVersion + " failed today already; next try in tomorrow's window");
      return;
    }
    if (SetupRunning()) {
      LogTrace("Auto-Update: a setup started earlier is still running");
      return;
    }
    ++AutoUpdateVersuch;
    const int connections = FView.Connections();
    const std::string attempt = "Auto-Update#" + std::to_string(AutoUpdateVersuch);
    // With open connections the first two ticks in the window only count (1, 2); the third tick
    // proceeds regardless of connections.
    if (connections > 0 && AutoUpdateVersuch < 3) {
      LogTrace(attempt + ": Found " + std::to_string(connections) + " open connections. Trying again in one minute.");
      return;
    }
    if (connections > 0) LogTrace(attempt + ": Closing " + std::to_string(connections) + " open connections.");
    AutoUpdateVersuch = 0;
    // Copied so that the recorded attempt names the version that was offered when this download
    // began.
    const std::string version = FLatestVersion;
    const bool started = DownloadAndInstall();
    // Stores started or failed for today; the next tick then either stops the window or skips this
    // version.
    FAttempt = {today, started, version};
    SaveAttempt();
  } catch (const std::exception& e) {
    LogError("Auto-Update failed [" + Trim(e.what()) + "]");
  }
}

void TAutoUpdate::PickerTimeFromConfiguration(int& hour, int& minute) {
  // The defaults stay in place for any text that cannot be read: "7:5" gives 7 and 5; "7" or
  // "25:00" gives 3:00.
  hour = 3;
  minute = 0;
  const auto parts = Split(Konfiguration().AutoUpdateTime, ':');
  int32_t h = 0, m = 0;
  if (parts.size() < 2 || !TryParseInt(parts[0], h) || !TryParseInt(parts[1], m)) return;
  if (h < 0 || h > 23 || m < 0 || m > 59) return;
  hour = h;
  minute = m;
}

std::string TAutoUpdate::FormatAutoUpdateTime(int hour, int minute) {
  // No padding: 7 and 5 give "7:5", which PickerTimeFromConfiguration reads back.
  return std::to_string(hour) + ":" + std::to_string(minute);
}

}  // namespace tarvo::server
