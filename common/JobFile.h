// The report worker's job file tarvoreportN.ini: its name, its lines, the
// name of the result the worker writes beside it. The server writes it for
// every report job; the worker reads it back. Both sides go through this
// unit so that the keys and the line rules live in one place.
//
// The file is Windows-1252, one "KEY=value" entry per line, each line
// ended by CR LF. The first six lines are BEREICH, ART, NAME, FORMAT,
// PARAM__NR and PARAM_NR, then one PARAM_<name> line per further parameter.
// A text that would break a line apart (CR or LF anywhere, "=" in a
// parameter name) is refused by the writer instead of being written: the
// worker would read different entries than the server admitted.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/Error.h"

namespace tarvo {

// "tarvoreportN.ini" / "tarvoreportN.pdf" for slot N (no folder).
std::string JobFileName(int slot);
std::string JobResultName(int slot);

// "tarvoreportN.err" for slot N (no folder): why the worker of slot N
// wrote no result file. The worker writes it whenever its job ends without
// tarvoreportN.pdf; the server removes it (with the old result) before it
// starts the slot's next worker and puts its text into the job's error
// answer. UTF-8, one line.
std::string JobReasonName(int slot);
// Writes `reason` (line breaks become blanks) to `path`; false when it
// cannot be written. Never raises.
bool WriteJobReason(const std::string& path, const std::string& reason);
// The reason at `path` (at most 2,000 bytes of it, trimmed); empty when
// there is none. Never raises.
std::string ReadJobReason(const std::string& path);

// The entries of one job. Texts are UTF-8.
struct JobFileEntries {
  std::string area;    // BEREICH
  std::string kind;    // ART
  std::string name;    // NAME
  std::string format;  // FORMAT
  // Every PARAM_ entry in line order, name without the prefix: the writer
  // emits `nr` as the two entries "_NR" and "NR" before these.
  std::vector<std::pair<std::string, std::string>> params;
};

// Raised by the writer for a text that cannot stand in one line.
// what() names the entry, in German, fit for the platform's user.
class JobFileValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The job file cannot be written or read; what() names the file.
class EJobFileError : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

// The file's lines (UTF-8, CR LF each) for `entries` and the record number
// `nr` ("0" when empty). Raises JobFileValueError when a value holds CR or
// LF, or a parameter name holds CR, LF or "=".
std::string JobFileText(const JobFileEntries& entries, const std::string& nr);

// Writes `utf8Text` to `path` in Windows-1252, replacing an earlier file.
// Raises EJobFileError when it cannot be written completely.
void WriteJobFile(const std::string& path, const std::string& utf8Text);

// Parses the (decoded) lines: lines end with CR LF, LF or CR; keys are
// trimmed and compared case-sensitively, values are kept as they stand
// (blanks included); a later BEREICH/ART/NAME/FORMAT wins, PARAM_ lines
// are kept in order, repeated names included; other lines are ignored.
// Never raises.
JobFileEntries ParseJobFileText(const std::string& text);

// Reads and parses the file at `path`: a byte-order mark selects UTF-8 or
// UTF-16, otherwise the bytes are Windows-1252. Raises EJobFileError
// "Die Auftragsdatei <path> kann nicht gelesen werden" when it cannot be
// read.
JobFileEntries ReadJobFile(const std::string& path);

}  // namespace tarvo
