// Pictures of the window in the states a person meets, for the README.
// Runs only with TARVO_WINDOW_SCREENSHOTS naming a folder, under a real X
// server with a notification-area panel (scripts/window-screenshots.sh);
// elsewhere it is skipped. Real boxes are shown (TQtDialogs) and each is
// photographed and closed by a timer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <functional>

#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "server/host/AutoUpdateForm.h"
#include "server/host/DienstForm.h"
#include "server/host/Haupt.h"
#include "support/HostTestSupport.h"
#include "tools/testplatform/TestPlatform.h"

namespace tarvo::server {
namespace {

class WindowScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* target = std::getenv("TARVO_WINDOW_SCREENSHOTS");
    if (!target) GTEST_SKIP() << "TARVO_WINDOW_SCREENSHOTS not set";
    dir = QString::fromUtf8(target) + "/";
  }
  // Waits a little for the X server to paint, then photographs `w`.
  void Shoot(QWidget* w, const QString& name) {
    Settle();
    EXPECT_TRUE(w->grab().save(dir + name)) << name.toStdString();
  }
  // The whole screen: the window with the panel and its tray icon.
  void ShootScreen(const QString& name, QRect area = {}) {
    Settle();
    QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    if (!area.isNull()) screen = screen.copy(area);
    EXPECT_TRUE(screen.save(dir + name)) << name.toStdString();
  }
  // Photographs the next modal box once it is up (looking every 200 ms
  // for up to 30 s), then closes it (its last button: No or Cancel).
  void ShootNextBox(const QString& name, int tries = 150) {
    QTimer::singleShot(200, [this, name, tries] {
      QWidget* box = QApplication::activeModalWidget();
      if (!box) {
        if (tries > 0)
          ShootNextBox(name, tries - 1);
        else
          ADD_FAILURE() << "no box for " << name.toStdString();
        return;
      }
      Shoot(box, name);
      box->close();
    });
  }
  static void Settle() {
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      QThread::msleep(10);
    }
  }
  QString dir;
};

TEST_F(WindowScreenshots, EachStateAndEachBox) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no notification area: start a panel (trayer)";
  hosttest::TempFolder folder;
  testplatform::TTestPlatform platform(&hosttest::PlatformCertificates::Files());
  tarvo::testing::TestDatabase db;
  db.Execute("INSERT INTO FIRMENSTAMM (NR, NAME1, DATAVERS) VALUES (1, 'Testfirma', 7)");
  const int port = hosttest::FreePort();  // 50600 may be another installation's
  hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                      "TARVO-SERVER-PORT=" + std::to_string(port) + "\r\nDATENBANKPFAD=" + db.ConnectionString() +
                          "\r\nSICHERHEITSSCHLUESSEL=Geheimer-Schluessel-4711\r\nINFOLOG=JA\r\nEVENTS=JA\r\n"
                          "EVENTS-NAMES=CHANGELOG\r\nWEBPLATTFORM-URL=" +
                          platform.HttpsUrl() + "\r\n");
  THauptForm form(folder.Path(), {});
  form.move(40, 40);
  form.show();
  Shoot(&form, "fenster-angehalten.png");

  // A field refused before anything is saved.
  form.TarvoServerPortEdit->setText("50x1");
  ShootNextBox("fenster-feld-abgelehnt.png");
  form.ButtonStart->click();
  form.TarvoServerPortEdit->setText(QString::number(port));

  // Running, the database answering.
  form.ButtonStart->click();
  ASSERT_TRUE(hosttest::WaitFor([&] {
    QCoreApplication::processEvents();
    return form.Host().DatabaseState().Value == HostDatabaseState::State::Ok;
  }));
  Shoot(&form, "fenster-gestartet.png");
  form.ButtonStop->click();

  // The database does not answer: the server runs, the line says why.
  form.DatenbankpfadEdit->setText("localhost/3050:/var/lib/tarvo/mandant1.fdb");
  form.ButtonStart->click();
  ASSERT_TRUE(hosttest::WaitFor([&] {
    QCoreApplication::processEvents();
    return form.Host().DatabaseState().Value == HostDatabaseState::State::Failed;
  }));
  Shoot(&form, "fenster-datenbank-fehlt.png");
  form.ButtonStop->click();
  form.DatenbankpfadEdit->setText(QString::fromStdString(db.ConnectionString()));

  // The port is taken by another program.
  {
    hosttest::PortOccupant other(port);
    ShootNextBox("fenster-port-belegt.png");
    form.ButtonStart->click();
  }

  // The update check running (the platform holds its answer a moment).
  platform.SetBehaviour(testplatform::kPingPath, testplatform::Behaviour::NoAnswer());
  QTimer::singleShot(600, [&] {
    Shoot(&form, "fenster-update-pruefung.png");
    platform.ClearBehaviours();
  });
  ShootNextBox("fenster-update-fehlgeschlagen.png");
  QTimer::singleShot(0, [&] { form.ButtonCheckForUpdate->click(); });
  ASSERT_TRUE(hosttest::WaitFor(
      [&] {
        QCoreApplication::processEvents();
        return !form.AutoUpdate().Busy() && !form.AutoUpdate().Checking && form.ButtonCheckForUpdate->isEnabled();
      },
      std::chrono::seconds(40)));

  // An update offered, with its version.
  platform.SetLatestVersion("1.1");
  ShootNextBox("fenster-update-angeboten.png");
  form.ButtonCheckForUpdate->click();

  // The boxes' questions and dialogs.
  ShootNextBox("dialog-beenden.png");
  form.ButtonEnde->click();
  ShootNextBox("dialog-testseite.png");
  form.TestseitePublicCheckBox->click();
  ShootNextBox("dialog-entwicklermodus.png");
  form.DevModeCheckBox->click();
  ShootNextBox("dialog-entwicklermodus-adresse.png");
  form.Dialogs().InputBox("Entwicklermodus",
                          "URL der lokalen Webplattform:", "http://entwicklung.example.internal:8080/webplattform");
  ShootNextBox("dialog-dienst-frage.png");
  form.Dialogs().MessageDlg(THauptForm::DienstQuestion(30, 5), TDialogs::Kind::Confirmation,
                            {TDialogs::Button::Yes, TDialogs::Button::Cancel});
  {
    TDienstForm dienst(&form, &form.Dialogs());
    dienst.MandantEdit->setText("m1");
    dienst.show();
    Shoot(&dienst, "dialog-dienst.png");
    dienst.MandantEdit->setText("m 1");
    ShootNextBox("dialog-dienst-mandant-abgelehnt.png");
    dienst.OkButtonClick();
  }
  {
    TAutoUpdateForm update(form.Dialogs(), &form);
    update.FormCreate();
    update.AufgabeEdit->setText("tarvo-update.service");
    update.show();
    Shoot(&update, "dialog-auto-update.png");
  }

  // Closed to the tray; the icon's menu.
  form.close();
  Settle();
  ASSERT_TRUE(form.TrayIcon->isVisible());
  const QRect icon = form.TrayIcon->geometry();
  form.TrayMenu->popup(icon.topLeft() - QPoint(0, form.TrayMenu->sizeHint().height()));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  ShootScreen("tray-menue.png", QRect(screen.width() - 360, screen.height() - 200, 360, 200));
  form.TrayMenu->hide();
  form.TrayIconClick();
  form.ButtonStop->click();
}

}  // namespace
}  // namespace tarvo::server
