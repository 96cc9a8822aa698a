/*
 * A fixed-size modal dialog that edits two settings of the automatic update: the systemd unit used
 * when there is no graphical session, and the time of day. FormCreate fills the fields before it
 * is shown. OkButtonClick validates the unit name, writes both values into the configuration and
 * accepts; an invalid time rejects instead. TAutoUpdate reads the accept or reject result through
 * ShowAutoUpdateForm.
 */
#include "server/host/AutoUpdateForm.h"

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTime>
#include <QTimeEdit>

#include "common/Konfiguration.h"
#include "server/host/AutoUpdate.h"
#include "server/host/Dialogs.h"

namespace tarvo::server {

TAutoUpdateForm::TAutoUpdateForm(TDialogs& dialogs, QWidget* parent) : QDialog(parent), FDialogs(dialogs) {
  setWindowTitle("Auto-Update | TARVOserver");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  QFont font("Tahoma");
  font.setPointSize(8);
  // If no Tahoma is found, the substitute font is condensed so the labels still fit the fixed
  // widths.
  if (!QFontInfo(font).family().contains("Tahoma", Qt::CaseInsensitive)) font.setStretch(QFont::Condensed);
  setFont(font);
  setFixedSize(330, 103);

  AufgabeLabel = new QLabel(QString::fromUtf8("systemd-Unit für das Auto-Update ohne Anmeldung (leer: keine):"), this);
  AufgabeLabel->setGeometry(8, 6, 314, 15);
  AufgabeEdit = new QLineEdit(this);
  AufgabeEdit->setGeometry(8, 23, 314, 21);
  ZeitLabel = new QLabel(QString::fromUtf8("Zu welcher Tageszeit soll das Auto-Update durchgeführt werden?"), this);
  ZeitLabel->setGeometry(8, 52, 314, 15);
  AutoUpdateTimePicker = new QTimeEdit(QTime(3, 0), this);
  // The picker shows minutes with two digits, while the stored text has none
  // (FormatAutoUpdateTime).
  AutoUpdateTimePicker->setDisplayFormat("H:mm");
  AutoUpdateTimePicker->setGeometry(8, 72, 150, 23);
  OkButton = new QPushButton(QString::fromUtf8("Übernehmen"), this);
  OkButton->setGeometry(172, 71, 150, 25);
  OkButton->setDefault(true);
  connect(OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
}

void TAutoUpdateForm::FormCreate() {
  // The unit field always opens empty; only the time is loaded from the configuration.
  AufgabeEdit->clear();
  int hour = 3, minute = 0;
  TAutoUpdate::PickerTimeFromConfiguration(hour, minute);
  AutoUpdateTimePicker->setTime(QTime(hour, minute));
}

void TAutoUpdateForm::OkButtonClick() {
  auto& k = Konfiguration();
  const std::string task = AufgabeEdit->text().trimmed().toStdString();
  // Checked before anything is taken: the name is handed to systemctl.
  if (!task.empty() && !ValidUnitName(task)) {
    FDialogs.MessageDlg(QString::fromUtf8("„%1“ ist kein gültiger Name einer systemd-Unit. Erlaubt sind Buchstaben "
                                          "ohne Umlaute, Ziffern, „_“, „.“, „@“ und „-“ – ohne Leerzeichen, zum "
                                          "Beispiel tarvo-update.service.")
                            .arg(AufgabeEdit->text().trimmed().left(60)),
                        TDialogs::Kind::Warning, {TDialogs::Button::OK});
    AufgabeEdit->setFocus(Qt::OtherFocusReason);
    AufgabeEdit->selectAll();
    return;
  }
  k.AutoUpdateAufgabe = task;
  const QTime t = AutoUpdateTimePicker->time();
  if (!t.isValid()) {
    // An empty time keeps AutoUpdateCheckBoxClick from switching the update on; the reject makes
    // it switch the update off.
    k.AutoUpdateTime = std::string();
    FDialogs.MessageDlg(QString::fromUtf8("Ungültige Uhrzeit"), TDialogs::Kind::Error, {TDialogs::Button::OK});
    reject();
    return;
  }
  k.AutoUpdateTime = TAutoUpdate::FormatAutoUpdateTime(t.hour(), t.minute());
  accept();
}

}  // namespace tarvo::server
