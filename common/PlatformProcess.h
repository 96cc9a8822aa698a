// Processes as the Watchdog, the self-update and the service installation
// see them: starting a program detached or with administrator rights,
// reaping it, counting running programs by name, and the texts of a failed
// start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// Ids of the running processes whose executable's base name equals `name`
// without regard to ASCII case, whoever runs them and wherever they lie.
// Zombies do not count. Raises EPlatformError (common/PlatformError.h) when /proc cannot be read.
std::vector<int> FindProcessesByName(std::string_view name);

// A running process and how long it has run (a year when the system does
// not tell).
struct RunningProcess {
  int Pid = 0;
  std::chrono::milliseconds Age{0};
};

// The running processes whose executable is the file at `path`: the target
// of /proc/PID/exe equals `path` with its symbolic links resolved (a
// program file replaced on disk since the start still counts). Zombies do
// not count, nor do processes whose executable cannot be read (another
// user's, without the rights). Raises EPlatformError (common/PlatformError.h) when /proc cannot
// be read.
std::vector<RunningProcess> FindProcessesByExecutable(const std::string& path);

// Ends the process `pid` whose executable is `executable` (as
// FindProcessesByExecutable compares it; a process that no longer is that
// program counts as gone): SIGTERM, with SIGCONT so that a stopped process
// can act on it, then SIGKILL when it still runs after `grace`, then at
// most `grace` more for it to go. A child of this process is reaped. True
// when it is gone; false with `error` set (in English) when it could not be
// signalled or did not end. Blocks the calling thread up to twice `grace`.
bool EndProcess(int pid, const std::string& executable, std::chrono::milliseconds grace, std::string& error);

// The result of a start, in the codes of a shell start: above 32 success,
// otherwise the error code (2 file not found, 3 path not found, 5 access
// denied, 8 out of memory, 26 sharing violation, 31 no program for it).
struct StartResult {
  unsigned Code = 0;
  int Pid = 0;  // the new process, when started
};

// Starts `path` with `args`, detached: a session of its own, standard
// input and output on /dev/null, no other descriptor of this process
// inherited, the working folder of this process. Never waits for it; call
// ReapExitedChildren() now and then so an ended one leaves no zombie.
// Never throws.
StartResult StartDetached(const std::string& path, const std::vector<std::string>& args);

// Collects every child of this process that has ended, without waiting.
// Only for programs whose children are all detached ones: it also takes
// the exit of children that others wait for.
void ReapExitedChildren();

// Collects the child `pid` if it has ended, without waiting; true when it
// is gone (reaped now, or not a child of this process any more).
bool ReapChild(int pid);

// The folder of the system's own tools (the Windows system directory
// there): /usr/bin.
std::string SystemDirectory();

// Whether the process `pid` is alive (not ended, not a zombie).
bool ProcessAlive(int pid);

// "OK" for a code above 32, else the English text of the error.
std::string ShellExecuteResultText(unsigned code);

// Whether this process has administrator rights (effective user root).
bool RunsAsAdministrator();

// The full path of `program` found in the folders of $PATH (an executable
// regular file); empty when there is none.
std::string FindOnPath(const std::string& program);

// Runs `program` (looked up on PATH unless it holds a '/') with `args`
// (without the program name) and waits at most `timeout` for its end; a
// process still running then is killed. Its exit code, or -1 when it could
// not be started or had to be killed.
int RunAndWait(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// A start with administrator rights, as the shell's "runas" verb gives it.
struct ElevatedStartOptions {
  // Through pkexec (found on $PATH), which asks the person at the screen;
  // false starts the program as it is (for a process that has the rights).
  bool ThroughPkexec = true;
  // How long the person may take to answer the prompt and the program
  // may then run before the call returns.
  std::chrono::milliseconds Bound{std::chrono::minutes(5)};
  // Called every few milliseconds while waiting (keeps a window painted).
  std::function<void()> WhileWaiting;
};
struct ElevatedStartResult {
  unsigned Code = 0;   // in the codes of StartResult
  std::string Detail;  // why, in English, when Code is 32 or below
  // The program's exit code (128 + signal for a signal) when it was started
  // and ended within the bound; -1 when that is not known.
  int ExitCode = -1;
  // What the program (and pkexec) wrote to standard output and error, the
  // first 64 KiB.
  std::string Output;
};

// Starts the program `path` (absolute) with `args` with administrator
// rights and waits, at most `Bound`, for the answer to the elevation:
//  - 33 when the program was started with the rights; the call returns
//    when it ended (ExitCode tells how), or at the bound when it still
//    runs as another user (ExitCode -1);
//  - 2 when `path` or pkexec is missing, 5 when `path` is no regular file,
//    when pkexec was refused (exit codes 126 and 127: dismissed, wrong
//    password, no authentication agent) or nobody answered within the
//    bound (pkexec is then killed).
// Standard input on the null device, standard output and error collected
// in Output, no other descriptor of this process inherited. GUI thread or
// any other; never throws.
ElevatedStartResult StartElevated(const std::string& path, const std::vector<std::string>& args,
                                  const ElevatedStartOptions& options);

// A line channel between a program and a child it starts: a connected pair
// of local stream sockets, both close-on-exec. The parent keeps one end;
// the other becomes the child's standard input (ChildProcess with
// `standardInput`), on which the child reads and writes lines too. When
// one side ends, the other reads the end of the stream.
class ProcessChannel {
 public:
  ProcessChannel();  // raises EPlatformError (common/PlatformError.h) with the system's reason
  ~ProcessChannel();
  ProcessChannel(const ProcessChannel&) = delete;
  ProcessChannel& operator=(const ProcessChannel&) = delete;

  int ParentEnd() const { return parent_; }
  int ChildEnd() const { return child_; }
  // Once the child is started with its end: the parent's copy goes, so
  // that the child's end of life is the end of the stream.
  void CloseChildEnd();
  // The parent's end goes: the child reads the end of the stream.
  void CloseParentEnd();

 private:
  int parent_ = -1;
  int child_ = -1;
};

// Sends `text` whole on the socket `fd`, waiting at most until `deadline`
// while the peer's buffer is full; never raises SIGPIPE. False when the
// peer is gone or the deadline passed.
bool ChannelSend(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline);

// Sends `text` whole like ChannelSend, with a copy of the descriptor
// `passed` travelling with its first byte (the receiver's
// ChannelLineReader keeps it for TakeDescriptor).
bool ChannelSendDescriptor(int fd, std::string_view text, int passed, std::chrono::steady_clock::time_point deadline);

// Reads lines (ended by LF, at most 4096 bytes each) from the socket `fd`.
// Descriptors sent along (ChannelSendDescriptor) are kept, close-on-exec,
// in the order they came, until taken; those never taken are closed with
// the reader.
class ChannelLineReader {
 public:
  explicit ChannelLineReader(int fd) : fd_(fd) {}
  ~ChannelLineReader();
  ChannelLineReader(const ChannelLineReader&) = delete;
  ChannelLineReader& operator=(const ChannelLineReader&) = delete;
  enum class Result { Line, Closed, TimedOut };
  // The next line without its LF, waiting at most until `deadline`.
  // Closed: the peer ended (or an over-long line or a read error made the
  // stream useless).
  Result Read(std::chrono::steady_clock::time_point deadline, std::string& line);
  // The oldest descriptor received and not yet taken (the caller owns it),
  // -1 when there is none.
  int TakeDescriptor();

 private:
  int fd_;
  std::string buffer_;
  std::vector<int> received_;
};

// A process that need not be this process's child (one forked by a child
// of ours), known by its id and, where the kernel has them, a pidfd that
// refers to exactly that process even after its id is reused.
class ProcessReference {
 public:
  // Takes ownership of `pidfd` (-1: none; then the id alone is used).
  ProcessReference(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ProcessReference();
  ProcessReference(const ProcessReference&) = delete;
  ProcessReference& operator=(const ProcessReference&) = delete;

  int Pid() const { return pid_; }
  // Whether it has ended (it may still wait to be reaped by its parent).
  bool Ended() const;
  // SIGKILL to it and, while it has not ended, to its process group (it
  // leads one of its own, see ForkChild); false when it could not be
  // signalled although it runs.
  bool Kill();

 private:
  int pid_;
  int pidfd_;
};

// A pidfd of this very process (to hand to whoever must be able to wait
// for it or kill it), -1 when the kernel gives none. Close-on-exec.
int OwnProcessDescriptor();

// Forks this process. It must have a single thread. In the child (result
// 0) the process leads a process group of its own, so that a kill also
// ends what it starts, and the signal mask of ChildExitWatch is undone;
// the parent gets the child's id. Raises std::runtime_error with the
// system's reason.
int ForkChild();

// The children of a single-threaded process that forks (ForkChild): their
// end is announced on a descriptor (SIGCHLD through a signalfd, the signal
// itself blocked), so that they are reaped as soon as they end.
class ChildExitWatch {
 public:
  ChildExitWatch();  // raises std::runtime_error with the system's reason
  ~ChildExitWatch();
  ChildExitWatch(const ChildExitWatch&) = delete;
  ChildExitWatch& operator=(const ChildExitWatch&) = delete;

  // Readable when a child may have ended.
  int Descriptor() const { return fd_; }
  // Reaps every ended child: its id and exit status (128 + signal number
  // when a signal ended it).
  std::vector<std::pair<int, int>> Reap();
  // In a forked child: the descriptor goes (the mask is undone by
  // ForkChild).
  void CloseInChild();

 private:
  int fd_ = -1;
};

// Waits at most until `deadline`, and at most a minute, for one of `fds` to
// become readable (or to end); its index, -1 when none did.
int WaitReadable(const std::vector<int>& fds, std::chrono::steady_clock::time_point deadline);

}  // namespace tarvo
