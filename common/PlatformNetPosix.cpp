// The platform unit on POSIX (Linux): addresses, interfaces and the state
// of TCP connections.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/PlatformNet.h"

namespace tarvo {

bool IsLoopbackIp(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::vector<std::string> InterfaceIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

SocketPeek PeekSocket(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return SocketPeek::Data;
  if (n == 0) return SocketPeek::EndOfFile;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? SocketPeek::Data : SocketPeek::Gone;
}

namespace {

bool ReadTcpInfo(int fd, tcp_info& info) {
  info = tcp_info{};
  socklen_t length = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0;
}

}  // namespace

bool SocketClosed(int fd) {
  tcp_info info;
  return !ReadTcpInfo(fd, info) || info.tcpi_state == TCP_CLOSE;
}

std::chrono::microseconds SocketRoundTrip(int fd) {
  tcp_info info;
  if (!ReadTcpInfo(fd, info)) return std::chrono::microseconds(0);
  return std::chrono::microseconds(info.tcpi_rtt);
}

bool SendWithoutWaiting(int fd, std::string_view bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace tarvo
