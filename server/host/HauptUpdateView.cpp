/*
 * THauptUpdateView's members, through which TAutoUpdate reaches the main window. Refreshes and the
 * Refreshing flag come from THauptForm, settings go to ServerHost::ApplySettings, and messages and
 * the update dialog go through the window's TDialogs, so tests can supply the answers. Post and
 * WaitUntil work as a pair: WaitUntil spins nested event loops, and each call queued by Post quits
 * the innermost one, so the wait rechecks its condition after every posted call.
 */
#include "server/host/HauptUpdateView.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QSignalBlocker>

#include "server/host/AutoUpdateForm.h"
#include "server/host/Haupt.h"

namespace tarvo::server {
namespace {

// Kind and button conversions between the update's view and TDialogs. Values outside the switches
// become Information or OK.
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

}  // namespace

void THauptUpdateView::RefreshUI() { FForm.RefreshUI(); }

bool THauptUpdateView::Refreshing() const { return FForm.Refreshing; }

void THauptUpdateView::ApplySettings() { FForm.Host().ApplySettings(); }

TAutoUpdateView::Button THauptUpdateView::MessageDlg(const std::string& text, Kind kind, std::vector<Button> buttons) {
  const QString q = QString::fromStdString(text);
  TDialogs& d = FForm.Dialogs();
  // At most two buttons are offered; any buttons after the second are dropped.
  if (buttons.size() >= 2)
    return FromDialogs(d.MessageDlg(q, ToDialogs(kind), {ToDialogs(buttons[0]), ToDialogs(buttons[1])}));
  return FromDialogs(d.MessageDlg(q, ToDialogs(kind), {ToDialogs(buttons.empty() ? Button::OK : buttons[0])}));
}

bool THauptUpdateView::ShowAutoUpdateForm() {
  TAutoUpdateForm dialog(FForm.Dialogs(), &FForm);
  dialog.FormCreate();
  return FForm.Dialogs().ShowModal(dialog);
}

// The box's signals are blocked until block leaves scope, so unticking it runs none of the
// handlers connected to those signals.
void THauptUpdateView::UntickUpdateTestBox() {
  const QSignalBlocker block(FForm.UpdateTestCheckBox);
  FForm.UpdateTestCheckBox->setChecked(false);
}

int THauptUpdateView::Connections() const { return FForm.Host().Connections(); }

// The lambda captures this, so the view must still exist when the queued call runs on the window's
// thread.
void THauptUpdateView::Post(std::function<void()> call) {
  QMetaObject::invokeMethod(
      &FForm,
      [this, call = std::move(call)] {
        call();
        if (FLoop) FLoop->quit();
      },
      Qt::QueuedConnection);
}

// Returns true once finished() holds. A loop ended with a code other than 0, as when the
// application ends, stops the wait and returns finished() as it then stands.
bool THauptUpdateView::WaitUntil(const std::function<bool()>& finished) {
  while (!finished()) {
    QEventLoop loop;
    QEventLoop* outer = FLoop;
    FLoop = &loop;
    // -1: the application is ending (it ends every loop and refuses new ones).
    const int rc = loop.exec();
    FLoop = outer;
    if (rc != 0) return finished();
  }
  return true;
}

}  // namespace tarvo::server
