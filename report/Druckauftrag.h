// The worker's job: the argument scan, the job file tarvoreportN.ini and
// the web print job that turns it into tarvoreportN.pdf.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/JobFile.h"
#include "report/DruckEngineFastReport.h"

namespace tarvo::report {

struct Arguments {
  bool web = false;
  int pool = 0;
  int vorstart = 0;  // seconds to wait for the job (report/Vorstart.h); 0: none
};

// Scans the arguments (without the program name) in upper case: "--WEB"
// sets web mode, "--POOL=N" the slot (the last one counts), "--VORSTART=S"
// makes a web worker get ready and wait up to S seconds for its job.
// Raises std::invalid_argument when N is no integer or S no positive one
// (in web mode).
Arguments ScanArguments(const std::vector<std::string>& args);

struct PrintJob {
  std::string area, kind, name, format;
  ExternalParams params;
};

// The text of a file as UTF-8: a byte-order mark selects UTF-8 or UTF-16,
// otherwise the bytes are Windows-1252.
std::string DecodeTextFile(const std::string& bytes);

// The job of a job file's entries (common/JobFile.h): PARAM_ entries become
// parameters in line order, date-times when the value is ISO.
PrintJob ToPrintJob(const JobFileEntries& entries);
// ToPrintJob of the parsed (already decoded) lines.
PrintJob ParseJobFile(const std::string& text);

// The web print job of slot `pool`: reads <folder>tarvoreportN.ini, exports
// to <folder>tarvoreportN.pdf and logs; never raises. Whenever the job ends
// without the output file (an error, the template's script cancelling, an
// unknown format) it writes the two error lines ("Printing Error: " +
// reason, "Formular: ...") and the reason to <folder>tarvoreportN.err,
// where the server reads it for its answer.
void RunWebPrintJob(db::TIBRDATABASE& database, const std::string& folder, int pool, const TLevelLogger& log);

}  // namespace tarvo::report
