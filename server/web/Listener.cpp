/*
 * Keeps the per-peer book and the open-connection count in step under the listener's mutex, then
 * refreshes the UI outside that lock.
 */
#include "server/web/Listener.h"

namespace tarvo::server {

bool TListener::OpenConnection(const std::string& peer) {
  bool overCap = false;
  {
    std::lock_guard lock(mutex);
    // Counted even when over the cap, so such a connection still needs CloseConnection.
    overCap = ++perPeer[peer] > limits.MaxConnectionsPerPeer;
    context.OpenConnections.fetch_add(1);
  }
  Refresh();
  return overCap;
}

void TListener::CloseConnection(const std::string& peer) {
  {
    std::lock_guard lock(mutex);
    if (--perPeer[peer] <= 0) perPeer.erase(peer);
    context.OpenConnections.fetch_sub(1);
  }
  closed.notify_all();
  Refresh();
}

void TListener::Refresh() {
  if (context.PostRefreshUI && !context.Session0) {
    try {
      context.PostRefreshUI();
    } catch (...) {
    }
  }
}

}  // namespace tarvo::server
