// Supervision of the Bridge server by the service manager (systemd) when it
// runs as a service of type "notify": "READY=1" once the HTTP listener
// answers, "WATCHDOG=1" only while it keeps answering, "STOPPING=1" when the
// server is told to end.
//
// Whether the listener answers is found out the way the web platform finds
// out: a GET request over loopback to the listener's port, with the
// credentials, bounded in time. It passes the listener's accept, a
// connection thread, the pool of web modules and a module, and counts as an
// answer unless it fails, times out or is refused with 503 because every
// module is busy; it waits at most 5 s, and at most a third of the
// watchdog time. A listener that hangs (no thread accepts, every module is
// held by requests that do not end) therefore stops the pings, and the
// service manager ends and restarts the server after its watchdog time.
//
// Without a service manager (no NOTIFY_SOCKET) nothing runs. With one but
// without a watchdog time, the thread ends after "READY=1".
//
// Threads: one thread, owned; the destructor stops and joins it. It reads
// ServerContext::ListeningPort and the configuration; it never touches the
// host or the window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/DXLogger.h"
#include "server/ServerContext.h"

namespace tarvo::server {

class TServiceSupervision : public TLevelLogger {
 public:
  struct Options {
    // Sends one state to the service manager; false when none listens.
    std::function<bool(const std::string&)> Notify;
    // The service manager's watchdog time; zero: no watchdog pings.
    std::chrono::microseconds WatchdogInterval{0};
  };
  // The platform's service manager and watchdog time.
  static Options FromEnvironment();

  // `context` must outlive the supervision.
  TServiceSupervision(ServerContext& context, Options options);
  ~TServiceSupervision() override;
  TServiceSupervision(const TServiceSupervision&) = delete;
  TServiceSupervision& operator=(const TServiceSupervision&) = delete;

  // Starts the thread (once). Does nothing when no service manager listens.
  void Start();
  // The server is told to end: "STOPPING=1", and no more pings. Returns at
  // once; the thread ends after the check under way.
  void Stopping();

  // One self-check of the listener at `port` on loopback, bounded by
  // `timeout`: true when it answered with a status other than 503. `why`
  // gets the reason of a failure.
  static bool ListenerAnswers(int port, std::chrono::milliseconds timeout, std::string& why);

 private:
  void Run();
  // Waits `d` or until stopped; false when stopped.
  bool Sleep(std::chrono::milliseconds d);

  ServerContext& context_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarvo::server
