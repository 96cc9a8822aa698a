/*
 * Implements the Qt side of TDialogs: mappings from the enums to Qt buttons and icons, the German
 * captions, and TQtDialogs. MessageDlg builds a QMessageBox with the buttons in the given order,
 * makes the first the default and the last the escape button, and maps the clicked QAbstractButton
 * back to its Button. When FSession0 is set, every method returns at once without showing
 * anything. InstallGermanQtTexts adds Qt's German translator to the application.
 */
#include "server/host/Dialogs.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

#include "common/DXLogger.h"

namespace tarvo::server {

namespace {

QMessageBox::StandardButton ToQt(TDialogs::Button b) {
  switch (b) {
    case TDialogs::Button::OK:
      return QMessageBox::Ok;
    case TDialogs::Button::Yes:
      return QMessageBox::Yes;
    case TDialogs::Button::No:
      return QMessageBox::No;
    case TDialogs::Button::Cancel:
      return QMessageBox::Cancel;
  }
  // Reached only for a value outside the listed enumerators; it then falls back to Ok.
  return QMessageBox::Ok;
}

}  // namespace

QString TDialogs::ButtonText(Button b) {
  switch (b) {
    case Button::OK:
      return "OK";
    case Button::Yes:
      return "Ja";
    case Button::No:
      return "Nein";
    case Button::Cancel:
      return "Abbrechen";
  }
  return "OK";
}

namespace {

// English names used only in log lines, unlike the German ButtonText.
const char* Name(TDialogs::Button b) {
  switch (b) {
    case TDialogs::Button::OK:
      return "OK";
    case TDialogs::Button::Yes:
      return "Yes";
    case TDialogs::Button::No:
      return "No";
    case TDialogs::Button::Cancel:
      return "Cancel";
  }
  return "OK";
}

QMessageBox::Icon ToQt(TDialogs::Kind k) {
  switch (k) {
    case TDialogs::Kind::Information:
      return QMessageBox::Information;
    case TDialogs::Kind::Warning:
      return QMessageBox::Warning;
    case TDialogs::Kind::Error:
      return QMessageBox::Critical;
    case TDialogs::Kind::Confirmation:
      return QMessageBox::Question;
  }
  return QMessageBox::Information;
}

}  // namespace

TQtDialogs::TQtDialogs(QWidget* owner, bool session0, TLevelLogger& log)
    : FOwner(owner), FSession0(session0), FLog(log) {}

TDialogs::Button TQtDialogs::MessageDlg(const QString& text, Kind kind, std::initializer_list<Button> buttons) {
  // With an empty list both fall back to OK, so the session-0 answer and the no-click answer are
  // then OK.
  const Button first = buttons.size() ? *buttons.begin() : Button::OK;
  const Button last = buttons.size() ? *(buttons.end() - 1) : Button::OK;
  if (FSession0) {
    FLog.LogInfo(std::string("Dialog skipped in session 0 (taken as ") + Name(first) +
                 "): " + QString(text).replace('\r', ' ').replace('\n', ' ').toStdString());
    return first;
  }
  QMessageBox box(ToQt(kind), "TARVOserver", QString(text).replace('\r', '\n'), QMessageBox::NoButton, FOwner);
  std::vector<std::pair<QAbstractButton*, Button>> offered;
  for (Button b : buttons) {
    QPushButton* button = box.addButton(ToQt(b));
    // German whether or not Qt's own translation is installed.
    button->setText(ButtonText(b));
    offered.emplace_back(button, b);
  }
  if (!offered.empty()) {
    box.setDefaultButton(static_cast<QPushButton*>(offered.front().first));
    // Escape presses the last offered button, so that key gives the same answer as closing without
    // a button.
    box.setEscapeButton(offered.back().first);
  }
  box.exec();
  for (const auto& [button, value] : offered)
    if (box.clickedButton() == button) return value;
  // When the clicked button is none of those offered, for example after closing the window, the
  // result is the last button.
  return last;
}

QString TQtDialogs::InputBox(const QString& caption, const QString& prompt, const QString& preset) {
  if (FSession0) return preset;
  QInputDialog box(FOwner);
  box.setWindowTitle(caption);
  box.setLabelText(prompt);
  box.setTextValue(preset);
  box.setOkButtonText(ButtonText(Button::OK));
  box.setCancelButtonText(ButtonText(Button::Cancel));
  // Wide enough for the caption in the title bar and an address of about
  // 60 characters in the field.
  box.resize(InputBoxWidth(box.fontMetrics()), box.sizeHint().height());
  // Cancelling yields `preset`, so a caller cannot tell a cancelled box from an unchanged entry.
  return box.exec() == QDialog::Accepted ? box.textValue() : preset;
}

bool InstallGermanQtTexts(QCoreApplication& app) {
  // Lives as long as the program: the application keeps only a pointer.
  static QTranslator translator;
  // Looks for qtbase + "_" + the locale's name in Qt's translations folder; load fails when no
  // such file is there.
  if (!translator.load(QLocale(QLocale::German, QLocale::Germany), "qtbase", "_",
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  return app.installTranslator(&translator);
}

int TQtDialogs::InputBoxWidth(const QFontMetrics& metrics) {
  // The width is three quarters of the advance of 60 'm' characters, plus 40 px. If an 'm' is 10
  // px wide, that gives 600 * 3 / 4 + 40 = 490.
  return metrics.horizontalAdvance(QString(60, QChar('m'))) * 3 / 4 + 40;
}

bool TQtDialogs::ShowModal(QDialog& dialog) {
  // In session 0 the dialog never opens and counts as cancelled.
  if (FSession0) return false;
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace tarvo::server
