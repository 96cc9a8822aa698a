// Processes as the Watchdog, the self-update and the service installation
// see them: starting a program detached or with administrator rights,
// reaping it, counting running programs by name, and the texts of a failed
// start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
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

// Reads lines (ended by LF, at most 4096 bytes each) from the socket `fd`.
class ChannelLineReader {
 public:
  explicit ChannelLineReader(int fd) : fd_(fd) {}
  enum class Result { Line, Closed, TimedOut };
  // The next line without its LF, waiting at most until `deadline`.
  // Closed: the peer ended (or an over-long line or a read error made the
  // stream useless).
  Result Read(std::chrono::steady_clock::time_point deadline, std::string& line);

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace tarvo
