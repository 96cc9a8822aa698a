// Processes as the Watchdog and the self-update see them: starting a
// program detached, reaping it, counting running programs by name, and the
// texts of a failed start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Ids of the running processes whose executable's base name equals `name`
// without regard to ASCII case, whoever runs them and wherever they lie.
// Zombies do not count. Raises std::runtime_error when /proc cannot be read.
std::vector<int> FindProcessesByName(std::string_view name);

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

}  // namespace tarvo
