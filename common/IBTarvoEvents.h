// Database events over the ISC C API of the Firebird client library.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::db {

// Listens to database events on a connection of its own. Registers the
// names and calls `onEvent(name, count)` on the listener's thread for every
// post after registration (the client library's first, initial delivery is
// not passed on). Names are case-sensitive, as the server compares them;
// any number of names may be given (the server takes 15 per registration
// block, the listener uses as many blocks as needed). Start() returns once
// the server has confirmed the registration, so every post committed after
// it returns is reported. Counts of posts that arrive together are added
// up by the server: one call may carry a count above 1.
//
// While nothing arrives, the listener's thread asks every two seconds
// whether its attachment still lives, so a killed attachment or a server
// gone away ends it (and calls the error callback) within that time.
//
// Stop() (and the destructor) cancel the registration, detach and join the
// thread; the callback is never running afterwards. The callback must not
// destroy the listener; a Stop() from inside the callback only asks the
// thread to end (no further callbacks), the join happens at the next Stop()
// or the destructor. When the connection is lost the thread ends and
// Running() turns false; Start() may be called again.
class TIBREventListener {
 public:
  using Callback = std::function<void(const std::string& name, long count)>;
  TIBREventListener(std::string connection, std::vector<std::string> names, Callback onEvent);
  ~TIBREventListener();
  TIBREventListener(const TIBREventListener&) = delete;
  TIBREventListener& operator=(const TIBREventListener&) = delete;

  void Start();  // attaches and registers; raises EDatabaseError on failure
  void Stop();   // never throws
  bool Running() const;

  // Called once on the listener's thread when that thread ends because the
  // connection failed (the server went away, the attachment was killed),
  // with the client library's error code (0 when it gave none), after
  // Running() turned false; never after Stop(). Set it before Start(); it
  // must not destroy the listener.
  using ErrorCallback = std::function<void(long code)>;
  void SetErrorCallback(ErrorCallback onError);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::db
