// The dialog "Windows-Dienst | TARVOserver" of the service box: the Mandant
// that names the Watchdog service, its check interval and its attempts.
// OK ("Übernehmen") checks the three fields first: a field that cannot be
// taken is named (through `dialogs`) and focused, the dialog stays open and
// nothing is taken. Then it writes DIENST-NAME, DIENST-INTERVAL and
// DIENST-VERSUCHE into the configuration in memory; the caller writes the
// file.
//
// Threads: GUI thread.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace tarvo::server {

class TDialogs;

class TDienstForm : public QDialog {
  Q_OBJECT

 public:
  // Builds the controls and runs FormCreate; centred on `owner`. `dialogs`
  // (may be null: then a refused field is only focused) must outlive it.
  explicit TDienstForm(QWidget* owner, TDialogs* dialogs = nullptr);

  // Fields from the configuration: Mandant empty, interval and attempts.
  void FormCreate();
  // "Übernehmen": refuses, with the field named and focused, an empty
  // Mandant, one that makes no valid service name (IsValidServiceName) and
  // an interval or attempts that are not integers; the dialog then stays
  // open and the configuration untouched. Else DIENST-NAME :=
  // "TARVOserver" + Mandant in upper case, interval and attempts (raised
  // to 1 at least), and the dialog closes with OK.
  void OkButtonClick();

  QLineEdit* MandantEdit = nullptr;
  QLineEdit* IntervalEdit = nullptr;
  QLineEdit* VersucheEdit = nullptr;
  QPushButton* OkButton = nullptr;

 private:
  void Refuse(QLineEdit* field, const QString& message);
  TDialogs* FDialogs;
};

}  // namespace tarvo::server
