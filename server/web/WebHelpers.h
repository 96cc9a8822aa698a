// The web module's action files share this: closing the request's
// connection at the end of a scope (with the text helpers of WebText.h).
#pragma once

#include "server/web/ActionFamily.h"
#include "server/web/WebText.h"

namespace tarvo::server {

// Logs "Close Database Connection" and closes the module's connection when
// the scope ends, whichever way, or earlier through Close(). Closing
// commits what the statements did.
class CloseAtEnd {
 public:
  explicit CloseAtEnd(TActionFamily& m) : m_(&m) {}
  ~CloseAtEnd() {
    if (!m_) return;
    m_->LogDebug("Close Database Connection");
    m_->Datenbank.Close();
  }
  // Closes now (the action's finally block before its LEAVE line); raises
  // when the commit fails, so the request fails instead of losing its work.
  void Close() {
    if (!m_) return;
    TActionFamily& m = *m_;
    m_ = nullptr;
    m.CommitAndCloseDatabase();
  }
  CloseAtEnd(const CloseAtEnd&) = delete;
  CloseAtEnd& operator=(const CloseAtEnd&) = delete;

 private:
  TActionFamily* m_;
};

}  // namespace tarvo::server
