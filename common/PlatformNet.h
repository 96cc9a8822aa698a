// What the programs take from the operating system's network layer, behind
// the platform unit's door (see Platform.h). The POSIX implementation is in
// PlatformNetPosix.cpp.
//
// The functions are safe to call from any thread and raise nothing. The
// socket functions take the descriptor of a connected TCP socket the
// caller owns (POCO's `impl()->sockfd()`); they never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Whether `text` is a loopback IP address: 127.0.0.0/8, ::1, or an
// IPv4-mapped 127.x address. Host names and malformed text are not.
bool IsLoopbackIp(std::string_view text);

// The IPv4 addresses of the machine's interfaces that are not loopback
// interfaces, in dotted form and in the system's order; empty when the
// system does not list them.
std::vector<std::string> InterfaceIPv4Addresses();

// What a connected socket holds for reading right now.
enum class SocketPeek {
  Data,       // bytes are waiting, or nothing has arrived yet
  EndOfFile,  // the peer shut down its sending side (or closed)
  Gone,       // the connection failed (reset, error)
};
SocketPeek PeekSocket(int fd);

// Whether the connection's TCP state is closed (a reset arrived after the
// end of file); true too when the state cannot be read.
bool SocketClosed(int fd);

// The connection's smoothed round-trip time as the system measured it;
// zero when unknown.
std::chrono::microseconds SocketRoundTrip(int fd);

// Writes what the socket takes of `bytes` now, without waiting and without
// a broken-pipe signal. False only when the connection failed (a full
// send buffer is not a failure).
bool SendWithoutWaiting(int fd, std::string_view bytes);

// Whether another socket listens on TCP `port` of the machine, so that a
// listener on every IPv4 interface (as the Bridge server opens it, with
// address re-use) could not be opened now. False for a port that is free
// or cannot be tested (out of range, no rights).
bool PortInUse(int port);

// The address of `host` as text, looked up within `timeout` (the system
// resolver alone may wait much longer when no name server answers); IPv4
// first. An IP address comes back as it is. Throws EPlatformError (common/PlatformError.h)
// "Host not found: <host>" or "Timeout: host name <host> not resolved
// within <n> ms".
std::string ResolveHostAddress(const std::string& host, std::chrono::milliseconds timeout);

// Non-blocking byte I/O on a connected socket (the event-driven listener
// and the connections it hands to its workers). Both return the bytes moved,
// kWouldBlock when the socket has nothing (or no room) now, and
// kSocketFailed when the connection failed (reset, error); a read returns 0
// at the peer's end of stream. No broken-pipe signal is raised.
inline constexpr long kWouldBlock = -1;
inline constexpr long kSocketFailed = -2;
long ReceiveWithoutWaiting(int fd, char* buffer, size_t size);
long SendSome(int fd, const char* data, size_t size);

// Waits until the socket can be read (or, with `write`, written), or has
// failed, for at most `timeout`; false when the time passed first.
bool WaitForSocket(int fd, bool write, std::chrono::milliseconds timeout);

// Takes one waiting connection from the listening socket `fd` without
// waiting: the new socket's descriptor (close-on-exec; the caller owns it)
// and its peer's IP address as text; kNoConnection when none waits (or the
// one waiting was reset before it was taken); kNoDescriptors when the
// process or the system has no descriptor (or memory) left for it: the
// connection stays waiting, and the listening socket stays readable.
inline constexpr int kNoConnection = -1;
inline constexpr int kNoDescriptors = -2;
int AcceptWithoutWaiting(int fd, std::string& peerAddress);

// Readiness of many sockets at once (epoll here; WSAPoll on Windows). A
// socket is watched under a tag the caller chooses; Wait reports the tags
// of sockets that became readable or writable or failed. Watch, Forget and
// Wait are called by the poller's one owning thread; Wake from any thread.
// Raises std::runtime_error when the system refuses the poller itself.
class TSocketPoller {
 public:
  TSocketPoller();
  ~TSocketPoller();
  TSocketPoller(const TSocketPoller&) = delete;
  TSocketPoller& operator=(const TSocketPoller&) = delete;

  struct TReady {
    uint64_t Tag;
    bool Readable;
    bool Writable;
    bool Failed;  // error or hang-up: the next read or write tells which
  };
  // Starts or changes watching `fd` for reading or writing. False when
  // the system refused (the socket is then not watched).
  bool Watch(int fd, uint64_t tag, bool write);
  // Stops watching `fd` (before it is closed).
  void Forget(int fd);
  // Waits up to `timeout` (or until Wake) and replaces `ready` with what
  // is ready; a Wake is reported as no socket.
  void Wait(std::chrono::milliseconds timeout, std::vector<TReady>& ready);
  // Ends a Wait now or the next one at once.
  void Wake();

 private:
  int poll_ = -1;
  int wake_ = -1;
  std::vector<char> events_;
  std::vector<int> watched_;  // 1 for fds added (indexed by fd)
};

}  // namespace tarvo
