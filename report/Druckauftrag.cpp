#include "report/Druckauftrag.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Codepage.h"
#include "common/DXLogger.h"
#include "common/FormatSettings.h"
#include "common/JobFile.h"
#include "common/TextUtil.h"
#include "report/engine/Script.h"

namespace tarvo::report {

namespace {

// The reason file of the job being rendered. A script stuck in a library
// call past its time limit ends the worker from the script's watchdog
// thread (EndStuckJob); the reason then goes where the server reads it, as
// for every job that ends without a file. Set before the render starts.
std::string g_stuckReasonPath;

void EndStuckJob(const std::string& message) {
  TLevelLogger().LogError("Printing Error: " + message);
  if (!g_stuckReasonPath.empty()) WriteJobReason(g_stuckReasonPath, message);
  try {
    TDXLogger::Finalize();
  } catch (...) {
  }
  std::fflush(nullptr);
  _exit(0);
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
  std::string poolError;      // of the last --POOL= seen
  std::string vorstartError;  // of the last --VORSTART= seen
  for (const auto& raw : args) {
    const std::string arg = AsciiUpper(raw);
    if (arg == "--WEB") {
      a.web = true;
    } else if (arg.rfind("--POOL=", 0) == 0) {
      int32_t value = 0;
      if (!TryParseInt(std::string_view(arg).substr(7), value)) {
        poolError = "'" + raw.substr(7) + "' ist kein gültiger Integerwert";
        continue;
      }
      poolError.clear();
      a.pool = value;
    } else if (arg.rfind("--VORSTART=", 0) == 0) {
      int32_t value = 0;
      if (!TryParseInt(std::string_view(arg).substr(11), value) || value <= 0) {
        vorstartError = "'" + raw.substr(11) + "' ist keine gültige Wartezeit";
        continue;
      }
      vorstartError.clear();
      a.vorstart = value;
    }
  }
  // The slot number matters only to a web job; without --WEB it is ignored.
  if (a.web && !poolError.empty()) throw std::invalid_argument(poolError);
  // A worker started ahead of its job must not run the job file it finds.
  if (a.web && !vorstartError.empty()) throw std::invalid_argument(vorstartError);
  return a;
}

std::string DecodeTextFile(const std::string& bytes) { return DecodeBomText(bytes); }

PrintJob ToPrintJob(const JobFileEntries& entries) {
  PrintJob job{entries.area, entries.kind, entries.name, entries.format, {}};
  for (const auto& [name, value] : entries.params) {
    if (auto dt = ParseIsoDateTime(value))
      job.params.push_back({name, Value(*dt)});
    else
      job.params.push_back({name, Value(value)});
  }
  return job;
}

PrintJob ParseJobFile(const std::string& text) { return ToPrintJob(ParseJobFileText(text)); }

namespace {

// Why an export that raised nothing left no output file.
std::string NoOutputReason(ExportOutcome outcome, const PrintJob& job, const std::string& output) {
  switch (outcome) {
    case ExportOutcome::CancelledByScript: {
      std::string params;
      for (const auto& p : job.params) {
        if (!params.empty()) params += ", ";
        params += p.name + "=" + p.value.ToText(SystemFormatSettings());
        if (params.size() > 400) {
          params += ", ...";
          break;
        }
      }
      return "Keine Ausgabe: das Skript der Vorlage hat den Druck abgebrochen (z. B. kein Datensatz zu den "
             "Parametern " +
             params + ")";
    }
    case ExportOutcome::UnknownFormat:
      if (job.format.empty()) return "Kein Ausgabeformat angegeben";
      return "Unbekanntes Ausgabeformat \"" + job.format + "\" (pdf, rtf, csv, jpg, html, htm, zugferd, cii)";
    case ExportOutcome::Written:
      break;
  }
  return "Die Ausgabedatei wurde nicht geschrieben: " + output;
}

}  // namespace

void RunWebPrintJob(db::TIBRDATABASE& database, const std::string& folder, int pool, const TLevelLogger& log) {
  const std::string jobFile = folder + JobFileName(pool);
  const std::string output = folder + JobResultName(pool);
  log.LogTrace("Loading Print Parameters: " + jobFile);
  PrintJob job;
  // Why no output file came, for the log and for the server's answer.
  std::string reason;
  try {
    job = ToPrintJob(ReadJobFile(jobFile));
    log.LogTrace("Print and Write PDF-File: " + output);
    RemoveStaleTemporaries(output);
    g_stuckReasonPath = folder + JobReasonName(pool);
    ScriptEngine::SetStuckAction(&EndStuckJob);
    const ExportOutcome outcome =
        ExportReportToFile(database, job.area, job.kind, job.name, job.params, job.format, output);
    if (!std::filesystem::exists(output)) reason = NoOutputReason(outcome, job, output);
  } catch (const std::exception& e) {
    reason = e.what();
    if (reason.empty()) reason = "unbekannter Fehler";
  } catch (...) {
    reason = "unbekannter Fehler";
  }
  if (reason.empty()) return;
  log.LogError("Printing Error: " + reason);
  log.LogError("Formular: bereich=" + job.area + ", art=" + job.kind + ", name=" + job.name);
  if (!WriteJobReason(folder + JobReasonName(pool), reason))
    log.LogError("Writing the reason failed: " + folder + JobReasonName(pool));
}

}  // namespace tarvo::report
