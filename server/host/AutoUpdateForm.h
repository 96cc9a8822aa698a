// The small settings dialog of the scheduled update, "Auto-Update |
// TARVOserver": the name of the systemd unit that installs the update
// without a graphical session (on Windows a scheduled task), and the time of day of the update window.
// Shown modally by the main window when the Auto-Update box is ticked;
// accepted (OK) through "Übernehmen".
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimeEdit;

namespace tarvo::server {

class TDialogs;

class TAutoUpdateForm : public QDialog {
  Q_OBJECT

 public:
  // `dialogs` tells about an unusable time and must outlive the dialog.
  TAutoUpdateForm(TDialogs& dialogs, QWidget* parent = nullptr);

  // Sets the picker to AUTO-UPDATE-TIME (3:00 when it cannot be read);
  // the unit name starts empty.
  void FormCreate();
  // A unit name that systemctl would not take as one unit (ValidUnitName;
  // a blank, say) is named and focused, and the dialog stays open with
  // nothing taken. Else stores the trimmed unit name (empty allowed) in
  // AUTO-UPDATE-AUFGABE and the picked time
  // as "H:m" in AUTO-UPDATE-TIME, then closes with OK. An invalid time
  // empties AUTO-UPDATE-TIME, says "Ungültige Uhrzeit" and closes without
  // OK. The file is not written here.
  void OkButtonClick();

  QLabel* AufgabeLabel = nullptr;
  QLineEdit* AufgabeEdit = nullptr;
  QLabel* ZeitLabel = nullptr;
  QTimeEdit* AutoUpdateTimePicker = nullptr;
  QPushButton* OkButton = nullptr;

 private:
  TDialogs& FDialogs;
};

}  // namespace tarvo::server
