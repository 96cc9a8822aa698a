// The settings boxes of the main window offscreen, every dialog answered
// through the dialog seam: Events, Testseite öffentlich, Entwicklermodus and
// Windows-Dienst (with TDienstForm, a recording pkexec and tarvodienst), and
// what each leaves in memory, in tarvoserver.ini and in the log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/Konfiguration.h"
#include "server/host/DienstForm.h"
#include "server/host/EventForwarder.h"
#include "server/host/Haupt.h"
#include "support/HostTestSupport.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using hosttest::ReadFile;
using hosttest::ReadLines;
using hosttest::ScopedEnv;
using hosttest::TempFolder;
using Button = TDialogs::Button;
using Kind = TDialogs::Kind;

// Answers as told and records what was asked. A box offering only OK is
// answered OK; every other question takes the next of `answers`.
class ScriptedDialogs : public TDialogs {
 public:
  // One record per MessageDlg call. The tests read the first entry for the confirmation and the
  // last for the result or refusal box.
  struct Asked {
    Kind kind;
    QString text;
    std::vector<Button> buttons;
  };
  // Text typed into the three TDienstForm fields. They are plain strings, so blanks, empty fields
  // and non-numbers reach the form's own checks.
  struct FormEntry {
    QString mandant, interval, versuche;
  };

  // The call is recorded before it is answered, so OK-only result boxes count in asked.size() too.
  // An OK-only box takes no answer, so one scripted answer covers the confirmation even when a
  // result box follows. When the answers run out, the test fails and the last button is returned,
  // which is Cancel for the Yes/Cancel questions here.
  Button MessageDlg(const QString& text, Kind kind, std::initializer_list<Button> buttons) override {
    asked.push_back({kind, text, buttons});
    if (buttons.size() == 1 && *buttons.begin() == Button::OK) return Button::OK;
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected question: " << text.toStdString();
      return *(buttons.end() - 1);
    }
    const Button b = answers.front();
    answers.pop_front();
    return b;
  }
  // The caption, prompt and preset are stored joined by '|', the form the dev-mode test compares
  // against. Without `input` the preset comes back unchanged, so the setting stays as it was in
  // the file.
  QString InputBox(const QString& caption, const QString& prompt, const QString& preset) override {
    inputs.push_back(caption + "|" + prompt + "|" + preset);
    return input ? *input : preset;
  }
  // Fills TDienstForm and presses "Übernehmen"; without an entry the
  // dialog is closed (cancelled).
  bool ShowModal(QDialog& dialog) override {
    // Only TDienstForm is expected here; any other dialog fails the test and counts as rejected.
    auto* form = dynamic_cast<TDienstForm*>(&dialog);
    if (!form) {
      ADD_FAILURE() << "unexpected dialog";
      return false;
    }
    // Taken before anything is typed, so it holds what the form offered. With the fixture's file
    // that is "Windows-Dienst | TARVOserver||20|3": caption, empty Mandant, and interval and
    // attempts from the ini.
    shownForm = form->windowTitle() + "|" + form->MandantEdit->text() + "|" + form->IntervalEdit->text() + "|" +
                form->VersucheEdit->text();
    // Without an entry no field is touched and the result is "not accepted", the same as closing
    // the dialog.
    if (!entry) return false;
    form->MandantEdit->setText(entry->mandant);
    form->IntervalEdit->setText(entry->interval);
    form->VersucheEdit->setText(entry->versuche);
    // The click runs the form's own checks. In the refusal cases the warning arrives as the second
    // recorded box, and the dialog is not accepted.
    form->OkButton->click();
    return form->result() == QDialog::Accepted;
  }

  // Consumed from the front, one per question that offers more than OK.
  std::deque<Button> answers;
  std::optional<QString> input;  // none: the input box is cancelled
  std::optional<FormEntry> entry;
  std::vector<Asked> asked;
  std::vector<QString> inputs;
  QString shownForm;  // caption and preset fields of TDienstForm, when shown
};

// Each test gets its own config folder, program folder and bin folder. The bin folder alone is on
// PATH.
class SettingsBoxesTest : public ::testing::Test {
 protected:
  // The scripted tarvodienst appends its arguments to tool.calls, so an install leaves
  // "TARVOserverM1 -INSTALL\n". The default pkexec runs its arguments unchanged, standing for
  // granted elevation.
  void SetUp() override {
    port = hosttest::FreePort();
    hosttest::WriteScript(program.Path() + "tarvodienst", "echo \"$@\" >> '" + ToolCalls() + "'\n");
    Pkexec("exec \"$@\"\n");
  }
  // Lines end in CRLF. The port, database path and INFOLOG=JA are always written, and `extra` must
  // bring its own CRLF endings.
  void WriteIni(const std::string& extra) {
    hosttest::WriteFile(folder.Path() + "tarvoserver.ini", "TARVO-SERVER-PORT=" + std::to_string(port) +
                                                               "\r\nDATENBANKPFAD=" + databasePath +
                                                               "\r\nINFOLOG=JA\r\n" + extra);
  }
  std::string Ini() const { return ReadFile(folder.Path() + "tarvoserver.ini"); }
  // The match is a prefix test on "KEY=", so "DIENST" never matches a "DIENST-NAME=" line.
  // "<missing>" tells an absent key from an empty value; "DIENST-NAME=" gives "".
  std::string IniValue(const std::string& key) const {
    for (const auto& l : ReadLines(folder.Path() + "tarvoserver.ini"))
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "<missing>";
  }
  std::string ToolCalls() const { return bin.Path() + "tool.calls"; }
  // Replaces the pkexec found on PATH; `then` is the script body.
  void Pkexec(const std::string& then) { hosttest::WriteScript(bin.Path() + "pkexec", then); }
  // The window with scripted dialogs and the service tool of this test.
  std::unique_ptr<THauptForm> MakeForm() {
    // The window reads tarvoserver.ini from `folder` and writes it back there.
    auto form = std::make_unique<THauptForm>(folder.Path(), QStringList{});
    auto d = std::make_unique<ScriptedDialogs>();
    // This is a raw pointer. Ownership moves to the form, so it is valid only while that form
    // lives, and each MakeForm call repoints it.
    dialogs = d.get();
    form->SetDialogs(std::move(d));
    // Installs go through pkexec from PATH and run the tarvodienst found in the program folder.
    auto& o = form->ServiceInstaller().GetOptions();
    o.ProgramFolder = program.Path();
    o.Start.ThroughPkexec = true;
    // Showing the switches must run none of the boxes' handlers.
    form->RefreshUI();
    EXPECT_TRUE(dialogs->asked.empty());
    return form;
  }
  // The current log length in bytes, used as the starting offset so later checks see only lines
  // written afterwards.
  static size_t LogSize() { return ReadFile(std::getenv("TARVO_WINDOW_TEST_LOG")).size(); }
  // Waits until a line containing `text` (Windows-1252) was logged after
  // `from` bytes.
  static bool LoggedSince(size_t from, const std::string& text) {
    return hosttest::WaitFor([&] {
      const std::string log = ReadFile(std::getenv("TARVO_WINDOW_TEST_LOG"));
      return log.size() > from && log.find(text, from) != std::string::npos;
    });
  }

  TempFolder folder;
  TempFolder program;
  TempFolder bin;
  // PATH holds only the bin folder for the fixture's lifetime, so pkexec is found only when the
  // script has been written there.
  ScopedEnv path{"PATH", bin.Path().c_str()};
  int port = 0;
  std::string databasePath = "localhost/3050:/tmp/demo.fdb";
  ScriptedDialogs* dialogs = nullptr;
};

// "\r" is the line break inside box texts. The tests compare the whole text of install and remove
// failures.
const QString kInstallError = QString::fromUtf8("Dienst konnte nicht installiert werden:\rsiehe tarvoserver.log");
const QString kRemoveError = QString::fromUtf8("Dienst konnte nicht entfernt werden:\rsiehe tarvoserver.log");
// The reasons logged when pkexec exits 126 or cannot be found at all.
const std::string kDenied = "The operating system denied access to the specified file.";
const std::string kNotFound = "The specified file was not found.";

const QString kMandantEmpty = QString::fromUtf8("Bitte im Feld „Mandantenkennung“ eine Kennung eingeben");
// Only the start of the refusal; the cases append the refused name, shortened to 60 characters for
// the 300-character entry.
const QString kMandantRefused = QString::fromUtf8("Die Mandantenkennung „");
const QString kIntervalRefused = QString::fromUtf8("Im Feld „Prüfintervall (sek.)“ steht keine Zahl.");

TEST_F(SettingsBoxesTest, ServiceBoxInstallsTheWatchdogOrChangesNothingButTheSwitch) {
  using Entry = ScriptedDialogs::FormEntry;
  // One case is one click on the unchecked box, with the confirmation answer, the form entry, the
  // pkexec script and what must result.
  struct Case {
    const char* what;
    Button confirm;
    std::optional<Entry> entry;
    const char* pkexec;  // nullptr: none on PATH
    bool installed;
    // DIENST-NAME, -INTERVAL and -VERSUCHE in the file afterwards
    std::string name, interval, versuche;
    QString lastDialog;  // how the last box begins; empty: none after the confirmation
    std::string logged;  // Windows-1252
  };
  // Written into the file before each case. Every case refused inside the dialog must still show
  // it afterwards.
  const std::string old = "TARVOserverALT";
  const Case cases[] = {
      {"confirmation cancelled", Button::Cancel, std::nullopt, "exec \"$@\"\n", false, old, "20", "3", {}, ""},
      {"dialog closed", Button::Yes, std::nullopt, "exec \"$@\"\n", false, old, "20", "3", {}, ""},
      // Fields the dialog refuses: named, nothing taken, the dialog stays
      // open (here then closed): the old name stays, so the installed
      // service can still be removed.
      {"empty Mandant", Button::Yes, Entry{"   ", "30", "5"}, "exec \"$@\"\n", false, old, "20", "3", kMandantEmpty,
       ""},
      {"interval not a number", Button::Yes, Entry{"m1", "", "5"}, "exec \"$@\"\n", false, old, "20", "3",
       kIntervalRefused, ""},
      {"installed", Button::Yes, Entry{" m1 ", "30", "5"}, "exec \"$@\"\n", true, "TARVOserverM1", "30", "5",
       QString::fromUtf8("Dienst erfolgreich installiert:\rTARVOserverM1"),
       "INFO  | Dienst erfolgreich installiert [TARVOserverM1]"},
      {"attempts raised to 1", Button::Yes, Entry{"m1", "0", "0"}, "exec \"$@\"\n", true, "TARVOserverM1", "1", "1",
       QString::fromUtf8("Dienst erfolgreich installiert:\rTARVOserverM1"), ""},
      {"elevation refused", Button::Yes, Entry{"m1", "30", "5"}, "exit 126\n", false, "TARVOserverM1", "30", "5",
       kInstallError, "ERROR | Dienst konnte nicht installiert werden [" + kDenied + "]"},
      {"pkexec missing", Button::Yes, Entry{"m1", "30", "5"}, nullptr, false, "TARVOserverM1", "30", "5", kInstallError,
       "ERROR | Dienst konnte nicht installiert werden [" + kNotFound + "]"},
      // Names an elevated tool must not get: refused in the dialog,
      // nothing started, the settings as they were.
      {"blank", Button::Yes, Entry{"m 1", "30", "5"}, "exec \"$@\"\n", false, old, "20", "3", kMandantRefused + "m 1",
       ""},
      {"slash", Button::Yes, Entry{"../m1", "30", "5"}, "exec \"$@\"\n", false, old, "20", "3",
       kMandantRefused + "../m1", ""},
      {"quote", Button::Yes, Entry{"m\"1", "30", "5"}, "exec \"$@\"\n", false, old, "20", "3", kMandantRefused + "m\"1",
       ""},
      {"300 characters", Button::Yes, Entry{QString(300, 'x'), "30", "5"}, "exec \"$@\"\n", false, old, "20", "3",
       kMandantRefused + QString(60, 'x'), ""},
  };
  // Every case rewrites the ini and removes tool.calls and pkexec, so nothing carries over from
  // the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni("DIENST=NEIN\r\nDIENST-NAME=" + old + "\r\nDIENST-INTERVAL=20\r\nDIENST-VERSUCHE=3\r\n");
    fs::remove(ToolCalls());
    fs::remove(bin.Path() + "pkexec");
    if (c.pkexec) Pkexec(c.pkexec);
    auto form = MakeForm();
    // The single answer is for the confirmation; the result boxes offer only OK.
    dialogs->answers = {c.confirm};
    dialogs->entry = c.entry;
    const size_t logStart = LogSize();

    // A click runs the box's handler, unlike RefreshUI in MakeForm.
    form->DienstCheckBox->click();

    ASSERT_FALSE(dialogs->asked.empty());
    // The question names the interval and attempts that apply.
    EXPECT_EQ(dialogs->asked[0].text,
              QString::fromUtf8("Überwachungsdienst installieren?\r\rDer Dienst überwacht die Erreichbarkeit des "
                                "TARVOservers alle 20 Sekunden und startet nach 3 Fehlversuchen einen neuen "
                                "tarvoserver-Prozess.\r\rIntervall und Versuche lassen sich im nächsten Schritt "
                                "ändern."));
    EXPECT_EQ(dialogs->asked[0].buttons, (std::vector<Button>{Button::Yes, Button::Cancel}));
    // TDienstForm is shown exactly when the confirmation was answered Yes.
    EXPECT_EQ(dialogs->shownForm.isEmpty(), c.confirm != Button::Yes);
    if (!dialogs->shownForm.isEmpty()) {
      // The preset Mandant is empty rather than the old service name; interval and attempts come
      // from the file.
      EXPECT_EQ(dialogs->shownForm, "Windows-Dienst | TARVOserver||20|3");
    }
    // Only the confirmation is asked when nothing follows it; otherwise exactly one more box comes
    // after.
    EXPECT_EQ(dialogs->asked.size(), c.lastDialog.isEmpty() ? 1u : 2u);
    if (!c.lastDialog.isEmpty()) {
      EXPECT_TRUE(dialogs->asked.back().text.startsWith(c.lastDialog)) << dialogs->asked.back().text.toStdString();
      // The kind is derived from the case. "installed" gives Information. "elevation refused"
      // matches kInstallError and so gives Error. "empty Mandant" is neither, so it counts as
      // refused and gives Warning.
      const bool refused = c.lastDialog != kInstallError && !c.installed;
      EXPECT_EQ(dialogs->asked.back().kind, c.installed ? Kind::Information : refused ? Kind::Warning : Kind::Error);
    }
    // The tool is called only when the install succeeds. With pkexec exiting 126 or missing, no
    // call is recorded.
    EXPECT_EQ(ReadFile(ToolCalls()), c.installed ? "TARVOserverM1 -INSTALL\n" : "");

    // The file is written whatever happened.
    EXPECT_EQ(IniValue("DIENST"), c.installed ? "JA" : "NEIN");
    // The old name survives only refusals inside the dialog. An accepted form stores the new name
    // even when the install then fails; " m1 " becomes TARVOserverM1. Interval and attempts behave
    // alike, with 0 and 0 stored as 1 and 1.
    EXPECT_EQ(IniValue("DIENST-NAME"), c.name);
    EXPECT_EQ(IniValue("DIENST-INTERVAL"), c.interval);
    EXPECT_EQ(IniValue("DIENST-VERSUCHE"), c.versuche);
    EXPECT_EQ(form->DienstCheckBox->isChecked(), c.installed);
    // The long caption appears only while the service is installed.
    EXPECT_EQ(form->DienstCheckBox->text(),
              c.installed ? QString::fromUtf8("Windows-Dienst: TARVOserverM1 (Prüfintervall: %1 sek.) (Versuche: %2)")
                                .arg(QString::fromStdString(c.interval), QString::fromStdString(c.versuche))
                          : QString("Windows-Dienst"));
    if (!c.logged.empty()) {
      EXPECT_TRUE(LoggedSince(logStart, c.logged));
    }
  }
}

TEST_F(SettingsBoxesTest, ServiceBoxRemovesTheWatchdog) {
  struct Case {
    const char* what;
    std::string name;
    const char* pkexec;
    std::string toolCalls;
    QString dialog;
    std::string logged;
  };
  const Case cases[] = {
      {"removed", "TARVOserverM1", "exec \"$@\"\n", "TARVOserverM1 -UNINSTALL\n",
       QString::fromUtf8("Dienst erfolgreich entfernt:\rTARVOserverM1"),
       "INFO  | Dienst erfolgreich entfernt [TARVOserverM1]"},
      {"elevation refused", "TARVOserverM1", "exit 126\n", "", kRemoveError,
       "ERROR | Dienst konnte nicht entfernt werden [" + kDenied + "]"},
      // Without a name the tool would remove its default service instead.
      {"no name", "", "exec \"$@\"\n", "", kRemoveError,
       "ERROR | Dienst konnte nicht entfernt werden [Kein Dienstname angegeben]"},
      {"name edited into the file", "TARVOserver M1;x", "exec \"$@\"\n", "", kRemoveError,
       "ERROR | Dienst konnte nicht entfernt werden [Ung\xFCltiger Dienstname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With DIENST=JA the box starts checked, so the click means removal: no confirmation, no form.
    WriteIni("DIENST=JA\r\nDIENST-NAME=" + c.name + "\r\nDIENST-INTERVAL=30\r\nDIENST-VERSUCHE=5\r\n");
    fs::remove(ToolCalls());
    Pkexec(c.pkexec);
    auto form = MakeForm();
    // Showing the switch from the file ran no handler.
    ASSERT_TRUE(form->DienstCheckBox->isChecked());
    ASSERT_TRUE(dialogs->asked.empty());
    const size_t logStart = LogSize();

    form->DienstCheckBox->click();

    // The result box is the only one asked.
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].text, c.dialog);
    EXPECT_TRUE(dialogs->shownForm.isEmpty());
    EXPECT_EQ(ReadFile(ToolCalls()), c.toolCalls);
    // The switch and the file go to NEIN even when removal fails; the name is kept.
    EXPECT_EQ(IniValue("DIENST"), "NEIN");
    EXPECT_EQ(IniValue("DIENST-NAME"), c.name);
    EXPECT_FALSE(form->DienstCheckBox->isChecked());
    EXPECT_EQ(form->DienstCheckBox->text(), "Windows-Dienst");
    EXPECT_TRUE(LoggedSince(logStart, c.logged));
  }
}

// A tool that runs with the rights but fails: the failure is shown and
// logged with the tool's own words, for installing and for removing.
TEST_F(SettingsBoxesTest, ServiceBoxReportsAFailingToolAsAFailure) {
  // This tool records its call, writes one line naming its first argument to stderr and exits 1.
  // The window logs both that line and the exit code.
  hosttest::WriteScript(program.Path() + "tarvodienst", "echo \"$@\" >> '" + ToolCalls() +
                                                            "'\necho \"Service $1 could not be done: systemctl "
                                                            "failed (1)\" >&2\nexit 1\n");
  // No DIENST-NAME in the file, so the name comes only from the form.
  WriteIni("DIENST=NEIN\r\nDIENST-INTERVAL=20\r\nDIENST-VERSUCHE=3\r\n");
  auto form = MakeForm();
  dialogs->answers = {Button::Yes};
  dialogs->entry = ScriptedDialogs::FormEntry{"m1", "30", "5"};
  size_t logStart = LogSize();
  form->DienstCheckBox->click();
  EXPECT_EQ(ReadFile(ToolCalls()), "TARVOserverM1 -INSTALL\n");
  ASSERT_EQ(dialogs->asked.size(), 2u);
  EXPECT_EQ(dialogs->asked.back().text, kInstallError);
  EXPECT_EQ(IniValue("DIENST"), "NEIN");
  EXPECT_FALSE(form->DienstCheckBox->isChecked());
  EXPECT_TRUE(LoggedSince(logStart,
                          "ERROR | Dienst TARVOserverM1: Service TARVOserverM1 could not be done: "
                          "systemctl failed (1)"));
  EXPECT_TRUE(LoggedSince(logStart,
                          "ERROR | Dienst konnte nicht installiert werden [The service tool ended with exit code 1]"));

  // The second half builds a new form from a file with the service on. MakeForm repoints
  // `dialogs`, so the box count starts from zero.
  WriteIni("DIENST=JA\r\nDIENST-NAME=TARVOserverM1\r\n");
  form = MakeForm();
  logStart = LogSize();
  form->DienstCheckBox->click();
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].text, kRemoveError);
  EXPECT_TRUE(
      LoggedSince(logStart, "ERROR | Dienst konnte nicht entfernt werden [The service tool ended with exit code 1]"));
  // No success message was logged for the failed removal.
  EXPECT_EQ(ReadFile(std::getenv("TARVO_WINDOW_TEST_LOG")).find("erfolgreich", logStart), std::string::npos);
}

// The real tarvodienst behind the box writes the unit of the Mandant.
#ifdef TARVODIENST_BIN
TEST_F(SettingsBoxesTest, ServiceBoxWithTheRealWatchdogWritesTheUnit) {
  // The built watchdog replaces the script. The unit folder and systemctl are pointed at a temp
  // folder and a stub that exits 0; pkexec passes the environment on through exec.
  fs::copy_file(TARVODIENST_BIN, program.Path() + "tarvodienst", fs::copy_options::overwrite_existing);
  const std::string units = program.Path() + "units";
  fs::create_directories(units);
  hosttest::WriteScript(bin.Path() + "systemctl", "exit 0\n");
  ScopedEnv unitDir("TARVO_SYSTEMD_UNIT_DIR", units.c_str());
  ScopedEnv systemctl("TARVO_SYSTEMCTL", (bin.Path() + "systemctl").c_str());
  WriteIni("");
  auto form = MakeForm();
  dialogs->answers = {Button::Yes};
  dialogs->entry = ScriptedDialogs::FormEntry{"m1", "30", "5"};
  form->DienstCheckBox->click();
  // The unit starts the tool with its quoted path and the service name as argument.
  EXPECT_NE(ReadFile(units + "/TARVOserverM1.service")
                .find("ExecStart=\"" + program.Path() +
                      "tarvodienst\" "
                      "TARVOserverM1\n"),
            std::string::npos);
  EXPECT_EQ(IniValue("DIENST"), "JA");

  // The second click removes the service and deletes the unit again.
  form->DienstCheckBox->click();
  EXPECT_FALSE(fs::exists(units + "/TARVOserverM1.service"));
  EXPECT_EQ(IniValue("DIENST"), "NEIN");
}
#endif

TEST_F(SettingsBoxesTest, TestPageBoxAsksBeforeGoingPublicAndIsNeverWritten) {
  WriteIni("");
  auto form = MakeForm();
  // A snapshot of the file; after all three clicks it must be byte for byte the same.
  const std::string before = Ini();
  ASSERT_FALSE(Konfiguration().TestseitePublic);

  // A Cancel leaves both the box and the setting off.
  dialogs->answers = {Button::Cancel};
  form->TestseitePublicCheckBox->click();
  EXPECT_FALSE(form->TestseitePublicCheckBox->isChecked());
  EXPECT_FALSE(Konfiguration().TestseitePublic);
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].text, THauptForm::kTestseiteQuestion);
  // Going public is asked as a warning with Yes and Cancel.
  EXPECT_EQ(dialogs->asked[0].kind, Kind::Warning);
  EXPECT_EQ(dialogs->asked[0].buttons, (std::vector<Button>{Button::Yes, Button::Cancel}));

  dialogs->answers = {Button::Yes};
  form->TestseitePublicCheckBox->click();
  EXPECT_TRUE(form->TestseitePublicCheckBox->isChecked());
  EXPECT_TRUE(Konfiguration().TestseitePublic);
  // A refresh leaves the box alone.
  form->RefreshUI();
  EXPECT_TRUE(form->TestseitePublicCheckBox->isChecked());

  form->TestseitePublicCheckBox->click();  // back to local: no question
  EXPECT_FALSE(Konfiguration().TestseitePublic);
  EXPECT_EQ(dialogs->asked.size(), 2u);
  EXPECT_EQ(Ini(), before);
}

TEST_F(SettingsBoxesTest, DevModeBoxAsksForTheLocalPlatformAndWritesTheSettings) {
  struct Case {
    const char* what;
    Button confirm;
    std::optional<QString> input;
    bool on;
    std::string url;
  };
  // A confirmed address is trimmed and loses its trailing slash. When the address box brings back
  // its preset, the mode goes on and the URL stays. A cancelled warning asks for no address.
  const Case cases[] = {
      {"confirmed", Button::Yes, QString(" http://127.0.0.1:8080/webplattform/ "), true,
       "http://127.0.0.1:8080/webplattform"},
      {"address box cancelled", Button::Yes, std::nullopt, true, "http://localhost/dev"},
      {"warning cancelled", Button::Cancel, std::nullopt, false, "http://localhost/dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni("DEV-WEBPLATTFORM-URL=http://localhost/dev\r\n");
    auto form = MakeForm();
    dialogs->answers = {c.confirm};
    dialogs->input = c.input;
    form->DevModeCheckBox->click();
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].text, THauptForm::kDevModeQuestion);
    // The address box follows only a Yes, with the URL from the file as its preset.
    EXPECT_EQ(dialogs->inputs, c.confirm == Button::Yes
                                   ? std::vector<QString>{QString::fromUtf8(
                                         "Entwicklermodus|URL der lokalen Webplattform:|http://localhost/dev")}
                                   : std::vector<QString>{});
    EXPECT_EQ(form->DevModeCheckBox->isChecked(), c.on);
    // Also a cancelled warning writes the file (with the switch off).
    EXPECT_EQ(IniValue("DEV-MODE"), c.on ? "JA" : "NEIN");
    EXPECT_EQ(IniValue("DEV-WEBPLATTFORM-URL"), c.url);
  }
  // Switching off asks nothing.
  WriteIni("DEV-MODE=JA\r\n");
  auto form = MakeForm();
  ASSERT_TRUE(form->DevModeCheckBox->isChecked());
  form->DevModeCheckBox->click();
  // `dialogs` belongs to the form just made, so an empty record means this click asked nothing.
  EXPECT_TRUE(dialogs->asked.empty());
  EXPECT_EQ(IniValue("DEV-MODE"), "NEIN");
}

// While the server is stopped the Events box changes the switch in memory
// only; the listener stays off and the file keeps NEIN until the next write.
TEST_F(SettingsBoxesTest, EventsBoxSwitchesInMemoryOnly) {
  WriteIni("EVENTS=NEIN\r\nEVENTS-NAMES=CHANGELOG\r\n");
  auto form = MakeForm();
  form->EventsCheckBox->click();
  EXPECT_TRUE(Konfiguration().Events);
  EXPECT_TRUE(form->EventsCheckBox->isChecked());
  // The server is not started, so the listener stays off even with the switch on.
  EXPECT_FALSE(form->Host().Events().EventsActive());
  EXPECT_EQ(IniValue("EVENTS"), "NEIN");
  EXPECT_TRUE(dialogs->asked.empty());

  // Changing the log level writes the file, and that write carries the in-memory Events switch.
  form->LogComboBox->setCurrentIndex(3);  // the next write takes it along
  EXPECT_EQ(IniValue("EVENTS"), "JA");
  // Switching off again changes memory only, so the file keeps the JA just written.
  form->EventsCheckBox->click();
  EXPECT_FALSE(Konfiguration().Events);
  EXPECT_EQ(IniValue("EVENTS"), "JA");
}

// RefreshUI from the configuration and the update fields.
TEST_F(SettingsBoxesTest, RefreshShowsSwitchesCaptionsAndUpdateState) {
  WriteIni(
      "DEBUGLOG=JA\r\nERRORLOG=JA\r\nDIENST=JA\r\nDIENST-NAME=TARVOserverM1\r\nDIENST-INTERVAL=30\r\n"
      "DIENST-VERSUCHE=5\r\nEVENTS=JA\r\nDEV-MODE=JA\r\nAUTO-UPDATE=JA\r\nAUTO-UPDATE-TIME=3:05\r\n");
  auto form = MakeForm();
  // DEBUGLOG=JA shows as DEBUG, although ERRORLOG=JA is in the file too.
  EXPECT_EQ(form->LogComboBox->currentText(), "DEBUG");
  EXPECT_TRUE(form->EventsCheckBox->isChecked());
  EXPECT_TRUE(form->DevModeCheckBox->isChecked());
  EXPECT_TRUE(form->AutoUpdateCheckBox->isChecked());
  EXPECT_EQ(form->AutoUpdateCheckBox->text(), "Auto-Update um 3:05 Uhr");
  EXPECT_EQ(form->DienstCheckBox->text(),
            QString::fromUtf8("Windows-Dienst: TARVOserverM1 (Prüfintervall: 30 sek.) (Versuche: 5)"));
  EXPECT_TRUE(dialogs->asked.empty());  // the refresh ran none of the handlers
  // The counters start at zero. Field 5 stays empty without an available update.
  EXPECT_EQ(form->Statuszeile[3]->text(), "Events: 0");
  EXPECT_EQ(form->Statuszeile[4]->text(), "Reports: 0 / 0");
  EXPECT_EQ(form->Statuszeile[5]->text(), "");

  // Setting the fields alone changes nothing on screen; only RefreshUI shows them.
  form->UpdateAvailable = true;
  form->Fortschritt = 42;
  form->RefreshUI();
  EXPECT_EQ(form->Statuszeile[5]->text(), QString::fromUtf8("Update verfügbar!"));
  EXPECT_EQ(form->Fortschrittsbalken->value(), 42);
}

// The update fields are set in this one place.
void ShowUpdateState(THauptForm& form, bool available, int progress) {
  form.UpdateAvailable = available;
  form.Fortschritt = progress;
  form.RefreshUI();
}

// With TARVO_WINDOW_SCREENSHOTS naming a folder, stores a picture of the
// window in each state an administrator meets: stopped, running with open
// connections, an update available, and an update being downloaded.
TEST_F(SettingsBoxesTest, ScreenshotsOfEachState) {
  const char* target = std::getenv("TARVO_WINDOW_SCREENSHOTS");
  if (!target) GTEST_SKIP() << "TARVO_WINDOW_SCREENSHOTS not set";
  const std::string dir = std::string(target) + "/";
  // A free port of the test's own: 50600 may be another installation's.
  databasePath = "localhost/3050:/var/lib/tarvo/mandant1.fdb";
  WriteIni(
      "SICHERHEITSSCHLUESSEL=geheim\r\nEVENTS=JA\r\nDIENST=JA\r\nDIENST-NAME=TARVOserverM1\r\n"
      "DIENST-INTERVAL=30\r\nDIENST-VERSUCHE=5\r\nAUTO-UPDATE=JA\r\nAUTO-UPDATE-TIME=3:05\r\n");
  auto form = MakeForm();
  form->show();
  // Each picture refreshes the window and serves pending events before grabbing. A failed save
  // fails the test.
  auto shot = [&](const char* name) {
    form->RefreshUI();
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->grab().save(QString::fromStdString(dir + name)));
  };
  shot("fenster-angehalten-dienst.png");

  // The pictures show a database that answers (the path is an example).
  form->Host().DatabaseCheck = [](const std::string& path, std::chrono::milliseconds) {
    return TDatabaseWatch::Result{true, path, ""};
  };
  form->ButtonStart->click();
  // On failure the message shows the last box, which usually explains why the start was refused.
  ASSERT_TRUE(form->Host().Active()) << (dialogs->asked.empty() ? "" : dialogs->asked.back().text.toStdString());
  ASSERT_TRUE(hosttest::WaitFor([&] {
    QCoreApplication::processEvents();
    return form->Host().DatabaseState().Value == HostDatabaseState::State::Ok;
  }));
  // Three connections are held open until the test ends; the picture is taken only once the host
  // counts all three.
  hosttest::HeldConnection a(port), b(port), c(port);
  ASSERT_TRUE(hosttest::WaitFor([&] { return form->Host().Connections() == 3; }));
  shot("fenster-gestartet-verbindungen.png");

  // Progress 0 shows the notice alone; 64 shows a running download.
  ShowUpdateState(*form, true, 0);
  shot("fenster-update-verfuegbar.png");
  ShowUpdateState(*form, true, 64);
  shot("fenster-download.png");

  // The service dialog on its own, with a Mandant typed in, for its own picture.
  TDienstForm dienst(form.get());
  dienst.MandantEdit->setText("m1");
  dienst.show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(dienst.grab().save(QString::fromStdString(dir + "fenster-dienst.png")));
}

}  // namespace
}  // namespace tarvo::server
