// What the window says and shows beyond the designers' controls: the
// database line fed by the background check (real Firebird), the locked
// look of the fields while the server runs, the hidden key, the tray menu,
// the German buttons and Qt's German texts, the hint for Events without
// names, the shortened service caption and the refused task name.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <atomic>

#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "server/host/AutoUpdateForm.h"
#include "server/host/Haupt.h"
#include "server/host/HostMessages.h"
#include "support/HostTestSupport.h"

namespace tarvo::server {
namespace {

using hosttest::ReadLines;
using hosttest::TempFolder;
using Button = TDialogs::Button;

// Records every box; answers OK-only boxes with OK, others with Cancel.
class RecordingDialogs : public TDialogs {
 public:
  Button MessageDlg(const QString& text, Kind kind, std::initializer_list<Button> buttons) override {
    asked.push_back(text);
    return *(buttons.end() - 1);
  }
  QString InputBox(const QString&, const QString&, const QString& preset) override { return preset; }
  bool ShowModal(QDialog&) override { return false; }
  std::vector<QString> asked;
};

bool Logged(const std::string& text) {
  return hosttest::WaitFor([&] {
    for (const auto& l : ReadLines(std::getenv("TARVO_WINDOW_TEST_LOG")))
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

class WindowSpeaksTest : public ::testing::Test {
 protected:
  void WriteIni(const std::string& path, const std::string& extra = "") {
    hosttest::WriteFile(
        folder.Path() + "tarvoserver.ini",
        "TARVO-SERVER-PORT=" + std::to_string(port) + "\r\nDATENBANKPFAD=" + path + "\r\nINFOLOG=JA\r\n" + extra);
  }
  std::unique_ptr<THauptForm> MakeForm() {
    auto form = std::make_unique<THauptForm>(folder.Path(), QStringList{});
    auto d = std::make_unique<RecordingDialogs>();
    dialogs = d.get();
    form->SetDialogs(std::move(d));
    return form;
  }
  // Serves the GUI thread's events until the database check has answered.
  static bool Checked(THauptForm& form) {
    return hosttest::WaitFor([&] {
      QCoreApplication::processEvents();
      const auto v = form.Host().DatabaseState().Value;
      return v == HostDatabaseState::State::Ok || v == HostDatabaseState::State::Failed;
    });
  }

  TempFolder folder;
  int port = hosttest::FreePort();
  RecordingDialogs* dialogs = nullptr;
};

// The line under the buttons: unchecked while stopped, then what the check
// found, with the reason when the database does not answer; the server
// runs either way, and the failure is in the log at once.
TEST_F(WindowSpeaksTest, TheDatabaseLineShowsWhetherTheDatabaseAnswers) {
  hosttest::ScopedEnv display("DISPLAY", ":77");  // an interactive session: the line is refreshed
  tarvo::testing::TestDatabase db;
  db.Execute("INSERT INTO FIRMENSTAMM (NR, NAME1, DATAVERS) VALUES (1, 'Testfirma', 7)");
  struct Case {
    const char* what;
    std::string path;
    HostDatabaseState::State state;
    QString line;  // how the line begins
  };
  const std::string missing = "localhost/3050:" + folder.Path() + "fehlt.fdb";
  const Case cases[] = {
      {"answers", db.ConnectionString(), HostDatabaseState::State::Ok,
       QString::fromUtf8("Datenbank: antwortet (%1)").arg(QString::fromStdString(db.ConnectionString()))},
      {"file missing", missing, HostDatabaseState::State::Failed,
       QString::fromUtf8("Datenbank antwortet nicht: Die Datenbankdatei wurde nicht gefunden – Datenbankpfad prüfen")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni(c.path);
    auto form = MakeForm();
    EXPECT_EQ(form->DatenbankStatusLabel->text(), QString::fromUtf8("Datenbank: wird nach dem Starten geprüft"));
    form->ButtonStart->click();
    ASSERT_TRUE(form->Host().Active());
    ASSERT_TRUE(Checked(*form));
    EXPECT_EQ(form->Host().DatabaseState().Value, c.state);
    EXPECT_EQ(form->Statuszeile[1]->text(), "GESTARTET");  // the server runs either way
    EXPECT_EQ(form->DatenbankStatusLabel->text(), c.line);
    if (c.state == HostDatabaseState::State::Failed) {
      EXPECT_TRUE(Logged("ERROR | Database check failed [" + c.path + "] => ["));
      EXPECT_TRUE(form->DatenbankStatusLabel->toolTip().contains(QString::fromStdString(c.path)));
    }
    EXPECT_TRUE(dialogs->asked.empty()) << "no box waits for somebody";
    form->ButtonStop->click();
    EXPECT_EQ(form->Host().DatabaseState().Value, HostDatabaseState::State::Unchecked);
  }
}

// The watch keeps looking: a database that goes away is noticed at the
// next interval and logged once, and its return too.
TEST_F(WindowSpeaksTest, TheBackgroundCheckNoticesChanges) {
  hosttest::ScopedEnv display("DISPLAY", ":77");
  WriteIni("localhost/3050:/tmp/x.fdb");
  auto form = MakeForm();
  std::atomic<bool> up{true};
  form->Host().DatabaseWatchOptions.interval = std::chrono::milliseconds(20);
  form->Host().DatabaseCheck = [&](const std::string& path, std::chrono::milliseconds) {
    return TDatabaseWatch::Result{up.load(), path, up ? "" : "Timeout: no answer from the database within 5000 ms"};
  };
  form->ButtonStart->click();
  ASSERT_TRUE(Checked(*form));
  EXPECT_EQ(form->Host().DatabaseState().Value, HostDatabaseState::State::Ok);
  up = false;
  ASSERT_TRUE(hosttest::WaitFor([&] {
    QCoreApplication::processEvents();
    return form->Host().DatabaseState().Value == HostDatabaseState::State::Failed;
  }));
  EXPECT_TRUE(form->DatenbankStatusLabel->text().contains(QString::fromUtf8("Zeitüberschreitung")));
  up = true;
  ASSERT_TRUE(hosttest::WaitFor([&] {
    QCoreApplication::processEvents();
    return form->Host().DatabaseState().Value == HostDatabaseState::State::Ok;
  }));
  EXPECT_TRUE(Logged("INFO  | Database answers again [localhost/3050:/tmp/x.fdb]"));
  form->ButtonStop->click();
}

// Locked fields look locked and say why; the key is hidden until asked.
TEST_F(WindowSpeaksTest, LockedFieldsLookLockedAndTheKeyIsHidden) {
  WriteIni("localhost/3050:/tmp/x.fdb", "SICHERHEITSSCHLUESSEL=geheim\r\n");
  auto form = MakeForm();
  QLineEdit* edits[] = {form->TarvoServerPortEdit, form->DatenbankpfadEdit, form->SicherheitsschluesselEdit,
                        form->ReportPoolEdit};
  const QColor editable = form->DatenbankpfadEdit->palette().color(QPalette::Base);
  form->Host().DatabaseCheck = [](const std::string& path, std::chrono::milliseconds) {
    return TDatabaseWatch::Result{true, path, ""};
  };
  form->ButtonStart->click();
  for (QLineEdit* edit : edits) {
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_NE(edit->palette().color(QPalette::Base), editable);
    EXPECT_TRUE(edit->toolTip().endsWith(THauptForm::kLockedHint)) << edit->toolTip().toStdString();
  }
  form->ButtonStop->click();
  for (QLineEdit* edit : edits) {
    EXPECT_FALSE(edit->isReadOnly());
    EXPECT_EQ(edit->palette().color(QPalette::Base), editable);
    EXPECT_FALSE(edit->toolTip().contains(THauptForm::kLockedHint));
  }

  EXPECT_EQ(form->SicherheitsschluesselEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form->SicherheitsschluesselEdit->text(), "geheim");
  form->SchluesselAnzeigenAction->trigger();
  EXPECT_EQ(form->SicherheitsschluesselEdit->echoMode(), QLineEdit::Normal);
  form->SchluesselAnzeigenAction->trigger();
  EXPECT_EQ(form->SicherheitsschluesselEdit->echoMode(), QLineEdit::Password);
}

// Right-click on the tray icon: open, test page, end (with its question).
TEST_F(WindowSpeaksTest, TheTrayMenuOpensShowsTheTestPageAndEnds) {
  hosttest::ScopedEnv display("DISPLAY", nullptr);  // no browser, no waiting box
  hosttest::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  WriteIni("localhost/3050:/tmp/x.fdb");
  auto form = MakeForm();
  ASSERT_EQ(form->TrayIcon->contextMenu(), form->TrayMenu);
  QStringList texts;
  for (QAction* a : form->TrayMenu->actions())
    if (!a->isSeparator()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{QString::fromUtf8("Öffnen"), QString::fromUtf8("Testseite öffnen"), "Beenden"}));

  form->show();
  form->close();
  ASSERT_FALSE(form->isVisible());
  form->TrayMenu->actions()[0]->trigger();
  EXPECT_TRUE(form->isVisible());

  form->TrayMenu->actions()[1]->trigger();  // starts the server like the button
  EXPECT_TRUE(form->Host().Active());

  // "Beenden" asks the button's question: answered Cancel here, so nothing ends.
  form->TrayMenu->actions().back()->trigger();
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0], THauptForm::kEndQuestion);
  EXPECT_TRUE(form->Host().Active());
}

// Boxes speak German with or without Qt's translation; Qt's own texts
// come from Debian's qtbase_de.qm.
TEST(WindowGermanTest, ButtonsAndQtTextsAreGerman) {
  EXPECT_EQ(TDialogs::ButtonText(Button::Yes), "Ja");
  EXPECT_EQ(TDialogs::ButtonText(Button::No), "Nein");
  EXPECT_EQ(TDialogs::ButtonText(Button::Cancel), "Abbrechen");
  EXPECT_EQ(TDialogs::ButtonText(Button::OK), "OK");
  ASSERT_TRUE(InstallGermanQtTexts(*QCoreApplication::instance())) << "qt6-translations-l10n installed?";
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
  // The address box is wide enough for a 60-character address.
  const QFontMetrics metrics(QApplication::font());
  EXPECT_GE(TQtDialogs::InputBoxWidth(metrics),
            metrics.horizontalAdvance("http://entwicklung-webplattform.example.internal:8080/platform"));
}

// Events ticked without names: said at once, not only in the log.
TEST_F(WindowSpeaksTest, EventsWithoutNamesAreExplained) {
  WriteIni("localhost/3050:/tmp/x.fdb", "EVENTS=NEIN\r\n");
  auto form = MakeForm();
  form->EventsCheckBox->click();
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_TRUE(dialogs->asked[0].contains("EVENTS-NAMES"));
}

// A long Mandant's service line keeps interval and attempts in sight; the
// tooltip has it whole, and a message box can wrap the name.
TEST_F(WindowSpeaksTest, ALongServiceNameIsShortenedInTheMiddle) {
  const std::string name = "TARVOserver" + std::string(150, 'M');
  WriteIni("localhost/3050:/tmp/x.fdb",
           "DIENST=JA\r\nDIENST-NAME=" + name + "\r\nDIENST-INTERVAL=30\r\nDIENST-VERSUCHE=5\r\n");
  auto form = MakeForm();
  const QString text = form->DienstCheckBox->text();
  EXPECT_TRUE(text.endsWith(QString::fromUtf8("(Prüfintervall: 30 sek.) (Versuche: 5)")));
  EXPECT_TRUE(text.contains(QChar(0x2026)));
  EXPECT_LE(QFontMetrics(form->DienstCheckBox->font()).horizontalAdvance(text), form->DienstCheckBox->width() - 20);
  EXPECT_TRUE(form->DienstCheckBox->toolTip().contains(QString::fromStdString(name)));
  const std::string wrapped = Breakable(name);
  EXPECT_NE(wrapped.find("\xE2\x80\x8B"), std::string::npos);
  std::string plain = wrapped;
  for (size_t at; (at = plain.find("\xE2\x80\x8B")) != std::string::npos;) plain.erase(at, 3);
  EXPECT_EQ(plain, name);
}

// The update's unit name is handed to systemctl: a blank is refused in the
// dialog, nothing is taken.
TEST_F(WindowSpeaksTest, TheUpdateUnitNameIsCheckedBeforeItIsTaken) {
  WriteIni("localhost/3050:/tmp/x.fdb", "AUTO-UPDATE-AUFGABE=tarvo-update\r\n");
  auto form = MakeForm();
  TAutoUpdateForm dialog(*dialogs, form.get());
  dialog.FormCreate();
  dialog.AufgabeEdit->setText("tarvo update");
  dialog.OkButtonClick();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_TRUE(dialogs->asked[0].startsWith(QString::fromUtf8("„tarvo update“ ist kein gültiger Name")));
  EXPECT_EQ(Konfiguration().AutoUpdateAufgabe.get(), "tarvo-update");
  EXPECT_FALSE(dialog.AufgabeLabel->text().contains("Windows"));
}

}  // namespace
}  // namespace tarvo::server
