// The web module's action files share this: closing the request's
// connection at the end of a scope (with the text helpers of WebText.h).
#pragma once

#include "server/web/ActionFamily.h"
#include "server/web/WebText.h"

namespace tarvo::server {

// Logs "Close Database Connection" and closes the module's connection when
// the scope ends, whichever way, or earlier through Close().
class CloseAtEnd {
 public:
  explicit CloseAtEnd(TActionFamily& m) : m_(&m) {}
  ~CloseAtEnd() { Close(); }
  // Closes now (the action's finally block before its LEAVE line).
  void Close() {
    if (!m_) return;
    TActionFamily& m = *m_;
    m_ = nullptr;
    m.LogDebug("Close Database Connection");
    m.Datenbank.Close();
  }
  CloseAtEnd(const CloseAtEnd&) = delete;
  CloseAtEnd& operator=(const CloseAtEnd&) = delete;

 private:
  TActionFamily* m_;
};

}  // namespace tarvo::server
