// The samples of a Prometheus text answer, for tests and benchmarks that
// read the server's "/v2/metrics": "name{labels}" -> value. Comment lines
// (# HELP, # TYPE) are skipped; a line without a value throws.
#pragma once

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarvo::testing {

inline std::map<std::string, double> MetricSamples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos) throw std::runtime_error("metrics line without a value: " + line);
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

}  // namespace tarvo::testing
