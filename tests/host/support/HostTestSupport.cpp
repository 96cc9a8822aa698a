/*
 * Gives the host tests throwaway folders, socket holders, HTTP probes, log reading and spawned
 * processes. StartedProgram starts a binary with a filtered environment and its output in a file.
 * Terminate and ExitCode reap the child with non-blocking waitpid and then set pid_ to -1, so the
 * destructor kills only a child still unreaped. WaitFor's 20 ms polling drives Terminate and
 * LogMarks::Mark. PlatformCertificates keeps one certificate set per process in a function-local
 * static, shared by SetUp and Files.
 */
#include "support/HostTestSupport.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/DXLogger.h"

namespace tarvo::hosttest {

namespace {
// Function-local static, so SetUp's assignment is what Files() later returns; before SetUp it is a
// default-constructed TlsFiles.
testplatform::TlsFiles& TlsOfThisProgram() {
  static testplatform::TlsFiles files;
  return files;
}
}  // namespace

const std::string& PlatformCertificates::Folder() {
  // The process id in the name keeps two test programs running at once apart; computed once, so
  // SetUp and TearDown name the same folder.
  static const std::string folder =
      (std::filesystem::temp_directory_path() / ("tarvo-test-certs-" + std::to_string(::getpid()))).string();
  return folder;
}
const testplatform::TlsFiles& PlatformCertificates::Files() { return TlsOfThisProgram(); }
void PlatformCertificates::SetUp() {
  TlsOfThisProgram() = testplatform::MakeTestCertificates(Folder());
  ::setenv("SSL_CERT_FILE", (Folder() + "/ca.pem").c_str(), 1);
}
void PlatformCertificates::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
}

TempFolder::TempFolder() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/tarvo-host-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  // The trailing '/' lets callers append a file name directly, as in Path() + "tarvoserver".
  path_ = std::string(tmpl) + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

PortOccupant::PortOccupant(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // A throwing constructor runs no destructor, so the socket is closed here before the throw.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot occupy port " + std::to_string(port));
  }
}

PortOccupant::~PortOccupant() { ::close(fd_); }

HeldConnection::HeldConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

HeldConnection::~HeldConnection() { ::close(fd_); }

bool PortAnswers(int port) {
  try {
    Poco::Net::StreamSocket s;
    // A refused connection or the 2 s timeout throws, and either becomes false; the socket closes
    // as `s` leaves scope.
    s.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(2, 0));
    return true;
  } catch (...) {
    return false;
  }
}

int HttpGetStatus(int port, const std::string& path, const std::string& authorization) {
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    // Addressed to a name that is not this machine's: the status page
    // refuses it (404) without looking anything up.
    request.setHost("status.invalid");
    // The default empty string sends no header at all, which is how a request without credentials
    // is made.
    if (!authorization.empty()) request.set("Authorization", authorization);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    // The body is read to its end and discarded; any exception, including the 10 s timeout,
    // returns 0 below.
    std::string ignored((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
    return static_cast<int>(response.getStatus());
  } catch (...) {
    return 0;
  }
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  // Owner rwx and group r-x, nothing for others; this replaces the permission bits the file had.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open also leaves the stream failed, so both a missing folder and a failed write
  // throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // getline splits on LF only; dropping the CR makes lines of a CR LF file, such as
    // tarvoserver.ini, compare equal to plain text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv can replace it; name_ keeps only the pointer, so the
  // caller's string must outlive the object.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so even a zero timeout checks it once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string LogText(const std::string& line) {
  // "12:00:00 | INFO  | Ready" gives "INFO  | Ready": only the first separator is cut; a line
  // without one comes back whole.
  auto p = line.find(" | ");
  return p == std::string::npos ? line : line.substr(p + 3);
}

std::vector<std::string> LogMarks::Mark() {
  // Shared by every LogMarks object, so each marker text is unique in the process.
  static std::atomic<int> markers{0};
  const std::string marker = "test-marker-" + std::to_string(++markers);
  TLevelLogger().LogInfo(marker);
  const std::string markerText = "INFO  | " + marker, lastText = "INFO  | " + last_;
  std::vector<std::string> lines;
  // EXPECT rather than ASSERT: on timeout the test is marked failed, but the lines read last are
  // still sorted below.
  EXPECT_TRUE(WaitFor([&] {
    lines = ReadLines(file_);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return LogText(l) == markerText; });
  })) << marker;
  std::vector<std::string> texts;
  // For a file "A, m1, B, m2", the first Mark (last_ empty) returns [A] and the second [B]; the
  // previous marker itself is skipped because inside turns true only after the push.
  bool inside = last_.empty();
  for (const auto& l : lines) {
    const std::string t = LogText(l);
    if (t == markerText) break;
    if (inside) texts.push_back(t);
    if (t == lastText) inside = true;
  }
  last_ = marker;
  return texts;
}

StartedProgram::StartedProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile,
                               const std::vector<std::string>& dropEnv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool drop = false;
    // A prefix of the whole "NAME=value" text: "WATCHDOG_" drops every variable starting so, while
    // "DISPLAY=" drops DISPLAY but not DISPLAY_X.
    for (const auto& name : dropEnv) drop = drop || v.rfind(name, 0) == 0;
    if (!drop) env.push_back(v);
  }
  // Added after filtering, so a dropped name can be given a new value.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to the truncated file, and descriptor 2 is then made a copy of 1, so both
  // streams share it.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  pid_ = pid;
}

StartedProgram::~StartedProgram() {
  // The blocking waitpid after SIGKILL leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void StartedProgram::Signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

int StartedProgram::Terminate(int signo, std::chrono::milliseconds timeout) {
  ::kill(pid_, signo);
  int status = 0;
  // On timeout pid_ is kept, so the destructor still kills and reaps; a child ended by SIGKILL
  // reports 128 + 9 = 137.
  const bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool StartedProgram::Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

int StartedProgram::ExitCode() {
  int status = 0;
  // After a successful reap pid_ is -1, so later calls also return -1.
  if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarvo::hosttest
