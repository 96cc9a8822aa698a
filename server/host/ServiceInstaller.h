// Registration of the Watchdog service from the main window: the service
// name made from a Mandant, the check of that name, and the start of
// "tarvodienst NAME -INSTALL" or "tarvodienst NAME -UNINSTALL" from the
// program folder with administrator rights (through pkexec unless this
// process has them), and its exit code and output. The Watchdog writes,
// enables and starts, or stops, disables and removes, the systemd unit
// NAME.service itself.
//
// Threads: GUI thread (a start waits for the answer to the elevation
// request and calls Options::Start.WhileWaiting meanwhile).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/PlatformProcess.h"

namespace tarvo::server {

// The service name of a Mandant is this prefix + the Mandant in upper case.
inline constexpr const char* kServiceNamePrefix = "TARVOserver";
// The longest name the Watchdog accepts as a unit name.
inline constexpr std::size_t kMaxServiceNameLength = 200;

// "TARVOserver" + `mandant` with its ASCII letters in upper case ("m1"
// gives "TARVOserverM1"). Other characters stay as they are.
std::string ServiceNameForMandant(const std::string& mandant);

// Whether `name` can name the service: 1 to 200 characters, ASCII letters,
// digits, '_', '-' and '.', not starting with '.'. The name becomes a file
// name, a unit name and an argument of a program run as root; blanks,
// slashes, quotes, '@' (a template instance in systemd) and everything
// else are refused.
bool IsValidServiceName(const std::string& name);

// A service name that IsValidServiceName refuses; nothing was started.
// what() is the text for the log ("Ungültiger Dienstname ...").
class EServiceName : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TServiceInstaller {
 public:
  struct Options {
    // Folder of tarvodienst; empty: the folder of the running executable.
    std::string ProgramFolder;
    ElevatedStartOptions Start;
  };
  // The outcome: Text is "OK" when the tool was started with administrator
  // rights and ended with exit code 0; else the shell-start text of a
  // failed start (ShellExecuteResultText), or "The service tool ended with
  // exit code N" / "The service tool did not end within N s". Detail says
  // in English which file or answer it was about; Output holds the lines
  // the tool (and pkexec) wrote.
  struct Result {
    std::string Text;
    std::string Detail;
    std::vector<std::string> Output;
  };

  // The program folder, and pkexec exactly when this process is not root.
  TServiceInstaller();
  explicit TServiceInstaller(Options options);

  Options& GetOptions() { return options_; }
  // The tool: ProgramFolder + "tarvodienst".
  std::string ToolPath() const;
  // Its arguments: the service name, then "-INSTALL" or "-UNINSTALL".
  static std::vector<std::string> Arguments(const std::string& name, bool install);

  // Run the tool and wait for its end (within Options::Start.Bound).
  // Raise EServiceName, before anything is started, for a name
  // IsValidServiceName refuses (also an empty one: without a name the tool
  // would take its default service name).
  Result Install(const std::string& name);
  Result Uninstall(const std::string& name);

 private:
  Result Run(const std::string& name, bool install);
  Options options_;
};

}  // namespace tarvo::server
