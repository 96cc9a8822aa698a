/*
 * Manages processes on Linux: it finds them by scanning /proc, ends one through a pidfd so that a
 * reused id is not hit, starts programs detached or through pkexec, runs one with a time limit,
 * and talks to a helper over a Unix socket pair that carries lines and descriptors. Start results
 * use numeric codes that CodeOfErrno derives from errno values and ShellExecuteResultText turns
 * into text, where any value above 32 (this code uses 33) means started. A forking parent pairs
 * ForkChild with ChildExitWatch, which blocks SIGCHLD and reads it from a signalfd so that Reap
 * can collect every ended child.
 */
#include "common/PlatformProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/Platform.h"
#include "common/PlatformError.h"
#include "common/TextUtil.h"

extern char** environ;

namespace tarvo {
namespace {

// The base name of a process's executable: the target of /proc/PID/exe
// (without the " (deleted)" of a replaced file), else the first word of
// its command line. Empty for zombies and kernel threads.
std::string ExecutableBaseName(const std::string& pid) {
  std::string path;
  char buf[4096];
  // readlink fills at most 4095 bytes and adds no terminator, so the length n is used; kernel
  // threads have no exe link, and the command line is tried instead.
  const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    path.assign(buf, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
  } else {
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    // The command line holds NUL-separated words, so this reads argv[0]; it is empty for kernel
    // threads and for processes already gone.
    std::getline(cmdline, path, '\0');
  }
  const auto slash = path.rfind('/');
  // Only the part after the last slash is kept, so "/usr/bin/app" gives "app"; a name without a
  // slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target of /proc/PID/exe without the " (deleted)" of a replaced
// file; empty when it cannot be read.
std::string ExecutableTarget(const std::string& pid) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

// `path` with its symbolic links resolved; as given when it does not exist.
std::string ResolvedPath(const std::string& path) {
  // realpath allocates its result when given a null buffer, and the unique_ptr frees it with free;
  // a path that cannot be resolved is compared as given.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// How long the process has run: its start in clock ticks after boot
// (field 22 of /proc/PID/stat) against the time since boot. A year when it
// cannot be told: such a process is taken for an old one.
std::chrono::milliseconds ProcessAge(const std::string& pid) {
  constexpr std::chrono::milliseconds unknown = std::chrono::hours(24 * 365);
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself contain spaces or ')', so the last ')' marks its end and
  // the fields are counted from there.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return unknown;
  // After the loop, field holds field 22, the start time in clock ticks after boot.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Field 3 (the state) is the first after the name.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
  }
  std::ifstream uptimeFile("/proc/uptime");
  double uptime = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!(uptimeFile >> uptime) || ticks <= 0 || field.empty()) return unknown;
  char* end = nullptr;
  const unsigned long long start = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return unknown;
  // E.g. an uptime of 1000 s and a start at 50000 ticks with 100 ticks per second give a start at
  // 500 s and an age of 500000 ms; a negative age from rounding becomes 0.
  const double age = uptime - static_cast<double>(start) / static_cast<double>(ticks);
  return std::chrono::milliseconds(age > 0 ? static_cast<int64_t>(age * 1000) : 0);
}

bool IsZombie(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  // The state letter stands two places after the last ')'. Z is a zombie and X a dead process; a
  // stat that cannot be read, as for a process that has already gone, counts the same, so such
  // processes are left out.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// Translates errno values into the start codes; any value not listed gives 0.
unsigned CodeOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
    case EAGAIN:
      return 8;
    case ETXTBSY:
      return 26;
    case ENOEXEC:
      return 31;
    default:
      return 0;
  }
}

}  // namespace

// Compares base names without regard to ASCII case and leaves zombies out; a process that vanishes
// during the scan has an empty name and drops out. Throws when /proc cannot be opened.
std::vector<int> FindProcessesByName(std::string_view name) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) throw EPlatformError(std::string("/proc: ") + std::strerror(errno));
  const std::string wanted = AsciiLower(name);
  std::vector<int> out;
  while (dirent* e = readdir(proc.get())) {
    const std::string pid = e->d_name;
    // Only all-digit entries of /proc are processes; others such as "self" are skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (AsciiLower(ExecutableBaseName(pid)) != wanted || IsZombie(pid)) continue;
    out.push_back(std::stoi(pid));
  }
  return out;
}

std::vector<RunningProcess> FindProcessesByExecutable(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) throw EPlatformError(std::string("/proc: ") + std::strerror(errno));
  // The kernel reports the exe target with links already resolved, so resolving the wanted path
  // lets a symbolic link to the program match too.
  const std::string wanted = ResolvedPath(path);
  std::vector<RunningProcess> out;
  while (dirent* e = readdir(proc.get())) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ExecutableTarget(pid) != wanted || IsZombie(pid)) continue;
    out.push_back({std::stoi(pid), ProcessAge(pid)});
  }
  return out;
}

// Sends SIGTERM, waits up to grace, then sends SIGKILL and waits up to grace again. True when the
// process ended, and also when it was already gone or its id now runs another executable; false
// with error text otherwise. A child of this process is reaped once it ends.
bool EndProcess(int pid, const std::string& executable, std::chrono::milliseconds grace, std::string& error) {
  using Clock = std::chrono::steady_clock;
  if (pid <= 0) {
    error = "no process id";
    return false;
  }
  // Through a pidfd the signals reach this very process even if the id
  // is taken by another one meanwhile; without one (old kernels) through
  // the id.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH here means the process no longer exists, so there is nothing left to end.
  if (pidfd < 0 && errno == ESRCH) {
    ReapChild(pid);
    return true;
  }
  // ENOSYS means the kernel has no pidfd_open; the code then goes on with the plain id.
  if (pidfd < 0 && errno != ENOSYS) {
    error = "process " + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
  }
  const std::string id = std::to_string(pid);
  // The id may belong to another program since the caller looked.
  if (ExecutableTarget(id) != ResolvedPath(executable)) {
    if (pidfd >= 0) ::close(pidfd);
    return true;
  }
  auto send = [&](int signo) {
    const long rc = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) : ::kill(pid, signo);
    // ESRCH during sending means the process is already gone, which also counts as success.
    return rc == 0 || errno == ESRCH;
  };
  auto gone = [&](std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    for (;;) {
      if (pidfd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{pidfd, POLLIN, 0};
        // A pidfd becomes readable when its process ends; should poll itself fail for another
        // reason than an interruption, the answer falls back to ProcessAlive.
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return !ProcessAlive(pid);
      } else {
        if (!ProcessAlive(pid)) return true;
        // Without a pidfd the process is checked every 20 ms until the time is up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (Clock::now() >= end) return false;
    }
  };
  bool ended = false;
  if (!send(SIGTERM)) {
    error = "SIGTERM to process " + id + ": " + std::strerror(errno);
  } else {
    // SIGCONT lets a stopped process run, so that it can act on the SIGTERM already sent.
    send(SIGCONT);
    ended = gone(grace);
    if (!ended) {
      if (!send(SIGKILL))
        error = "SIGKILL to process " + id + ": " + std::strerror(errno);
      else if (!(ended = gone(grace)))
        error = "process " + id + " still runs after SIGKILL";
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // ReapChild only collects a child of this process; for any other process waitpid fails with
  // ECHILD and nothing happens.
  if (ended) ReapChild(pid);
  return ended;
}

// Starts `program` with `argv` (null-terminated), its standard streams on
// the null device, no inherited descriptors and default signal handling; in
// a session of its own when `newSession`. The posix_spawn result (0 or an
// errno value); `pid` is set on success.
// With `output` >= 0 standard output and error go to that descriptor.
static int SpawnQuiet(const std::string& program, std::vector<char*>& argv, bool newSession, pid_t& pid,
                      int output = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    // dup2 clears close-on-exec on the new numbers, so a descriptor opened with O_CLOEXEC still
    // reaches the child as standard output and error.
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in order, so this runs after the dup2 calls and leaves the child descriptors
  // 0 to 2 only, closing the original output number too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // POSIX_SPAWN_SETSID puts the child in a new session, apart from the caller's session and
  // terminal.
  posix_spawnattr_setflags(&attr, static_cast<short>((newSession ? POSIX_SPAWN_SETSID : 0) | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF));
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Code 33 with the pid means started; any failure leaves an errno-derived code. The child is
// neither waited for nor reaped here, so the caller collects it later, for instance with
// ReapChild.
StartResult StartDetached(const std::string& path, const std::vector<std::string>& args) {
  StartResult result;
  // A plain check first: posix_spawn reports a missing or refused file
  // through its return value too, but a folder given as the file would be
  // reported as refused access.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    result.Code = CodeOfErrno(errno);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    // Code 5 also covers a path that exists but is no regular file, such as a folder.
    result.Code = 5;
    return result;
  }
  std::vector<char*> argv;
  // The path doubles as the child's argv[0].
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = SpawnQuiet(path, argv, true, pid);
  if (rc != 0) {
    result.Code = CodeOfErrno(rc);
    return result;
  }
  result.Code = 33;
  result.Pid = pid;
  return result;
}

void ReapExitedChildren() {
  // Stops at 0 when the remaining children still run, or at -1 when there are none left.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool ReapChild(int pid) {
  if (pid <= 0) return true;
  // True when reaped or when pid is no child of this process (ECHILD); false while it still runs.
  // A pid of zero or less gives true without any call.
  const pid_t r = waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

std::string SystemDirectory() { return "/usr/bin"; }

bool ProcessAlive(int pid) {
  // kill with signal 0 only checks that the process can be signalled; any failure counts as not
  // alive, and so does a zombie.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  return !IsZombie(std::to_string(pid));
}

std::string ShellExecuteResultText(unsigned code) {
  if (code > 32) return "OK";
  switch (code) {
    case 2:
      return "The specified file was not found.";
    case 3:
      return "The specified path was not found.";
    case 5:
      return "The operating system denied access to the specified file.";
    case 8:
      return "There was not enough memory to complete the operation.";
    case 26:
      return "A sharing violation occurred.";
    case 27:
      return "The file name association is incomplete or invalid.";
    case 28:
      return "The DDE transaction could not be completed because the request timed out.";
    case 29:
      return "The DDE transaction failed.";
    case 30:
      return "The DDE transaction could not be completed because other DDE transactions were being processed.";
    case 31:
      return "There is no application associated with the given file name extension.";
    default:
      return "Unknown Error Code";
  }
}

bool RunsAsAdministrator() { return ::geteuid() == 0; }

std::string FindOnPath(const std::string& program) {
  // Names containing a slash, and empty names, are not looked up. E.g. PATH "/opt/x::/usr/bin"
  // checks /opt/x, the current folder and /usr/bin in that order; an unset PATH uses
  // "/usr/bin:/bin". Only an executable regular file is returned, else an empty string.
  if (program.empty() || program.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty PATH entry stands for the current folder.
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// Runs path directly or through pkexec, collects up to 64 KiB of its standard output and error,
// and waits up to options.Bound, calling WhileWaiting about every 20 ms. Code 33 means started,
// with ExitCode set when it ended and was reaped; 2 means pkexec was not found; 5 means refused,
// no program file, or no answer to the request.
ElevatedStartResult StartElevated(const std::string& path, const std::vector<std::string>& args,
                                  const ElevatedStartOptions& options) {
  using Clock = std::chrono::steady_clock;
  ElevatedStartResult result;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    result.Code = CodeOfErrno(error);
    result.Detail = path + ": " + std::strerror(error);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.Code = 5;
    result.Detail = path + ": not a program file";
    return result;
  }
  std::string program = path;
  std::vector<std::string> argvText{path};
  if (options.ThroughPkexec) {
    program = FindOnPath("pkexec");
    if (program.empty()) {
      result.Code = 2;
      result.Detail = "pkexec: not found on PATH";
      return result;
    }
    // pkexec then runs path with the remaining arguments.
    argvText = {program, path};
  }
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard output and error come back through a pipe, read while
  // waiting so that a talkative program never blocks on a full pipe.
  int pipeFds[2] = {-1, -1};
  // Without a pipe both ends are -1, so the child writes to the null device and no output is
  // collected.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) pipeFds[0] = pipeFds[1] = -1;
  constexpr size_t kOutputCap = 64 * 1024;
  auto readOutput = [&] {
    if (pipeFds[0] < 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Reading goes on past the cap so that the pipe keeps draining; e.g. with 65000 bytes kept
      // and a 4096-byte chunk, only 536 bytes are appended, and later chunks add nothing.
      result.Output.append(buf,
                           std::min(static_cast<size_t>(n), kOutputCap - std::min(kOutputCap, result.Output.size())));
    }
  };

  pid_t pid = 0;
  const int rc = SpawnQuiet(program, argv, false, pid, pipeFds[1]);
  // The parent closes its copy of the write end, so the read end reports end of file once the
  // child, and whatever inherited the end from it, have closed theirs.
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  // Non-blocking, so readOutput returns when the pipe is empty instead of waiting.
  if (pipeFds[0] >= 0) ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    result.Code = CodeOfErrno(rc);
    // A spawn failure without a mapped code is reported as refused access.
    if (result.Code == 0) result.Code = 5;
    result.Detail = program + ": " + std::strerror(rc);
    return result;
  }
  // Not reaped before the end below, so the pid cannot be taken by another
  // process meanwhile.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = Clock::now() + options.Bound;
  for (;;) {
    readOutput();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) {
      // Ended (or reaped elsewhere, r < 0: nothing more can be told).
      const bool refused = options.ThroughPkexec && r > 0 && WIFEXITED(status) &&
                           (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
      if (refused) {
        result.Code = 5;
        result.Detail = "pkexec refused the elevation (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
      } else {
        result.Code = 33;
        // ExitCode follows the same rule as ChildProcess: a death by signal gives 128 plus its
        // number.
        if (r > 0) result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      break;
    }
    if (Clock::now() >= deadline) {
      // Still pkexec, still asking: it can be ended by this user. Once it
      // has started the program as root, it can not, and the program runs.
      if (options.ThroughPkexec && ::kill(pid, SIGKILL) == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.Code = 5;
        result.Detail = "no answer to the elevation request within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.Bound).count()) + " s";
      } else {
        result.Code = 33;
        result.Detail = "the program still runs after " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.Bound).count()) + " s";
      }
      break;
    }
    if (options.WhileWaiting) options.WhileWaiting();
    // Waits up to 20 ms for the process to end or for output, whichever comes first.
    if (pidfd >= 0) {
      pollfd p[2] = {{pidfd, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
      ::poll(p, pipeFds[0] >= 0 ? 2 : 1, 20);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A last read picks up whatever was written between the previous read and the end.
  readOutput();
  if (pipeFds[0] >= 0) ::close(pipeFds[0]);
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

// Returns the program's exit code; -1 when it is not found on PATH, cannot start, runs past
// timeout (it is then killed), or its code is 128 or more, which includes every death by signal.
int RunAndWait(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  const std::string path = program.find('/') == std::string::npos ? FindOnPath(program) : program;
  if (path.empty()) return -1;
  // argv[0] is the program as given, not the path found for it.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    ChildProcess child(path, argv);
    // The empty callback leaves the timeout handling to Wait, which kills the child.
    if (!child.Wait(std::chrono::steady_clock::now() + timeout, [] {})) return -1;
    return child.ExitCode() >= 128 ? -1 : child.ExitCode();
  } catch (const std::exception&) {
    return -1;
  }
}

ProcessChannel::ProcessChannel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw EPlatformError(std::string("socketpair: ") + std::strerror(errno));
  // Both ends are close-on-exec; the parent keeps the first, the second is the child's.
  parent_ = fds[0];
  child_ = fds[1];
}

ProcessChannel::~ProcessChannel() {
  CloseChildEnd();
  CloseParentEnd();
}

void ProcessChannel::CloseChildEnd() {
  // Each end is set to -1 after closing, so repeated calls and the destructor never close it
  // twice.
  if (child_ >= 0) ::close(child_);
  child_ = -1;
}

void ProcessChannel::CloseParentEnd() {
  if (parent_ >= 0) ::close(parent_);
  parent_ = -1;
}

namespace {
// E.g. 250.7 ms left truncates to 250 and gives 251, so a poll does not end just before the
// deadline; a passed deadline gives 0, and longer waits are capped at 60000 ms.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

// After a send that wrote nothing (`n` its result): whether to send again.
// At once after an interruption; while the socket is full, after waiting
// until it takes bytes or the deadline has passed; never after any other
// failure, nor once the deadline has passed.
bool SendAgain(int fd, ssize_t n, std::chrono::steady_clock::time_point deadline) {
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, left);
    return true;
  }
  return false;
}
}  // namespace

// True only when all of text was sent, and at once for empty text; a send that writes zero bytes
// ends with false through SendAgain.
bool ChannelSend(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  if (fd < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (!SendAgain(fd, n, deadline)) return false;
  }
  return true;
}

// Passes one descriptor as SCM_RIGHTS with the first bytes sent, which is why empty text is
// refused: ancillary data on a stream socket needs at least one byte with it. After a partial
// sendmsg the rest goes through ChannelSend, so the descriptor is sent once; the receiver gets its
// own copy, and passed stays open here.
bool ChannelSendDescriptor(int fd, std::string_view text, int passed, std::chrono::steady_clock::time_point deadline) {
  if (fd < 0 || text.empty()) return false;
  for (;;) {
    iovec iov{const_cast<char*>(text.data()), text.size()};
    // The control buffer is aligned for cmsghdr and sized for exactly one int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return ChannelSend(fd, text.substr(static_cast<size_t>(n)), deadline);
    if (!SendAgain(fd, n, deadline)) return false;
  }
}

ChannelLineReader::~ChannelLineReader() {
  // Descriptors never taken are closed with the reader.
  for (int fd : received_) ::close(fd);
}

int ChannelLineReader::TakeDescriptor() {
  // Received descriptors are handed out oldest first; -1 means none is queued.
  if (received_.empty()) return -1;
  const int fd = received_.front();
  received_.erase(received_.begin());
  return fd;
}

// Returns one line without its '\n' (a '\r' remains), reading until a newline, end, error or the
// deadline. Closed also covers a negative fd_ and more than 4096 bytes without a newline; a last
// line without newline stays in the buffer.
ChannelLineReader::Result ChannelLineReader::Read(std::chrono::steady_clock::time_point deadline, std::string& line) {
  constexpr size_t kMaxLine = 4096;
  constexpr size_t kMaxKept = 16;
  for (;;) {
    const auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return Result::Line;
    }
    if (fd_ < 0 || buffer_.size() > kMaxLine) return Result::Closed;
    char chunk[512];
    iovec iov{chunk, sizeof chunk};
    // Room for up to four descriptors in one message.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC makes every received descriptor close-on-exec as it arrives.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length past the header, divided by the size of an int, gives the number of
        // descriptors in this message.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          // A peer cannot make this process hoard descriptors.
          if (received_.size() < kMaxKept)
            received_.push_back(fd);
          else
            ::close(fd);
        }
      }
    }
    // A message that brought only descriptors was handled above; new bytes are appended and
    // searched for a newline on the next turn.
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Result::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Result::Closed;
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return Result::TimedOut;
    pollfd p{fd_, POLLIN, 0};
    // Waits for more input for the time left; an interruption just starts the next turn.
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return Result::Closed;
  }
}

// ---- processes of a forking parent ---------------------------------------

ProcessReference::~ProcessReference() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

// A pidfd becomes readable when its process ends; the zero timeout makes this a check, never a
// wait.
bool ProcessReference::Ended() const {
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  return !ProcessAlive(pid_);
}

// True when the process had already ended or the signal was delivered, ESRCH included.
bool ProcessReference::Kill() {
  if (Ended()) return true;
  bool ok;
  if (pidfd_ >= 0)
    ok = ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
  else
    ok = pid_ > 0 && (::kill(pid_, SIGKILL) == 0 || errno == ESRCH);
  // What it started, in its group; the group's id is still its id as long
  // as it has not been reaped.
  if (pid_ > 0 && !Ended()) ::kill(-pid_, SIGKILL);
  return ok;
}

int OwnProcessDescriptor() {
  // A pidfd of this very process, close-on-exec; -1 when the kernel cannot make one.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Returns 0 in the child and the child's pid in the parent; a failed fork throws.
int ForkChild() {
  const pid_t pid = ::fork();
  if (pid < 0) throw EPlatformError(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    return 0;
  }
  // Both sides set the group, so that it is the child's own before either
  // goes on.
  ::setpgid(pid, pid);
  return static_cast<int>(pid);
}

// Blocks SIGCHLD in the calling thread and reads it from a non-blocking signalfd, so ended
// children show up as a readable descriptor instead of through a handler.
ChildExitWatch::ChildExitWatch() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  fd_ = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) throw EPlatformError(std::string("signalfd: ") + std::strerror(errno));
}

ChildExitWatch::~ChildExitWatch() { CloseInChild(); }

void ChildExitWatch::CloseInChild() {
  // Also for a forked child, to close its inherited copy; fd_ becomes -1, so the destructor does
  // not close it twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::pair<int, int>> ChildExitWatch::Reap() {
  signalfd_siginfo info{};
  // All pending notes are drained first, since several exits can merge into one; waitpid below
  // then finds every ended child.
  while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  std::vector<std::pair<int, int>> ended;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Each pair holds a pid and its code: the exit status, 128 plus the signal number for a death
    // by signal, else -1.
    ended.emplace_back(static_cast<int>(r), WIFEXITED(status)     ? WEXITSTATUS(status)
                                            : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                                  : -1);
  }
  return ended;
}

// Returns the index of the first descriptor with any event, errors and hangups included, or -1 on
// timeout or failure. poll ignores negative descriptors, and an interruption restarts the wait
// with the time left computed anew.
int WaitReadable(const std::vector<int>& fds, std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  for (;;) {
    const int n = ::poll(p.data(), p.size(), MillisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].revents) return static_cast<int>(i);
    return -1;
  }
}

}  // namespace tarvo
