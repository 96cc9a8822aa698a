// The platform unit on POSIX (Linux): addresses, interfaces and the state
// of TCP connections.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/PlatformError.h"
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

// Lists the IPv4 addresses of the non-loopback interfaces as dotted text, one entry per address,
// so an interface with several addresses gives several entries. When the interface list cannot be
// read the result is empty.
std::vector<std::string> InterfaceIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Entries without an address have a null ifa_addr, so that test comes before its family is
    // read; IPv6 entries and loopback interfaces are skipped too.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// Looks at one byte without taking it and without blocking. A socket with nothing to read yet, or
// an interrupted call, counts as Data; only an orderly shutdown gives EndOfFile, and any other
// error gives Gone.
SocketPeek PeekSocket(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return SocketPeek::Data;
  if (n == 0) return SocketPeek::EndOfFile;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? SocketPeek::Data : SocketPeek::Gone;
}

namespace {

bool ReadTcpInfo(int fd, tcp_info& info) {
  // Zeroed first so that a failed call leaves no stale fields for the caller.
  info = tcp_info{};
  socklen_t length = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0;
}

}  // namespace

bool SocketClosed(int fd) {
  tcp_info info;
  // A socket whose TCP state cannot be read, for instance one that is not TCP or no longer open,
  // is reported closed as well.
  return !ReadTcpInfo(fd, info) || info.tcpi_state == TCP_CLOSE;
}

std::chrono::microseconds SocketRoundTrip(int fd) {
  tcp_info info;
  if (!ReadTcpInfo(fd, info)) return std::chrono::microseconds(0);
  // tcpi_rtt is the kernel's smoothed round-trip estimate, already in microseconds; zero is
  // returned when it cannot be read.
  return std::chrono::microseconds(info.tcpi_rtt);
}

// True when the bytes were accepted, possibly only in part, or when the send buffer is full; false
// only on a real error. MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE.
bool SendWithoutWaiting(int fd, std::string_view bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Probes by binding a fresh socket to the port on all IPv4 addresses. Only EADDRINUSE makes the
// port count as taken; an out-of-range port, a failed socket call or any other bind error gives
// false.
bool PortInUse(int port) {
  if (port < 1 || port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // SO_REUSEADDR lets the bind pass over connections lingering in TIME_WAIT, so only a live user
  // of the port makes it count as taken.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Bound but never listening: nobody can connect meanwhile.
  const bool inUse =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

// A numeric IPv4 or IPv6 literal is returned unchanged without asking the resolver. Otherwise the
// name is resolved, the first IPv4 result is preferred over any other, and the chosen address is
// returned as numeric text; every failure throws EPlatformError.
std::string ResolveHostAddress(const std::string& host, std::chrono::milliseconds timeout) {
  in6_addr probe6{};
  in_addr probe4{};
  if (::inet_pton(AF_INET, host.c_str(), &probe4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe6) == 1)
    return host;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see the helper threads getaddrinfo_a starts
  // inside the C library, and their first allocation crashes the program.
  // The ThreadSanitizer build therefore asks the resolver directly, without
  // the deadline; every other build takes the bounded look-up below.
  (void)timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    throw EPlatformError("Host not found: " + host);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> result(found, ::freeaddrinfo);
#else
  // Heap-held: a look-up that cannot be cancelled in time still writes into
  // it later, so it is then left to the resolver (a few bytes, only then).
  using Clock = std::chrono::steady_clock;
  // The request points at the name and the hints by address, so all three live together in one
  // allocation whose lifetime the code decides below.
  struct Lookup {
    std::string name;
    addrinfo hints{};
    gaicb request{};
  };
  auto lookup = std::make_unique<Lookup>();
  lookup->name = host;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  // GAI_NOWAIT starts the look-up in the background and returns at once; the loop below watches
  // its state until it ends or the deadline passes.
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) throw EPlatformError("Host not found: " + host);
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (::gai_error(&lookup->request) != EAI_INPROGRESS) break;
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) {
      // When cancellation fails the request is still running, so the allocation is given up
      // instead of being freed under the resolver's writes.
      if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) (void)lookup.release();
      throw EPlatformError("Timeout: host name " + host + " not resolved within " + std::to_string(timeout.count()) +
                           " ms");
    }
    // The time left is split into whole seconds and nanoseconds, e.g. 1.25 s left gives {1,
    // 250000000}. gai_suspend may return early, after which the loop checks the state again.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* const waitList[1] = {&lookup->request};
    ::gai_suspend(waitList, 1, &wait);
  }
  if (::gai_error(&lookup->request) != 0 || !lookup->request.ar_result) throw EPlatformError("Host not found: " + host);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> result(lookup->request.ar_result, ::freeaddrinfo);
#endif
  const addrinfo* chosen = nullptr;
  // The first IPv4 entry wins even when IPv6 entries come before it in the list.
  for (const addrinfo* a = result.get(); a && !chosen; a = a->ai_next)
    if (a->ai_family == AF_INET) chosen = a;
  if (!chosen) chosen = result.get();
  char text[INET6_ADDRSTRLEN] = {};
  // The address member to convert depends on the family of the chosen entry.
  const void* where =
      chosen->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
  if (!::inet_ntop(chosen->ai_family, where, text, sizeof text)) throw EPlatformError("Host not found: " + host);
  return text;
}

// Returns the number of bytes read, 0 when the peer has shut down its side, and otherwise one of
// the two sentinels; interruptions are retried instead of reported.
long ReceiveWithoutWaiting(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketFailed;
  }
}

// Same contract as ReceiveWithoutWaiting for sending: the count may be less than size, and the
// caller sends the rest later.
long SendSome(int fd, const char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketFailed;
  }
}

bool WaitForSocket(int fd, bool write, std::chrono::milliseconds timeout) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  // The timeout is clamped to 0 through 2^30 ms, so a negative value means no wait and a huge one
  // still fits an int. poll also reports errors and hangups, so true can mean that the next call
  // fails rather than succeeds.
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30));
  const int n = ::poll(&p, 1, ms);
  // An interruption counts as "not yet": the caller's deadline decides.
  return n > 0;
}

int AcceptWithoutWaiting(int fd, std::string& peerAddress) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int s = -1;
  do {
    s = ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (s < 0 && errno == EINTR);
  if (s < 0)
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? kNoDescriptors : kNoConnection;
  // The connection's own socket blocks: the non-blocking calls above ask
  // per call, and POCO's blocking calls with time-outs still work on it.
  const int flags = ::fcntl(s, F_GETFL);
  if (flags >= 0) ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  // Families other than IPv4 and IPv6 leave the placeholder "?".
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  peerAddress = text;
  return s;
}

// The event buffer holds 256 entries, so one Wait reports at most 256 ready descriptors; the rest
// come in later calls.
TSocketPoller::TSocketPoller() : events_(sizeof(epoll_event) * 256) {
  poll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  // The tag UINT64_MAX marks the wake-up descriptor, so Watch callers must not use it as a tag of
  // their own.
  e.data.u64 = UINT64_MAX;
  if (poll_ < 0 || wake_ < 0 || ::epoll_ctl(poll_, EPOLL_CTL_ADD, wake_, &e) != 0) {
    // errno is saved before the close calls can change it.
    const int error = errno;
    if (poll_ >= 0) ::close(poll_);
    if (wake_ >= 0) ::close(wake_);
    throw EPlatformError(std::string("socket poller: ") + std::strerror(error));
  }
}

TSocketPoller::~TSocketPoller() {
  ::close(poll_);
  ::close(wake_);
}

// Registers fd for reading or for writing, not both, and adds EPOLLRDHUP so that a peer's shutdown
// also wakes Wait. A second call for the same descriptor replaces its interest and tag. watched_,
// indexed by descriptor, records what is registered and grows as needed.
bool TSocketPoller::Watch(int fd, uint64_t tag, bool write) {
  if (fd < 0) return false;
  epoll_event e{};
  e.events = (write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
  e.data.u64 = tag;
  if (static_cast<size_t>(fd) >= watched_.size()) watched_.resize(static_cast<size_t>(fd) + 1, 0);
  const bool added = watched_[static_cast<size_t>(fd)] != 0;
  if (::epoll_ctl(poll_, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0) {
    // A descriptor closed while watched left the set on its own; its
    // number may be back as another socket.
    if (!(added && errno == ENOENT && ::epoll_ctl(poll_, EPOLL_CTL_ADD, fd, &e) == 0)) return false;
  }
  watched_[static_cast<size_t>(fd)] = 1;
  return true;
}

void TSocketPoller::Forget(int fd) {
  // Descriptors never watched, or already forgotten, are ignored, so a second Forget does nothing.
  if (fd < 0 || static_cast<size_t>(fd) >= watched_.size() || !watched_[static_cast<size_t>(fd)]) return;
  ::epoll_ctl(poll_, EPOLL_CTL_DEL, fd, nullptr);
  watched_[static_cast<size_t>(fd)] = 0;
}

// Fills ready with one epoll_wait's events; it stays empty after a timeout or an interruption,
// since epoll_wait then returns 0 or -1 and the loop does not run.
void TSocketPoller::Wait(std::chrono::milliseconds timeout, std::vector<TReady>& ready) {
  ready.clear();
  auto* events = reinterpret_cast<epoll_event*>(events_.data());
  const int capacity = static_cast<int>(events_.size() / sizeof(epoll_event));
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30));
  const int n = ::epoll_wait(poll_, events, capacity, ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events[i];
    if (e.data.u64 == UINT64_MAX) {
      uint64_t count = 0;
      // One read resets the eventfd counter; the next fails with EAGAIN on the non-blocking
      // descriptor and ends the loop, so the wake-up is consumed and not reported as a ready
      // entry.
      while (::read(wake_, &count, sizeof count) > 0) {
      }
      continue;
    }
    // A peer shutdown counts as readable, so the reader then finds end of file; errors and hangups
    // get their own flag.
    ready.push_back({e.data.u64, (e.events & (EPOLLIN | EPOLLRDHUP)) != 0, (e.events & EPOLLOUT) != 0,
                     (e.events & (EPOLLERR | EPOLLHUP)) != 0});
  }
}

// Adds one to the eventfd counter, which makes a Wait in progress, or the next one, return;
// several wakes before a Wait collapse into one.
void TSocketPoller::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

}  // namespace tarvo
