// The platform unit on POSIX (Linux): the facilities of common/Platform.h
// that need operating-system calls.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/Platform.h"
#include "common/PlatformError.h"

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace tarvo {

// ---- identity -----------------------------------------------------------

std::string ExecutablePath() {
  // readlink adds no terminator and silently truncates, so a result that fills the buffer may be
  // cut short; the buffer then grows fourfold (4096, 16384, 65536, 262144 bytes) before an empty
  // string is returned.
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 4);
  }
  return {};
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

void LowerCurrentThreadPriority() {
  // On Linux the nice value belongs to the thread.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // Raises the nice value by 10, capped at 19, the lowest priority: 0 becomes 10 and 15 becomes
  // 19.
  const int current = ::getpriority(PRIO_PROCESS, tid);
  (void)::setpriority(PRIO_PROCESS, tid, std::min(current + 10, 19));
}

// ---- sessions -----------------------------------------------------------

bool IsSession0() {
  // With neither an X11 nor a Wayland display in the environment, the process counts as running
  // outside any desktop session, as a service does.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (!display || !*display) && (!wayland || !*wayland);
}

std::string SessionId() {
  if (IsSession0()) return "0";
  // getsid(0) gives the session id of this process; a failure gives an empty string.
  const pid_t sid = ::getsid(0);
  if (sid <= 0) return {};
  return std::to_string(sid);
}

std::string ApplicationDataFolder() {
  // Only an absolute XDG_DATA_HOME is taken as it is; a relative or empty one falls back to the
  // home folder.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  std::string home;
  // HOME is used only when absolute; otherwise the password entry of the real user supplies the
  // folder.
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    // getpwuid_r: other threads may look up accounts at the same time.
    passwd pw{};
    passwd* found = nullptr;
    // A password entry whose strings do not fit the 16 KiB buffer makes getpwuid_r fail, which
    // leaves home empty and the result empty.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir && pw.pw_dir[0] == '/')
      home = pw.pw_dir;
  }
  if (home.empty()) return {};
  // The separator is added only when missing, so "/srv/app" and "/srv/app/" both give
  // "/srv/app/.local/share".
  if (home.back() != '/') home.push_back('/');
  return home + ".local/share";
}

// ---- files --------------------------------------------------------------

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool MoveFileNoReplace(const std::string& from, const std::string& to, std::string& error) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting an existing target,
  // checking and moving in one atomic step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  error = std::strerror(errno);
  return false;
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
  // With O_NONBLOCK, a FIFO without a reader makes the open fail at once instead of hanging; a
  // missing file is created with mode 0644, less the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return false;
  // Non-blocking only for the open; the write itself may wait.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes or any error other than an interruption ends the loop, and the result
    // then reports the shortfall.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

// ---- service manager ----------------------------------------------------

bool NotifyServiceManager(const std::string& state) { return ::sd_notify(0, state.c_str()) > 0; }

std::chrono::microseconds ServiceWatchdogInterval() {
  uint64_t usec = 0;
  // sd_watchdog_enabled returns a positive value only when the service manager asked this process
  // for keep-alive pings; zero means none are expected.
  if (::sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<int64_t>(usec));
}

// ---- signals ------------------------------------------------------------

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

// A self-pipe: the handler writes one byte per signal, and the read end is what Install returns
// for polling.
int g_stopPipe[2] = {-1, -1};

// Does only async-signal-safe work: one write of the signal number as a byte. The pipe is
// non-blocking, so a full pipe drops the byte instead of blocking the handler, and errno is
// restored because the handler may run between another call and its errno check.
void OnStopSignal(int signo) {
  const unsigned char b = static_cast<unsigned char>(signo);
  const int saved = errno;
  [[maybe_unused]] auto n = ::write(g_stopPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

int StopRequests::Install() {
  // A second call returns the same read end without installing the handlers again; -1 means the
  // pipe could not be made.
  if (g_stopPipe[0] >= 0) return g_stopPipe[0];
  if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by these signals resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  return g_stopPipe[0];
}

std::string StopRequests::TakeStopRequest() {
  unsigned char b = 0;
  // One pending signal per call; empty when none is pending, since the read end is non-blocking,
  // or when Install was never called.
  if (g_stopPipe[0] < 0 || ::read(g_stopPipe[0], &b, 1) != 1) return {};
  switch (b) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

// Blocks the signals in the calling thread and receives them through a signalfd instead of
// handlers; the mask is per thread, and threads started afterwards inherit it.
ServiceRequests::ServiceRequests() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
    throw EPlatformError(std::string("sigprocmask: ") + std::strerror(errno));
  fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd_ < 0) throw EPlatformError(std::string("signalfd: ") + std::strerror(errno));
}

ServiceRequests::~ServiceRequests() {
  if (fd_ >= 0) ::close(fd_);
}

ServiceRequests::Request ServiceRequests::Wait(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // The timeout is clamped as in the other waits. A timeout, an interruption, a short read or a
  // signal outside the four all give Request::None.
  const int wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
  if (::poll(&p, 1, wait) <= 0) return Request::None;
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return Request::None;
  switch (info.ssi_signo) {
    case SIGTERM:
    case SIGINT:
      return Request::Stop;
    case SIGUSR1:
      return Request::Pause;
    case SIGUSR2:
      return Request::Continue;
    default:
      return Request::None;
  }
}

void WriteStandardError(const std::string& text) {
  // One write to descriptor 2 without a retry; a partial or failed write is ignored.
  [[maybe_unused]] const ssize_t n = ::write(2, text.data(), text.size());
}

// ---- processes ----------------------------------------------------------

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : ChildProcess(program, args, -1) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, int standardInput) {
  // The copy gives argv mutable pointers that live until posix_spawn returns; args[0] becomes the
  // child's argv[0], while program is the path actually run, which posix_spawn does not look up on
  // PATH.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A given descriptor becomes the child's standard input; the caller's own copy stays open.
  if (standardInput >= 0)
    posix_spawn_file_actions_adddup2(&actions, standardInput, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Listening sockets and connections of the parent stay with the parent.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask,
  // whatever the calling thread had.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A process group of its own, so that a kill also ends what the child
  // started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw EPlatformError(program + ": " + std::strerror(rc));
  // pid_ is set only after a successful spawn, so a thrown constructor leaves nothing to kill.
  pid_ = static_cast<int>(pid);
  // The child is not reaped before we wait for it, so its pid cannot be
  // taken by another process in between.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
}

ChildProcess::~ChildProcess() {
  // A child still running when the object is destroyed is killed and reaped, never left behind as
  // a zombie.
  if (pid_ > 0 && !reaped_) Kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildProcess::Reap(bool block) {
  // Returns whether the child has ended. A normal exit gives its status as the code, a death by
  // signal 128 plus the signal number (SIGKILL, 9, gives 137), and a waitpid failure -1.
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  reaped_ = true;
  if (r < 0) {
    exitCode_ = -1;  // reaped by somebody else
  } else if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exitCode_ = 128 + WTERMSIG(status);
  }
  return true;
}

bool ChildProcess::Wait(std::chrono::steady_clock::time_point deadline, const std::function<void()>& onTimeout) {
  using namespace std::chrono;
  // True once the child is reaped before the deadline; at the deadline onTimeout is called, the
  // child is killed, and false is returned.
  while (!Reap(false)) {
    const auto now = steady_clock::now();
    if (now >= deadline) {
      if (onTimeout) onTimeout();
      Kill();
      return false;
    }
    // One millisecond is added so that truncation does not end the wait just short of the
    // deadline, and each poll is capped at a minute; the pidfd becomes readable when the child
    // exits.
    const auto left = duration_cast<milliseconds>(deadline - now).count() + 1;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(milliseconds(5));
    } else {
      // Without a pidfd the child is checked every 5 ms, or sooner when less time is left.
      std::this_thread::sleep_for(milliseconds(left < 5 ? left : 5));
    }
  }
  return true;
}

bool ChildProcess::Kill() {
  if (pid_ <= 0 || reaped_) return true;
  // The whole group is killed first, then the child alone if that fails; ESRCH (already gone)
  // counts as success, and the blocking reap afterwards collects the exit status.
  bool ok = ::kill(-pid_, SIGKILL) == 0 || ::kill(pid_, SIGKILL) == 0 || errno == ESRCH;
  Reap(true);
  return ok;
}

}  // namespace tarvo
