// The main window as the update sees it (TAutoUpdateView): its refresh, its
// settings, its message boxes and the settings dialog of the scheduled
// update, and the event loop the GUI thread serves while a check or a
// download runs on the update's worker thread.
//
// Threads: GUI thread, except Post (the worker thread).
#pragma once

#include <QEventLoop>

#include "server/host/AutoUpdate.h"

namespace tarvo::server {

class THauptForm;

class THauptUpdateView : public TAutoUpdateView {
 public:
  // `form` must outlive the view.
  explicit THauptUpdateView(THauptForm& form) : FForm(form) {}

  void RefreshUI() override;
  bool Refreshing() const override;
  void ApplySettings() override;
  Button MessageDlg(const std::string& text, Kind kind, std::vector<Button> buttons) override;
  bool ShowAutoUpdateForm() override;
  void UntickUpdateTestBox() override;
  int Connections() const override;
  void Post(std::function<void()> call) override;
  bool WaitUntil(const std::function<bool()>& finished) override;

 private:
  THauptForm& FForm;
  QEventLoop* FLoop = nullptr;
};

}  // namespace tarvo::server
