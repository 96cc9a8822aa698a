// The settings fields of the main window as text, and the check that runs
// before any of them is taken into the configuration: a field that does not
// hold what its key needs is refused with the field named, and nothing of
// the others is taken either, so a bad value never reaches tarvoserver.ini.
//
// Plain C++ without a window; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarvo::server {

// Raised when a settings field does not hold an integer; what() names the text.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Converts like the settings fields need it: optional blanks around an
// optional sign and decimal digits that fit 32 bits. Anything else raises
// EConvertError("'<text>' is not a valid integer value").
int32_t StrToInt(const std::string& text);

// The texts of the main window's settings fields as they stand.
struct HostSettingsFields {
  std::string Port;
  std::string Sicherheitsschluessel;
  std::string ReportTimeout;
  std::string ReportPool;
  std::string ReportJobs;
  std::string WarnLevel;
  std::string Datenbankpfad;
  int LogLevelIndex = 0;  // index into kLogLevelItems
};

// The fields a check can refuse, in the order the window shows them.
enum class SettingsField {
  Port,
  WarnLevel,
  ReportTimeout,
  Datenbankpfad,
  ReportPool,
  Sicherheitsschluessel,
  ReportJobs
};

// The field's caption in the window ("TARVOserver-Port").
const char* SettingsFieldLabel(SettingsField field);

// A field refused by CheckSettingsFields. what() is the technical text for
// the log (the conversion error's wording); UserText() the German sentence
// for the window, naming the field and what to enter.
class ESettingsField : public EConvertError {
 public:
  ESettingsField(SettingsField field, const std::string& technical, std::string userText)
      : EConvertError(technical), field_(field), userText_(std::move(userText)) {}
  SettingsField Field() const { return field_; }
  const std::string& UserText() const { return userText_; }

 private:
  SettingsField field_;
  std::string userText_;
};

// Checks every field, in the window's order, and raises ESettingsField for
// the first one that is refused:
// - the port: an integer from 1 to 65535;
// - warn level, report time-out, pool and jobs: integers (values below 1
//   are raised to 1 when taken, as before);
// - database path and security key: no control characters (a line break
//   would end the line in tarvoserver.ini and start another key).
void CheckSettingsFields(const HostSettingsFields& fields);

}  // namespace tarvo::server
