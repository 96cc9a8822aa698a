// The main window's side of the update: the view TAutoUpdate works
// through, the timer, and the handlers of the button and the two boxes.
#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include "common/Platform.h"
#include "server/host/AutoUpdateForm.h"
#include "server/host/Haupt.h"

namespace tarvo::server {
namespace {

// Maps the update's message kinds onto the dialog kinds one to one; a value outside the listed
// kinds falls through the switch and is shown as Information.
TDialogs::Kind ToDialogs(TAutoUpdateView::Kind kind) {
  switch (kind) {
    case TAutoUpdateView::Kind::Information:
      return TDialogs::Kind::Information;
    case TAutoUpdateView::Kind::Warning:
      return TDialogs::Kind::Warning;
    case TAutoUpdateView::Kind::Error:
      return TDialogs::Kind::Error;
    case TAutoUpdateView::Kind::Confirmation:
      return TDialogs::Kind::Confirmation;
  }
  return TDialogs::Kind::Information;
}

// Translates the update's buttons into the dialog's buttons; any unlisted value becomes OK, so a
// dialog always gets a button it can show.
TDialogs::Button ToDialogs(TAutoUpdateView::Button b) {
  switch (b) {
    case TAutoUpdateView::Button::OK:
      return TDialogs::Button::OK;
    case TAutoUpdateView::Button::Yes:
      return TDialogs::Button::Yes;
    case TAutoUpdateView::Button::No:
      return TDialogs::Button::No;
    case TAutoUpdateView::Button::Cancel:
      return TDialogs::Button::Cancel;
  }
  return TDialogs::Button::OK;
}

// The reverse mapping, for the button the person pressed; an unlisted answer counts as OK.
TAutoUpdateView::Button FromDialogs(TDialogs::Button b) {
  switch (b) {
    case TDialogs::Button::OK:
      return TAutoUpdateView::Button::OK;
    case TDialogs::Button::Yes:
      return TAutoUpdateView::Button::Yes;
    case TDialogs::Button::No:
      return TAutoUpdateView::Button::No;
    case TDialogs::Button::Cancel:
      return TAutoUpdateView::Button::Cancel;
  }
  return TAutoUpdateView::Button::OK;
}

// TAutoUpdate's view of the main window. It holds a reference to the form, so the form must
// outlive it.
class THauptUpdateView : public TAutoUpdateView {
 public:
  explicit THauptUpdateView(THauptForm& form) : FForm(form) {}

  void RefreshUI() override { FForm.RefreshUI(); }
  bool Refreshing() const override { return FForm.Refreshing; }
  void ApplySettings() override { FForm.Host().ApplySettings(); }
  Button MessageDlg(const std::string& text, Kind kind, std::vector<Button> buttons) override {
    const QString q = QString::fromStdString(text);
    TDialogs& d = FForm.Dialogs();
    // Only the first two buttons reach the dialog: {Yes, No, Cancel} shows Yes and No.
    if (buttons.size() >= 2)
      return FromDialogs(d.MessageDlg(q, ToDialogs(kind), {ToDialogs(buttons[0]), ToDialogs(buttons[1])}));
    // With one button it is shown alone; with none the dialog still gets OK, so a message can
    // always be closed.
    return FromDialogs(d.MessageDlg(q, ToDialogs(kind), {ToDialogs(buttons.empty() ? Button::OK : buttons[0])}));
  }
  bool ShowAutoUpdateForm() override {
    TAutoUpdateForm dialog(FForm.Dialogs(), &FForm);
    dialog.FormCreate();
    return FForm.Dialogs().ShowModal(dialog);
  }
  void UntickUpdateTestBox() override {
    const QSignalBlocker block(FForm.UpdateTestCheckBox);
    FForm.UpdateTestCheckBox->setChecked(false);
  }
  int Connections() const override { return FForm.Host().Connections(); }
  // Queues the call onto the window's thread. After it runs, the innermost WaitUntil loop is quit
  // so that the wait checks its condition again.
  void Post(std::function<void()> call) override {
    QMetaObject::invokeMethod(
        &FForm,
        [this, call = std::move(call)] {
          call();
          if (FLoop) FLoop->quit();
        },
        Qt::QueuedConnection);
  }
  // Runs nested event loops until finished() holds. FLoop is saved and restored around each loop,
  // so an inner wait hands the quit target back to the outer one.
  bool WaitUntil(const std::function<bool()>& finished) override {
    while (!finished()) {
      QEventLoop loop;
      QEventLoop* outer = FLoop;
      FLoop = &loop;
      // -1: the application is ending (it ends every loop and refuses new ones).
      const int rc = loop.exec();
      FLoop = outer;
      // Any exit code other than 0 means the loop was not ended by Post. The wait then stops and
      // reports whether the work got done anyway.
      if (rc != 0) return finished();
    }
    return true;
  }

 private:
  THauptForm& FForm;
  QEventLoop* FLoop = nullptr;
};

}  // namespace

std::unique_ptr<TAutoUpdateView> THauptForm::MakeUpdateView(THauptForm& form) {
  return std::make_unique<THauptUpdateView>(form);
}

// Strips trailing slashes but keeps a lone root: "/opt/tarvo//" becomes "/opt/tarvo", while "/"
// stays "/".
TAutoUpdateOptions THauptForm::UpdateOptions(const std::string& basisPfad) {
  TAutoUpdateOptions o;
  o.Session0 = tarvo::IsSession0();
  // The configuration's folder is the program's folder.
  o.ProgramFolder = basisPfad;
  while (o.ProgramFolder.size() > 1 && o.ProgramFolder.back() == '/') o.ProgramFolder.pop_back();
  return o;
}

// The timer is created with a 60 s interval but is not started here. The update's button and boxes
// are enabled and their clicked signals are connected. clicked fires only on a person's click or
// click(), not on setChecked, so the program's own changes to the boxes do not run the handlers.
void THauptForm::WireAutoUpdate() {
  AutoUpdateTimer = new QTimer(this);
  AutoUpdateTimer->setInterval(60000);
  connect(AutoUpdateTimer, &QTimer::timeout, this, [this] { AutoUpdateTimerTimer(); });
  ButtonCheckForUpdate->setEnabled(true);
  AutoUpdateCheckBox->setEnabled(true);
  UpdateTestCheckBox->setEnabled(true);
  connect(ButtonCheckForUpdate, &QPushButton::clicked, this, [this] { ButtonCheckForUpdateClick(); });
  connect(AutoUpdateCheckBox, &QCheckBox::clicked, this, [this] { AutoUpdateCheckBoxClick(); });
  connect(UpdateTestCheckBox, &QCheckBox::clicked, this, [this] { UpdateTestCheckBoxClick(); });
}

namespace {
// Keeps exceptions out of Qt's event loop: a std::exception reaches the host with its what() text,
// and anything else reaches it as "Unknown error".
template <typename F>
void ReportingErrors(ServerHost& host, F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    host.ReportError(e.what());
  } catch (...) {
    host.ReportError("Unknown error");
  }
}
}  // namespace

void THauptForm::ButtonCheckForUpdateClick() {
  ReportingErrors(*FHost, [this] { FAutoUpdate->ButtonCheckForUpdateClick(); });
}

void THauptForm::AutoUpdateCheckBoxClick() {
  // The box's state after the click is passed on, so TAutoUpdate sees the new value.
  ReportingErrors(*FHost, [this] { FAutoUpdate->AutoUpdateCheckBoxClick(AutoUpdateCheckBox->isChecked()); });
}

void THauptForm::UpdateTestCheckBoxClick() {
  ReportingErrors(*FHost, [this] { FAutoUpdate->UpdateTestCheckBoxClick(UpdateTestCheckBox->isChecked()); });
}

// Runs on each 60 s tick; an error is reported rather than stopping the timer.
void THauptForm::AutoUpdateTimerTimer() {
  ReportingErrors(*FHost, [this] { FAutoUpdate->AutoUpdateTimerTimer(); });
}

}  // namespace tarvo::server
