// The bounds of the HTTP listener (WebServer.h says what each protects):
// what one client may hold and how long it may take. Apart from the
// listener so that its parts and their tests need no more than the numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvo::server {

struct TListenerLimits {
  // The whole request head (request line and header fields) must arrive
  // within this time after the connection was accepted.
  std::chrono::milliseconds HeadTimeout{15000};
  // The body must arrive within BodyTimeout plus one second for every
  // BodyMinRate bytes received.
  std::chrono::milliseconds BodyTimeout{30000};
  int64_t BodyMinRate = 256 * 1024;
  // Writing the answer: WriteTimeout plus one second for every
  // WriteMinRate bytes written.
  std::chrono::milliseconds WriteTimeout{30000};
  int64_t WriteMinRate = 64 * 1024;
  int MaxConnectionsPerPeer = 128;
  // Connections still sending their request head, from all addresses
  // together. They cost no thread; at this bound the one that has been
  // sending its head longest is closed to make room for the new one.
  int MaxHeadConnections = 1024;
  // Worker threads for the admitted requests (body, action, answer), and
  // the admitted requests that may wait for one; a complete head that
  // finds both taken is answered 503 by the head phase.
  int MaxWorkers = 256;
  int MaxQueuedRequests = 64;
  // How long a request waits for a free module before its 503.
  std::chrono::milliseconds ModuleWait{1000};
  // Stop lets running requests finish for this long, then ends their
  // connections.
  std::chrono::milliseconds StopGrace{5000};
  // Largest body held in memory (every action but "/v2/executestream").
  size_t MaxBodyBytes = size_t(64) << 20;
  // Largest "/v2/executestream" body (streamed, never held).
  int64_t MaxStreamBodyBytes = int64_t(4) << 30;
  // Longest header field line, and longest request head in all; longer
  // ones get the module's "Bad Request" answer.
  size_t MaxFieldBytes = size_t(128) << 10;
  size_t MaxHeadBytes = size_t(512) << 10;
};

}  // namespace tarvo::server
