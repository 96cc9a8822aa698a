/*
 * Reads a file whole, captures a shell command's standard output, and finds a TCP port that can be
 * bound right now. The port is found by probing random ports below the kernel's ephemeral range,
 * falling back to a port the kernel assigns.
 */
#include "common/testing/TestFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace tarvo::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Streaming rdbuf copies every byte; when the file could not be opened nothing is copied and the
  // result is empty.
  s << in.rdbuf();
  return s.str();
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

namespace {
// Binds the port on every address (as the servers do) and reports the
// port bound; 0 when it is taken. Port 0 asks the kernel for one.
int TryBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t n = sizeof a;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    bound = ntohs(a.sin_port);
  ::close(fd);
  return bound;
}
}  // namespace

int FreePort() {
  int ephemeralLow = 32768;
  // Only the first number, the low end of the range, is read; when the file cannot be opened the
  // default 32768 stays.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  const int low = 10000, high = ephemeralLow - 1;
  if (high > low) {
    std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(low, high);
    // With the default, ports 10000..32767 are drawn up to 100 times; TryBind returning 0 means
    // taken, so another is drawn.
    for (int attempt = 0; attempt < 100; ++attempt)
      if (const int port = TryBind(pick(random))) return port;
  }
  return TryBind(0);
}

}  // namespace tarvo::testing
