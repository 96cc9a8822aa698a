#include "report/Druckauftrag.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Codepage.h"
#include "common/JobFile.h"
#include "common/TextUtil.h"

namespace tarvo::report {

namespace {

bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A worker killed while writing leaves its temporary file; the next job of
// the slot removes it.
void RemoveStaleTemporaries(const std::string& output) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path out(output);
  const std::string prefix = out.filename().string() + ".tmp";
  for (const auto& e : fs::directory_iterator(out.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) fs::remove(e.path(), ec);
  }
}

}  // namespace

Arguments ScanArguments(const std::vector<std::string>& args) {
  Arguments a;
  for (const auto& raw : args) {
    const std::string arg = AsciiUpper(raw);
    if (arg == "--WEB") {
      a.web = true;
    } else if (arg.rfind("--POOL=", 0) == 0) {
      const std::string n = arg.substr(7);
      int value = 0;
      const char* begin = n.data();
      if (!n.empty() && n[0] == '+') ++begin;
      auto r = std::from_chars(begin, n.data() + n.size(), value);
      if (n.empty() || r.ec != std::errc() || r.ptr != n.data() + n.size())
        throw std::invalid_argument("'" + raw.substr(7) + "' ist kein gültiger Integerwert");
      a.pool = value;
    }
  }
  return a;
}

std::optional<DateTime> ParseIsoDateTime(const std::string& t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  DateTime d;
  if (!Digits(t, 0, 4, d.year) || !Digits(t, 5, 2, d.month) || !Digits(t, 8, 2, d.day) ||
      !Digits(t, 11, 2, d.hour) || !Digits(t, 14, 2, d.minute) || !Digits(t, 17, 2, d.second))
    return std::nullopt;
  if (!d.HasValidDate() || !d.HasValidTime()) return std::nullopt;
  return d;
}

std::string DecodeTextFile(const std::string& bytes) { return DecodeBomText(bytes); }

PrintJob ToPrintJob(const JobFileEntries& entries) {
  PrintJob job{entries.area, entries.kind, entries.name, entries.format, {}};
  for (const auto& [name, value] : entries.params) {
    if (auto dt = ParseIsoDateTime(value)) job.params.push_back({name, Value(*dt)});
    else job.params.push_back({name, Value(value)});
  }
  return job;
}

PrintJob ParseJobFile(const std::string& text) { return ToPrintJob(ParseJobFileText(text)); }

void RunWebPrintJob(db::TIBRDATABASE& database, const std::string& folder, int pool,
                    const TLevelLogger& log) {
  const std::string jobFile = folder + JobFileName(pool);
  log.LogTrace("Loading Print Parameters: " + jobFile);
  PrintJob job;
  try {
    job = ToPrintJob(ReadJobFile(jobFile));
    const std::string output = folder + JobResultName(pool);
    log.LogTrace("Print and Write PDF-File: " + output);
    RemoveStaleTemporaries(output);
    ExportReportToFile(database, job.area, job.kind, job.name, job.params, job.format, output);
  } catch (const std::exception& e) {
    log.LogError(std::string("Printing Error: ") + e.what());
    log.LogError("Formular: bereich=" + job.area + ", art=" + job.kind + ", name=" + job.name);
  } catch (...) {
    log.LogError("Printing Error: unbekannter Fehler");
    log.LogError("Formular: bereich=" + job.area + ", art=" + job.kind + ", name=" + job.name);
  }
}

}  // namespace tarvo::report
