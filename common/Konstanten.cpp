/*
 * Builds the per-program data folder "<base>/Tarvo/<program>/" below the platform's application
 * data folder and creates it if needed. Any failure yields an empty string, whether the base is
 * empty, the folder cannot be created or an exception is thrown.
 */
#include "common/Konstanten.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/Platform.h"

namespace tarvo {
namespace {

// The last path element of `name` without its extension; "." and ".."
// count as no name at all.
std::string ProgramName(const std::string& name) {
  // Everything after the last '/' is kept, or the whole text if there is none, so
  // "/a/b/report.exe" gives "report.exe".
  std::string part = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (part == "." || part == "..") return {};
  const auto dot = part.rfind('.');
  // A dot at position 0 is kept, so ".cfg" stays whole, and only the last extension is dropped, so
  // "v.tar.gz" gives "v.tar".
  if (dot != std::string::npos && dot > 0) part.erase(dot);
  return part;
}

}  // namespace

std::string UserDataFolder(const std::string& name) {
  try {
    std::string base = ApplicationDataFolder();
    if (base.empty()) return {};
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/Tarvo/" + ProgramName(name.empty() ? ExecutablePath() : name);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    folder.push_back('/');

    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return folder;
    // Errors go to ec instead of throwing; if a plain file blocks the path, creation fails and the
    // check that follows returns empty.
    fs::create_directories(folder, ec);
    if (fs::is_directory(folder, ec)) return folder;
    return {};
  } catch (...) {
    return {};
  }
}

}  // namespace tarvo
