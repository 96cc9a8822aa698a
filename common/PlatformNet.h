// What the programs take from the operating system's network layer, behind
// the platform unit's door (see Platform.h). The POSIX implementation is in
// PlatformNetPosix.cpp.
//
// The functions are safe to call from any thread and raise nothing. The
// socket functions take the descriptor of a connected TCP socket the
// caller owns (POCO's `impl()->sockfd()`); they never block.
#pragma once

#include <chrono>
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
// first. An IP address comes back as it is. Throws std::runtime_error
// "Host not found: <host>" or "Timeout: host name <host> not resolved
// within <n> ms".
std::string ResolveHostAddress(const std::string& host, std::chrono::milliseconds timeout);

}  // namespace tarvo
