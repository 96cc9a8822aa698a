// What the programs take from the operating system, behind one door. The
// programs' home is Windows; this build runs on Linux. Everything here has
// a POSIX implementation in PlatformPosix.cpp (the file replacement in
// PlatformFilesPosix.cpp); a Windows implementation goes beside them and
// nothing else changes. Network facilities are in PlatformNet.h. Code
// outside this unit does not include POSIX or Windows headers.
//
// Unless stated otherwise the functions are safe to call from any thread
// and raise nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// ---- identity -----------------------------------------------------------

// A fresh random GUID as 38 characters, braced and upper case
// ("{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}"); "?" when none can be made.
std::string NewTraceId();

// Full path of the running executable; its folder with a trailing '/'.
std::string ExecutablePath();
std::string ExecutableFolder();

// The id of the running process.
int CurrentProcessId();

// Lets the calling thread yield the processor to the process's other
// threads (a background download must not slow the window). Best effort.
void LowerCurrentThreadPriority();

// ---- sessions -----------------------------------------------------------

// True when no graphical session is present (neither DISPLAY nor
// WAYLAND_DISPLAY): the programs run offscreen and ask nobody anything.
bool IsSession0();

// The id of the session the process runs in: "0" in session-0 mode,
// otherwise the process's session id; empty when it cannot be told (a
// session leader outside the process's PID namespace, as in containers,
// answers 0, which must not be taken for session 0).
std::string SessionId();

// The user's application-data folder (the "AppData" of Windows): here
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share (home
// from $HOME, else the account's entry). Empty when neither is known.
std::string ApplicationDataFolder();

// ---- files --------------------------------------------------------------

bool FileExists(const std::string& path);

// Renames `from` to `to` when `to` does not exist yet (one step; an
// existing target makes it fail). On failure returns false and sets
// `error` to the system's reason.
bool MoveFileNoReplace(const std::string& from, const std::string& to, std::string& error);

// Appends `bytes` to the file at `path` in one write, creating it (mode
// rw-r--r--) when missing. Opening does not block on a FIFO nobody reads.
// False when the file cannot be opened or not every byte was written.
bool AppendToFile(const std::string& path, std::string_view bytes);

// A name for a temporary file beside `path`, unique to this process:
// `path` + ".tmp" + process id.
std::string TemporaryNameBeside(const std::string& path);

// Reads the regular file at `path` into `bytes`, at most `cap` bytes (the
// rest is left unread). Opening does not block on a FIFO; anything but a
// regular file is refused. False when the file cannot be opened or read.
bool ReadRegularFile(const std::string& path, size_t cap, std::string& bytes);

// The owner of the file or folder at `path` (through its symbolic links):
// its user id, and the account's name (the id in decimal when the system
// knows no name for it). False when the file cannot be examined.
bool FileOwner(const std::string& path, int& uid, std::string& name);

// Replaces the file at `path` (through its symbolic links) by `bytes`: a
// temporary file beside the target with the old file's mode, owner and
// group is written, flushed to the disk and renamed over it. Another
// program reading meanwhile sees the whole old or the whole new file. On
// any failure the old file stays as it was, the temporary file is removed,
// and `error` (when given) gets the system's reason with the path.
bool ReplaceFileWhole(const std::string& path, std::string_view bytes, std::string* error);

// ---- system -------------------------------------------------------------

// The kernel's name, release and machine ("Linux", "6.1.0-18-amd64",
// "x86_64"); false when the system does not tell.
struct KernelIdentity {
  std::string Name;
  std::string Release;
  std::string Machine;
};
bool ReadKernelIdentity(KernelIdentity& out);

// ---- service manager ----------------------------------------------------

// Tells the service manager that supervises the process (systemd, through
// the socket it names in NOTIFY_SOCKET) one state change, such as
// "READY=1", "WATCHDOG=1" or "STOPPING=1". False when no manager listens or
// the message could not be delivered.
bool NotifyServiceManager(const std::string& state);

// The time within which the service manager expects the next "WATCHDOG=1"
// from this process; zero when it expects none.
std::chrono::microseconds ServiceWatchdogInterval();

// What the operating system tells about this process, for monitoring.
// A figure the system does not tell stays -1.
struct ProcessFigures {
  double StartTimeSeconds = -1;  // since the Unix epoch
  double CpuSeconds = -1;        // user and system time
  int64_t ResidentBytes = -1;
  int64_t VirtualBytes = -1;
  int64_t OpenFiles = -1;  // open file descriptors
  int64_t MaxFiles = -1;   // their limit
  int64_t Threads = -1;
};
ProcessFigures ReadProcessFigures();

// ---- signals ------------------------------------------------------------

// Lets a write to a connection the peer has closed fail with an error
// instead of ending the process. Call once at start-up.
void IgnoreBrokenPipe();

// The requests of the service manager and the terminal (SIGTERM, SIGINT,
// SIGHUP here) as readable bytes: Install() routes them to a pipe whose
// read end the caller watches (for example with a socket notifier);
// TakeStopRequest() then names the request that arrived. SIGTERM and
// SIGINT ask the program to end; SIGHUP is named too and left to the
// caller (the Bridge server reads its certificate again, as daemons do on
// SIGHUP). Process-wide; install once, from the main thread.
class StopRequests {
 public:
  // The descriptor to watch for reading; -1 when the requests cannot be
  // routed (the program then ends only by its own means).
  static int Install();
  // The name of one arrived request ("SIGTERM", "SIGINT", "SIGHUP"), or
  // empty when none is pending.
  static std::string TakeStopRequest();
};

// The service manager's requests to a service running in the foreground:
// SIGTERM or SIGINT stop it, SIGUSR1 pauses and SIGUSR2 continues it. The
// constructor blocks these signals for the process and takes them as they
// arrive; create one from the main thread before other threads start.
// Throws EPlatformError (common/PlatformError.h) when the signals cannot be routed.
class ServiceRequests {
 public:
  enum class Request { None, Stop, Pause, Continue };
  ServiceRequests();
  ~ServiceRequests();
  ServiceRequests(const ServiceRequests&) = delete;
  ServiceRequests& operator=(const ServiceRequests&) = delete;
  // Waits at most `timeout` for one request; None when none arrived.
  Request Wait(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// Writes `text` to the standard error stream in one call, so that lines of
// two processes sharing the stream never mix.
void WriteStandardError(const std::string& text);

// ---- processes ----------------------------------------------------------

// One started child process, waited on through the process itself (a
// pidfd where the kernel has one), so that its end is noticed at once,
// with a deadline after which it is killed.
//
// Threads: one owner thread. The destructor kills and reaps a process that
// is still running, so no child is left behind on any path.
class ChildProcess {
 public:
  // Starts `program` with `args` (argv[0] is the program's file name), its
  // standard streams on the null device, no inherited descriptors, default
  // signal handling, in a process group of its own. Throws
  // EPlatformError (common/PlatformError.h) with the system's reason when it cannot be started
  // (missing, not executable).
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  // The same, with standard input on `standardInput` (a descriptor of this
  // process, duplicated for the child; -1: the null device).
  ChildProcess(const std::string& program, const std::vector<std::string>& args, int standardInput);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const { return pid_; }
  // A handle to wait on: the pidfd, or 0 when the kernel gives none (the
  // wait then polls the process every few milliseconds).
  int Handle() const { return pidfd_ >= 0 ? pidfd_ : 0; }

  // Waits until the process ends or `deadline` passes. At the deadline
  // `onTimeout` runs once and the process is killed and reaped. Returns
  // true when it ended on its own; ExitCode() then holds its exit status
  // (128 + signal number when a signal ended it).
  bool Wait(std::chrono::steady_clock::time_point deadline, const std::function<void()>& onTimeout);
  int ExitCode() const { return exitCode_; }
  bool Running() const { return !reaped_; }

  // Kills (the whole process group) and reaps; false when the kill failed.
  bool Kill();
  // Reaps it when it has ended, without waiting; true when it has.
  bool TryReap() { return Reap(false); }

 private:
  bool Reap(bool block);

  int pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int exitCode_ = 259;  // still active
};

}  // namespace tarvo
