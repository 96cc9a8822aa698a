// The update's controls of the main window offscreen, every dialog answered
// through the window's dialog seam: the Auto-Update box with its question
// and settings dialog, the Update-Test box, the settings dialog itself, and
// the button against the test platform over HTTPS (the download runs while
// the window's event loop keeps serving).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimeEdit>
#include <QTimer>
#include <deque>
#include <filesystem>

#include "common/Konfiguration.h"
#include "server/host/AutoUpdateForm.h"
#include "server/host/Haupt.h"
#include "support/HostTestSupport.h"
#include "tools/testplatform/TestPlatform.h"

namespace tarvo::server {
namespace {

using hosttest::ReadLines;
using hosttest::ScopedEnv;
using hosttest::TempFolder;
namespace fs = std::filesystem;

// Registering the certificate environment at static initialisation makes Google Test own it and
// set it up before any test runs; the variable only forces that registration, and the HTTPS test
// below reads its files through PlatformCertificates::Files().
const auto* const kCertEnv = ::testing::AddGlobalTestEnvironment(new hosttest::PlatformCertificates);

// Answers as the test says and records what was asked.
class ScriptedDialogs : public TDialogs {
 public:
  // One record per MessageDlg call, so a test can compare the exact text, the box kind and the
  // offered buttons in their order.
  struct Asked {
    QString text;
    Kind kind;
    std::vector<Button> buttons;
  };
  // Each call is recorded, then the next scripted answer is taken from the front; with no answers
  // left it returns the last offered button, so {Yes, Cancel} yields Cancel and an unscripted
  // question counts as declined.
  Button MessageDlg(const QString& text, Kind kind, std::initializer_list<Button> buttons) override {
    asked.push_back({text, kind, buttons});
    if (answers.empty()) return *(buttons.end() - 1);
    const Button b = answers.front();
    answers.pop_front();
    return b;
  }
  // Accepts whatever value the window proposes.
  QString InputBox(const QString&, const QString&, const QString& preset) override { return preset; }
  // Every call counts, even when nothing is shown; anything but the settings dialog with a filler
  // set returns false, as if closed without OK. The time and unit are captured before the filler
  // changes them, and true comes back only when the filler agrees and the dialog ended Accepted
  // (the OK button sets that).
  bool ShowModal(QDialog& dialog) override {
    ++modals;
    auto* form = dynamic_cast<TAutoUpdateForm*>(&dialog);
    if (!form || !fillForm) return false;
    shownTime = form->AutoUpdateTimePicker->time();
    shownTask = form->AufgabeEdit->text();
    return fillForm(*form) && dialog.result() == QDialog::Accepted;
  }

  // Consumed one per MessageDlg, front first.
  std::deque<Button> answers;
  std::vector<Asked> asked;
  int modals = 0;
  // Fills the settings dialog; returns false to close it without OK.
  std::function<bool(TAutoUpdateForm&)> fillForm;
  // What the settings dialog held when it was opened, before the filler typed anything.
  QTime shownTime;
  QString shownTask;
};

// Errors are recorded instead of shown in a box nobody could close.
class TestForm : public THauptForm {
 public:
  using THauptForm::THauptForm;
  // Collected so a test can assert that no error reached the person.
  void ShowError(const std::string& message) override { errors.push_back(message); }
  std::vector<std::string> errors;
};

class AutoUpdateWindowTest : public ::testing::Test {
 protected:
  // The base file names no auto-update or update-test keys, so IniValue reports "<missing>" for
  // them until the window writes the file.
  void SetUp() override { WriteIni(""); }
  // Replaces the whole file; extra lines follow the port and TRACELOG lines and must carry their
  // own \r\n endings.
  void WriteIni(const std::string& extra) {
    hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                        "TARVO-SERVER-PORT=" + std::to_string(hosttest::FreePort()) + "\r\nTRACELOG=JA\r\n" + extra);
  }
  // rfind at position 0 is a prefix test on "KEY=", so "UPDATE-TEST=JA" gives "JA"; the first
  // matching line wins and "<missing>" marks an absent key.
  std::string IniValue(const std::string& key) {
    for (const auto& l : ReadLines(folder.Path() + "tarvoserver.ini"))
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "<missing>";
  }
  // A form in an interactive session whose dialogs the test answers.
  std::unique_ptr<TestForm> MakeForm() {
    // DISPLAY is set while the form is built, so it treats the session as interactive and sends
    // its questions through the dialog seam.
    ScopedEnv display("DISPLAY", ":77");
    auto form = std::make_unique<TestForm>(folder.Path(), QStringList{});
    auto d = std::make_unique<ScriptedDialogs>();
    // The form owns the dialogs after the move; this raw pointer stays valid only while that form
    // lives and is replaced by each MakeForm call.
    dialogs = d.get();
    form->SetDialogs(std::move(d));
    return form;
  }

  TempFolder folder;
  ScriptedDialogs* dialogs = nullptr;
};

const QString kAutoUpdateQuestion = QString::fromUtf8(
    "Auto-Update wirklich aktivieren?\r\rBitte prüfen Sie genau, ob auf Ihrem System ein automatisches Update "
    "möglich ist:\r\r- Benutzerkontensteuerung\r- Benutzerrechte\r- Virenscanner\r- etc.");
const QString kUpdateTestQuestion = QString::fromUtf8(
    "Update-Test wirklich aktivieren?\r\rIn diesem Modus wird auch ein aktueller TARVOserver als Update erkannt. "
    "Hiermit kann der Update-Mechanismus auf Funktionsfähigkeit überprüft werden.\r\rDiesen Modus nach dem Test "
    "wieder deaktivieren!");

TEST_F(AutoUpdateWindowTest, TheAutoUpdateBoxAsksThenTakesUnitAndTime) {
  using B = TDialogs::Button;
  struct Case {
    const char* name;
    std::vector<B> answers;
    std::function<bool(TAutoUpdateForm&)> fill;
    bool on;
    int modals;
  };
  // Builds a filler that types the unit and time and clicks OK, which leaves the dialog Accepted.
  const auto fillIn = [](const char* task, QTime time) {
    return [=](TAutoUpdateForm& f) {
      f.AufgabeEdit->setText(task);
      f.AutoUpdateTimePicker->setTime(time);
      f.OkButton->click();
      return true;
    };
  };
  // Cancel at the question never opens the dialog (0 modals); Yes with the dialog closed opens it
  // once and stays off; Yes with a padded unit name opens it once and turns the update on.
  const Case cases[] = {
      {"question cancelled", {B::Cancel}, nullptr, false, 0},
      {"dialog closed without OK", {B::Yes}, [](TAutoUpdateForm&) { return false; }, false, 1},
      {"unit and time taken", {B::Yes}, fillIn("  tarvo-update.service ", QTime(3, 5)), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = MakeForm();
    // Every case gets a new form and a new script.
    dialogs->answers.assign(c.answers.begin(), c.answers.end());
    dialogs->fillForm = c.fill;
    form->AutoUpdateCheckBox->click();
    ASSERT_FALSE(dialogs->asked.empty());
    EXPECT_EQ(dialogs->asked[0].text, kAutoUpdateQuestion);
    EXPECT_EQ(dialogs->asked[0].kind, TDialogs::Kind::Confirmation);
    EXPECT_EQ(dialogs->asked[0].buttons, (std::vector<B>{B::Yes, B::Cancel}));
    EXPECT_EQ(dialogs->modals, c.modals);
    EXPECT_EQ(Konfiguration().AutoUpdate.get(), c.on);
    EXPECT_EQ(form->AutoUpdateCheckBox->isChecked(), c.on);
    EXPECT_EQ(form->AutoUpdateTimer->isActive(), c.on);
    // Ticking the box changes the stored setting but leaves the file as SetUp wrote it.
    EXPECT_EQ(IniValue("AUTO-UPDATE"), "<missing>") << "the box does not write the file";
    if (c.on) {
      // The padding around the typed unit name is stripped before it is stored.
      EXPECT_EQ(Konfiguration().AutoUpdateAufgabe.get(), "tarvo-update.service");
      // The time is stored without zero-padding ("3:5"), while the box's label pads the minutes
      // ("3:05").
      EXPECT_EQ(Konfiguration().AutoUpdateTime.get(), "3:5");
      EXPECT_EQ(form->AutoUpdateCheckBox->text(), "Auto-Update um 3:05 Uhr");
      // The timer ticks once a minute.
      EXPECT_EQ(form->AutoUpdateTimer->interval(), 60000);
      // Unticked again: off, the timer stops, nothing is asked.
      const size_t asked = dialogs->asked.size();
      form->AutoUpdateCheckBox->click();
      EXPECT_FALSE(Konfiguration().AutoUpdate.get());
      EXPECT_FALSE(form->AutoUpdateTimer->isActive());
      EXPECT_EQ(dialogs->asked.size(), asked);
    }
  }
}

TEST_F(AutoUpdateWindowTest, TheSettingsDialogShowsTheStoredTimeAndStoresThePickedOne) {
  ScriptedDialogs answers;
  TAutoUpdateForm dialog(answers);
  EXPECT_EQ(dialog.windowTitle(), "Auto-Update | TARVOserver");
  EXPECT_EQ(dialog.size(), QSize(330, 103));
  EXPECT_EQ(dialog.OkButton->text(), QString::fromUtf8("Übernehmen"));
  EXPECT_EQ(dialog.AutoUpdateTimePicker->displayFormat(), "H:mm");
  // Readable H:M values load as they are; an hour of 24, a minute of 60, letters, an empty text
  // and a text without a colon all fall back to 3:00.
  const std::pair<const char*, QTime> stored[] = {
      {"3:5", QTime(3, 5)},  {"7:30", QTime(7, 30)}, {"0:00", QTime(0, 0)}, {"24:00", QTime(3, 0)},
      {"3:60", QTime(3, 0)}, {"abc", QTime(3, 0)},   {"", QTime(3, 0)},     {"12", QTime(3, 0)},
  };
  auto& k = Konfiguration();
  // Although a unit is stored, FormCreate leaves the name field empty.
  k.AutoUpdateAufgabe = std::string("old-unit");
  for (const auto& [text, time] : stored) {
    k.AutoUpdateTime = std::string(text);
    // Typed anew each round, so the empty check below shows that FormCreate clears the field.
    dialog.AufgabeEdit->setText("typed before");
    dialog.FormCreate();
    EXPECT_EQ(dialog.AutoUpdateTimePicker->time(), time) << text;
    EXPECT_TRUE(dialog.AufgabeEdit->text().isEmpty());
  }
  dialog.AutoUpdateTimePicker->setTime(QTime(14, 7));
  dialog.OkButtonClick();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // 14:07 is stored as "14:7", and the empty name replaces "old-unit".
  EXPECT_EQ(k.AutoUpdateTime.get(), "14:7");
  EXPECT_EQ(k.AutoUpdateAufgabe.get(), "") << "an empty name is taken";
}

TEST_F(AutoUpdateWindowTest, TheUpdateTestBoxWarnsAndWritesTheSettings) {
  using B = TDialogs::Button;
  auto form = MakeForm();
  // Declining the warning leaves the box unticked and still writes UPDATE-TEST=NEIN to the file.
  dialogs->answers = {B::Cancel};
  form->UpdateTestCheckBox->click();
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].text, kUpdateTestQuestion);
  EXPECT_EQ(dialogs->asked[0].kind, TDialogs::Kind::Warning);
  EXPECT_FALSE(form->UpdateTestCheckBox->isChecked());
  EXPECT_EQ(IniValue("UPDATE-TEST"), "NEIN") << "unticking again writes the settings";

  dialogs->answers = {B::Yes};
  form->UpdateTestCheckBox->click();
  EXPECT_TRUE(form->UpdateTestCheckBox->isChecked());
  EXPECT_TRUE(Konfiguration().UpdateTest.get());
  EXPECT_EQ(IniValue("UPDATE-TEST"), "JA");

  // Unticking writes NEIN without a question, so the asked count stays at 2.
  form->UpdateTestCheckBox->click();
  EXPECT_EQ(dialogs->asked.size(), 2u) << "unticking asks nothing";
  EXPECT_EQ(IniValue("UPDATE-TEST"), "NEIN");
}

TEST_F(AutoUpdateWindowTest, TheTimerRunsFromTheStartWhenTheFileSaysSo) {
  // Written before MakeForm, because the form reads the file when it is constructed.
  WriteIni("AUTO-UPDATE=JA\r\nAUTO-UPDATE-TIME=3:5\r\n");
  auto form = MakeForm();
  EXPECT_TRUE(form->AutoUpdateTimer->isActive());
  EXPECT_TRUE(form->AutoUpdateCheckBox->isChecked());
  EXPECT_TRUE(form->ButtonCheckForUpdate->isEnabled());
  EXPECT_TRUE(form->AutoUpdateCheckBox->isEnabled());
  EXPECT_TRUE(form->UpdateTestCheckBox->isEnabled());
  // An unreadable time switches the scheduled update off at the next tick.
  Konfiguration().AutoUpdateTime = std::string("abc");
  // The timer slot is called directly instead of waiting a minute for the tick.
  form->AutoUpdateTimerTimer();
  EXPECT_FALSE(form->AutoUpdateTimer->isActive());
  EXPECT_FALSE(form->AutoUpdateCheckBox->isChecked());
}

TEST_F(AutoUpdateWindowTest, TheButtonDownloadsWhileTheWindowKeepsServing) {
  using B = TDialogs::Button;
  testplatform::TTestPlatform platform(&hosttest::PlatformCertificates::Files());
  WriteIni("WEBPLATTFORM-URL=" + platform.HttpsUrl() + "\r\n");
  // The script writes its arguments, one per line, into setup-args; the trailing '#' opens a
  // comment line, padded with '#' to 8 << 20 = 8388608 bytes so that the download lasts long
  // enough for timer ticks and progress values to arrive, and the newline closes it.
  std::string setup = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + folder.Path() + "setup-args'\n#";
  setup.resize(8 << 20, '#');
  setup += "\n";
  platform.SetSetupBytes(setup);
  auto form = MakeForm();

  // Up to date.
  platform.SetLatestVersion(Konfiguration().GetAppVersion());
  form->ButtonCheckForUpdate->click();
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].text, QString::fromUtf8("Das Programm ist auf dem neuesten Stand."));
  EXPECT_TRUE(form->Statuszeile[5]->text().isEmpty());

  // A failed check.
  platform.SetBehaviour(testplatform::kPingPath, testplatform::Behaviour::Error(503, "busy"));
  form->ButtonCheckForUpdate->click();
  ASSERT_EQ(dialogs->asked.size(), 2u);
  EXPECT_EQ(dialogs->asked[1].text,
            QString::fromUtf8("Prüfung auf Update fehlgeschlagen!\r\rDie Webplattform hat die Anfrage mit einem "
                              "Fehler beantwortet. Später erneut versuchen."));
  EXPECT_EQ(dialogs->asked[1].kind, TDialogs::Kind::Error);
  platform.ClearBehaviours();

  // An update, taken: timer ticks keep arriving while it downloads.
  platform.SetLatestVersion("999.0");
  dialogs->answers = {B::Yes};
  int ticks = 0;
  // A 1 ms timer counts event-loop turns while the click handler is busy with the check and the
  // download.
  QTimer tick;
  tick.setInterval(1);
  // What the window shows while the platform is asked.
  QStringList busy;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    ++ticks;
    // Takes one snapshot, at the first tick after the button is disabled: the button text, status
    // field 5 and the bar's maximum.
    if (!form->ButtonCheckForUpdate->isEnabled() && busy.isEmpty())
      busy << form->ButtonCheckForUpdate->text() << form->Statuszeile[5]->text()
           << QString::number(form->Fortschrittsbalken->maximum());
  });
  tick.start();
  std::vector<int> values;
  // Every value the bar takes is recorded, so the test can check that progress was reported during
  // the download.
  QObject::connect(form->Fortschrittsbalken, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
  // Returns only after the check, the scripted Yes, the download and the start of the setup
  // program.
  form->ButtonCheckForUpdate->click();
  ASSERT_EQ(dialogs->asked.size(), 3u);
  EXPECT_EQ(dialogs->asked[2].text,
            QString::fromUtf8("Es ist ein Update verfügbar!\r\rAngeboten: Version 999.0 (installiert: %1)\r\rJetzt "
                              "aktualisieren?")
                .arg(QString::fromStdString(Konfiguration().GetAppVersion())));
  // A busy button, word and bar while the check ran; back afterwards.
  EXPECT_EQ(busy, (QStringList{QString::fromUtf8("Prüfe auf Update …"), QString::fromUtf8("Prüfe …"), "0"}));
  EXPECT_TRUE(form->ButtonCheckForUpdate->isEnabled());
  EXPECT_EQ(form->ButtonCheckForUpdate->text(), QString::fromUtf8("Auf Update prüfen"));
  EXPECT_EQ(form->Statuszeile[5]->text(), QString::fromUtf8("Update verfügbar!"));
  EXPECT_TRUE(form->UpdateAvailable);
  EXPECT_EQ(form->Fortschritt, 100);
  EXPECT_EQ(form->Fortschrittsbalken->value(), 100);
  EXPECT_GT(ticks, 0) << "the event loop ran during the check and the download";
  EXPECT_FALSE(values.empty());
  // The downloaded file goes into the program folder, written here without its trailing separator,
  // and must match the served bytes exactly.
  const std::string programFolder = folder.Path().substr(0, folder.Path().size() - 1);
  EXPECT_EQ(hosttest::ReadFile(programFolder + "/tarvoserver-setup"), setup);
  std::vector<std::string> args;
  // The setup runs as its own process, so the test polls until its argument file has content.
  EXPECT_TRUE(hosttest::WaitFor([&] {
    args = ReadLines(folder.Path() + "setup-args");
    return !args.empty();
  }));
  EXPECT_EQ(args, (std::vector<std::string>{"/SILENT", "/DIR=" + programFolder}));
  EXPECT_TRUE(form->errors.empty());

  // A later check that fails takes the old result off the window.
  platform.SetBehaviour(testplatform::kPingPath, testplatform::Behaviour::Error(503, "busy"));
  // A failing check after a successful one clears status field 5 and resets the bar to 0.
  form->ButtonCheckForUpdate->click();
  EXPECT_TRUE(form->Statuszeile[5]->text().isEmpty());
  EXPECT_EQ(form->Fortschrittsbalken->value(), 0);
}

}  // namespace
}  // namespace tarvo::server
