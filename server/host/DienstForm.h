// The dialog "Windows-Dienst | TARVOserver" of the service box: the Mandant
// that names the Watchdog service, its check interval and its attempts.
// OK ("Übernehmen") writes DIENST-NAME, DIENST-INTERVAL and DIENST-VERSUCHE
// into the configuration in memory; the caller writes the file.
//
// Threads: GUI thread.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace tarvo::server {

class TDienstForm : public QDialog {
  Q_OBJECT

 public:
  // Builds the controls and runs FormCreate; centred on `owner`.
  explicit TDienstForm(QWidget* owner);

  // Fields from the configuration: Mandant empty, interval and attempts.
  void FormCreate();
  // "Übernehmen": an empty Mandant closes without OK (DIENST-NAME then
  // empty); else DIENST-NAME := "TARVOserver" + Mandant in upper case, then
  // interval and attempts (raised to 1 at least) and close with OK. A field
  // that is not an integer closes without OK; the name stays set.
  void OkButtonClick();

  QLineEdit* MandantEdit = nullptr;
  QLineEdit* IntervalEdit = nullptr;
  QLineEdit* VersucheEdit = nullptr;
  QPushButton* OkButton = nullptr;
};

}  // namespace tarvo::server
