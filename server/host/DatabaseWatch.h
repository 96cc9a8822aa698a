// The window's look at the database while the server runs: one check right
// after the start and then one at every interval, each bounded, on a thread
// this object owns. A check attaches to DATENBANKPFAD and reads DATAVERS
// from FIRMENSTAMM, like the status page; its outcome is handed to the
// owner's callback, which the host passes on to the GUI thread.
//
// Threads: Start, Stop and the destructor from the owner's thread (the GUI
// thread). The callback runs on the watch's thread and must not call Start
// or Stop. Stop wakes the thread and joins it; a check in progress ends
// within its bound (the attach has a time-out, a hanging statement is
// cancelled).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarvo::server {

class TDatabaseWatch {
 public:
  struct Result {
    bool Ok = false;
    std::string Path;   // the path checked
    std::string Error;  // the database server's message when not Ok
  };
  // Checks `path` within `bound`; never raises.
  using Check = std::function<Result(const std::string& path, std::chrono::milliseconds bound)>;
  // `first` is true for the check right after Start.
  using Report = std::function<void(const Result& result, bool first)>;

  struct Options {
    std::chrono::milliseconds interval = std::chrono::seconds(30);
    std::chrono::milliseconds bound = std::chrono::seconds(5);
  };

  // `check` empty: the status page's database check.
  TDatabaseWatch(Report report, Options options, Check check = {});
  ~TDatabaseWatch();
  TDatabaseWatch(const TDatabaseWatch&) = delete;
  TDatabaseWatch& operator=(const TDatabaseWatch&) = delete;

  // Starts checking the path `path()` gives (read at every check); a
  // running watch is restarted with a first check.
  void Start(std::function<std::string()> path);
  void Stop();
  bool Running() const;

 private:
  void Loop(std::function<std::string()> path);

  Report report_;
  Options options_;
  Check check_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarvo::server
