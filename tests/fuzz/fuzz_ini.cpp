// libFuzzer target: tarvoserver.ini as any bytes (encodings, line ends,
// numbers out of range, binary) loads without crashing and leaves values
// that save and load again to the same values.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Konfiguration.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("fuzz_ini_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvo::TKonfiguration& k = tarvo::Konfiguration();
  k.BasisPfad = Folder();
  {
    std::ofstream f(k.FileName(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  k.LoadFromFile();
  const std::string key = k.Sicherheitsschluessel.get();
  const std::string database = k.Datenbankpfad.get();
  const int pool = k.FReportPool.get();
  k.SaveToFile();
  k.LoadFromFile();
  if (k.Sicherheitsschluessel.get() != key || k.Datenbankpfad.get() != database || k.FReportPool.get() != pool)
    std::abort();
  return 0;
}
