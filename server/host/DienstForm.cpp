/*
 * Builds the service dialog with fixed pixel geometry and fills it from the configuration. On
 * "Übernehmen" it checks the Mandant, then the interval, then the attempts, and stops at the first
 * refusal. Refuse warns through the optional TDialogs and focuses the field. Only when all three
 * pass does it store the service name and both numbers in Konfiguration() and accept the dialog.
 */
#include "server/host/DienstForm.h"

#include <QFont>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "common/Konfiguration.h"
#include "common/TextUtil.h"
#include "server/host/Dialogs.h"
#include "server/host/SettingsFields.h"
#include "server/host/ServiceInstaller.h"

namespace tarvo::server {

namespace {

// Each edit gets Arial 10 pt, a height of 23 px and the hint as its tooltip. The parent owns it.
QLineEdit* MakeEdit(QWidget* parent, int left, int top, int width, const char* hint) {
  auto* edit = new QLineEdit(parent);
  QFont font("Arial");
  font.setPointSize(10);
  edit->setFont(font);
  edit->setGeometry(left, top, width, 23);
  edit->setToolTip(QString::fromUtf8(hint));
  return edit;
}

// Labels are 15 px high and parented to the dialog, which deletes them; their pointers are not
// kept.
QLabel* MakeLabel(QWidget* parent, const char* text, int left, int top, int width) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setGeometry(left, top, width, 15);
  return label;
}

}  // namespace

TDienstForm::TDienstForm(QWidget* owner, TDialogs* dialogs) : QDialog(owner), FDialogs(dialogs) {
  setWindowTitle("Windows-Dienst | TARVOserver");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
  QFont font("Tahoma");
  font.setPointSize(8);
  // When Tahoma is not installed, the substitute font is condensed so that the texts fit the fixed
  // 330×103 size.
  if (!QFontInfo(font).family().contains("Tahoma", Qt::CaseInsensitive)) font.setStretch(QFont::Condensed);
  setFont(font);
  setFixedSize(330, 103);

  MakeLabel(this, "Bitte Mandantenkennung eingeben:", 8, 6, 314);
  MandantEdit = MakeEdit(this, 8, 22, 314, "Wichtig für die Unterscheidung mehrerer TARVOserver-Instanzen.");
  MandantEdit->setMaxLength(200);

  // The pattern keeps out signs and letters but lets an empty field through. An empty field is
  // then handed to StrToInt in OkButtonClick.
  const auto digits = QRegularExpression("[0-9]*");
  MakeLabel(this, "Prüfintervall (sek.)", 8, 52, 100);
  IntervalEdit = MakeEdit(this, 8, 68, 100, "Erreichbarkeit alle X Sekunden prüfen.");
  IntervalEdit->setValidator(new QRegularExpressionValidator(digits, IntervalEdit));
  MakeLabel(this, "Versuche", 116, 52, 100);
  VersucheEdit = MakeEdit(this, 116, 68, 100, "Fehlversuche bis neuer tarvoserver.exe-Prozess gestartet wird.");
  VersucheEdit->setValidator(new QRegularExpressionValidator(digits, VersucheEdit));

  OkButton = new QPushButton(QString::fromUtf8("Übernehmen"), this);
  OkButton->setGeometry(224, 67, 98, 25);
  OkButton->setDefault(true);
  connect(OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });

  if (owner) {
    const QRect frame = owner->frameGeometry();
    // Centres the dialog on the owner's frame. Without an owner, Qt chooses the position.
    move(frame.center() - QPoint(width() / 2, height() / 2));
  }
  // The fields are filled at construction, so a caller can show the dialog at once.
  FormCreate();
}

void TDienstForm::FormCreate() {
  const auto& k = Konfiguration();
  // The Mandant always starts empty; it is not read back from DienstName.
  MandantEdit->clear();
  IntervalEdit->setText(QString::number(k.FDienstInterval.get()));
  VersucheEdit->setText(QString::number(k.FDienstVersuche.get()));
}

void TDienstForm::Refuse(QLineEdit* field, const QString& message) {
  // With null dialogs no warning is shown; only the focus and selection remain.
  if (FDialogs) FDialogs->MessageDlg(message, TDialogs::Kind::Warning, {TDialogs::Button::OK});
  field->setFocus(Qt::OtherFocusReason);
  field->selectAll();
}

void TDienstForm::OkButtonClick() {
  auto& k = Konfiguration();
  // Trimming turns " m1 " into "m1", and an entry of only blanks into empty.
  const std::string mandant = Trim(MandantEdit->text().toStdString());
  if (mandant.empty()) {
    Refuse(MandantEdit, QString::fromUtf8("Bitte im Feld „Mandantenkennung“ eine Kennung eingeben, zum Beispiel "
                                          "m1. Sie unterscheidet mehrere TARVOserver auf diesem Rechner."));
    return;
  }
  const std::string name = ServiceNameForMandant(mandant);
  // The check applies to the built service name, not to the Mandant, so the length limit counts
  // the prefix too.
  if (!IsValidServiceName(name)) {
    Refuse(MandantEdit,
           QString::fromUtf8("Die Mandantenkennung „%1“ ergibt keinen gültigen Dienstnamen. Erlaubt sind "
                             "Buchstaben ohne Umlaute, Ziffern, „_“, „-“ und „.“ – ohne Leerzeichen, höchstens %2 "
                             "Zeichen.")
               .arg(QString::fromStdString(mandant).left(60))
               .arg(kMaxServiceNameLength - std::string("TARVOserver").size()));
    return;
  }
  // Both numbers are parsed before anything is stored, so a refused attempts field also leaves the
  // interval unchanged.
  int32_t interval = 0, versuche = 0;
  try {
    interval = StrToInt(IntervalEdit->text().toStdString());
  } catch (const EConvertError&) {
    Refuse(IntervalEdit, QString::fromUtf8("Im Feld „Prüfintervall (sek.)“ steht keine Zahl. Bitte die Sekunden "
                                           "zwischen zwei Prüfungen eintragen, zum Beispiel 20."));
    return;
  }
  try {
    versuche = StrToInt(VersucheEdit->text().toStdString());
  } catch (const EConvertError&) {
    Refuse(VersucheEdit, QString::fromUtf8("Im Feld „Versuche“ steht keine Zahl. Bitte eintragen, nach wie vielen "
                                           "Fehlversuchen neu gestartet wird, zum Beispiel 3."));
    return;
  }
  // Stored only after every check has passed. accept() makes ShowModal return true, and the caller
  // writes the file.
  k.DienstName = name;
  k.SetDienstInterval(interval);
  k.SetDienstVersuche(versuche);
  accept();
}

}  // namespace tarvo::server
