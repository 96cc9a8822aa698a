/*
 * Turns a Mandant into a service name, checks service names, and runs the service tool with
 * administrator rights to install or uninstall a service. Install and Uninstall both go through
 * Run. Run refuses a bad name before anything is started, then builds the tool path and arguments
 * and starts the tool through StartElevated with the configured start options. It splits the
 * tool's output into lines and turns a non-zero exit code of an otherwise successful start into
 * the result text.
 */
#include "server/host/ServiceInstaller.h"

#include <chrono>
#include <utility>

#include "common/Platform.h"

namespace tarvo::server {

namespace {

bool IsAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string ServiceNameForMandant(const std::string& mandant) {
  std::string name = kServiceNamePrefix;
  // Only 'a' to 'z' are shifted to upper case, so "m1-x" gives "TARVOserverM1-X", and bytes
  // outside ASCII pass unchanged.
  for (char c : mandant) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

bool IsValidServiceName(const std::string& name) {
  // Length and the leading '.' are refused first; a '.' further on is allowed by the loop.
  if (name.empty() || name.size() > kMaxServiceNameLength || name[0] == '.') return false;
  for (char c : name)
    if (!IsAsciiLetterOrDigit(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

TServiceInstaller::TServiceInstaller() {
  options_.ProgramFolder = ExecutableFolder();
  // The default start asks through pkexec only when this process lacks administrator rights.
  options_.Start.ThroughPkexec = !RunsAsAdministrator();
}

TServiceInstaller::TServiceInstaller(Options options) : options_(std::move(options)) {
  // Options passed in keep their Start settings as given; only an empty folder is filled in.
  if (options_.ProgramFolder.empty()) options_.ProgramFolder = ExecutableFolder();
}

std::string TServiceInstaller::ToolPath() const {
  std::string folder = options_.ProgramFolder;
  // A slash is added only when missing, so "/opt/t" and "/opt/t/" both give "/opt/t/tarvodienst";
  // an empty folder gives the bare "tarvodienst".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "tarvodienst";
}

std::vector<std::string> TServiceInstaller::Arguments(const std::string& name, bool install) {
  return {name, install ? "-INSTALL" : "-UNINSTALL"};
}

TServiceInstaller::Result TServiceInstaller::Install(const std::string& name) { return Run(name, true); }

TServiceInstaller::Result TServiceInstaller::Uninstall(const std::string& name) { return Run(name, false); }

TServiceInstaller::Result TServiceInstaller::Run(const std::string& name, bool install) {
  if (name.empty()) throw EServiceName("Kein Dienstname angegeben");
  if (!IsValidServiceName(name))
    throw EServiceName("Ung\xC3\xBCltiger Dienstname \"" + name +
                       "\" (erlaubt: 1 bis 200 Zeichen A-Z, a-z, 0-9, _ - .)");
  const ElevatedStartResult started = StartElevated(ToolPath(), Arguments(name, install), options_.Start);
  // Text starts as the start code's text; only a start reported "OK" is changed below.
  Result result{ShellExecuteResultText(started.Code), started.Detail, {}};
  std::string line;
  // "a\r\n\nb" gives {"a", "b"}: carriage returns are dropped, empty lines are skipped, and a last
  // line without a newline is kept.
  for (char c : started.Output) {
    if (c == '\n') {
      if (!line.empty()) result.Output.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  if (!line.empty()) result.Output.push_back(line);
  // A negative exit code is reported as a time-out using Start.Bound in whole seconds, e.g. a
  // bound of 30 s gives "did not end within 30 s".
  if (result.Text == "OK" && started.ExitCode != 0) {
    result.Text =
        started.ExitCode < 0
            ? "The service tool did not end within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.Start.Bound).count()) + " s"
            : "The service tool ended with exit code " + std::to_string(started.ExitCode);
  }
  return result;
}

}  // namespace tarvo::server
