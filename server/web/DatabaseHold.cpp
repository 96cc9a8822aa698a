/*
 * Keeps the configured database open by holding one attachment on a thread of its own. Run alone
 * owns the TIBRDATABASE. On each pass it reads the path and tests the held connection with one
 * round trip. It closes the connection if the path changed or the server is gone, and opens a new
 * one when none is held and a path is set. attachmentId_ is atomic because other threads read it.
 * Stop sets stopping_, wakes the thread and joins it, and the thread then closes the attachment.
 */
#include "server/web/DatabaseHold.h"

#include <exception>

#include "common/IBTarvo.h"
#include "common/Konfiguration.h"

namespace tarvo::server {

TDatabaseHold::TDatabaseHold(std::chrono::milliseconds interval) : interval_(interval) {}

TDatabaseHold::~TDatabaseHold() { Stop(); }

void TDatabaseHold::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void TDatabaseHold::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TDatabaseHold::Run() {
  db::TIBRDATABASE database;
  database.SetConnectTimeout(kConnectTimeoutSeconds);
  std::string lastFailure;  // logged once until the state changes
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    const std::string path = Konfiguration().Datenbankpfad.get();
    if (database.Connected()) {
      // A changed path counts the same as a lost connection.
      bool keep = database.DatabaseName() == path;
      if (keep) {
        try {
          database.AttachmentId();  // one round trip: is the server still there?
        } catch (const std::exception& e) {
          LogDebug(std::string("Database hold lost: ") + e.what());
          keep = false;
        }
      }
      if (!keep) {
        database.Close();
        attachmentId_ = 0;
      }
    }
    // This also runs right after a close, so a moved path is attached again in the same pass. An
    // empty path holds nothing.
    if (!database.Connected() && !path.empty()) {
      try {
        database.SetDatabaseName(path);
        database.Open();
        attachmentId_ = database.AttachmentId();
        LogDebug("Database held open: " + path);
        lastFailure.clear();
      } catch (const std::exception& e) {
        // A failed Open is closed so the next pass begins from an unconnected state.
        database.Close();
        attachmentId_ = 0;
        const std::string failure = path + ": " + e.what();
        // An unreachable path tried every 10 s is logged once, and again only when the failure
        // text changes.
        if (failure != lastFailure) LogDebug("Database hold failed: " + failure);
        lastFailure = failure;
      }
    }
    lock.lock();
    // The predicate catches a Stop that arrived while the lock was free.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
  lock.unlock();
  database.Close();
  attachmentId_ = 0;
}

}  // namespace tarvo::server
