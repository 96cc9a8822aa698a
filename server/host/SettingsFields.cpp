/*
 * Converts settings field texts to integers and checks every field before any of them is taken.
 * StrToInt trims the text and parses it with TryParseInt, raising EConvertError on failure.
 * CheckSettingsFields checks the port's parse and range first, then each other field in window
 * order through CheckInteger or CheckText. These helpers turn a failure into an ESettingsField
 * that carries the field, the technical text and a German sentence built around
 * SettingsFieldLabel. The first refused field ends the check.
 */
#include "server/host/SettingsFields.h"

#include "common/TextUtil.h"

namespace tarvo::server {

int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  // Trimming lets " 30 " parse as 30, while the error message quotes the text as it was entered.
  if (TryParseInt(Trim(text), value)) return value;
  throw EConvertError("'" + text + "' is not a valid integer value");
}

const char* SettingsFieldLabel(SettingsField field) {
  switch (field) {
    case SettingsField::Port:
      return "TARVOserver-Port";
    case SettingsField::WarnLevel:
      return "Warn-Level (sek.)";
    case SettingsField::ReportTimeout:
      return "Report-Timeout (sek.)";
    case SettingsField::Datenbankpfad:
      return "Datenbankpfad";
    case SettingsField::ReportPool:
      return "Report-Prozesse (max.)";
    case SettingsField::Sicherheitsschluessel:
      return "Sicherheitsschl\xC3\xBC"
             "ssel";
    case SettingsField::ReportJobs:
      return "Prozess-Warteschlange";
  }
  // Reached only for a value outside the enum's listed cases.
  return "";
}

namespace {

// Wraps the text in the quotation marks used by the user messages.
std::string Quoted(const std::string& text) { return "\xE2\x80\x9E" + text + "\xE2\x80\x9C"; }

void CheckInteger(SettingsField field, const std::string& text) {
  try {
    // The value is discarded; only whether the text converts matters here, with no range check.
    StrToInt(text);
  } catch (const EConvertError& e) {
    // The trimmed text decides the wording: blanks only give "no number", anything else is quoted
    // back.
    const std::string shown = Trim(text);
    throw ESettingsField(
        field, e.what(),
        std::string("Im Feld \xE2\x80\x9E") + SettingsFieldLabel(field) + "\xE2\x80\x9C " +
            (shown.empty() ? std::string("steht keine Zahl") : "ist " + Quoted(shown) + " keine ganze Zahl") +
            ". Bitte eine ganze Zahl eintragen, zum Beispiel 30.");
  }
}

void CheckText(SettingsField field, const std::string& text) {
  // Reading bytes as unsigned keeps UTF-8 bytes at 0x80 and above allowed; only bytes below 0x20
  // (tab, line break) and 0x7F are refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F)
      throw ESettingsField(field, std::string(SettingsFieldLabel(field)) + " contains a control character",
                           std::string("Das Feld \xE2\x80\x9E") + SettingsFieldLabel(field) +
                               "\xE2\x80\x9C enth\xC3\xA4lt ein Steuerzeichen (zum Beispiel einen "
                               "Zeilenumbruch). Bitte den Eintrag neu eingeben.");
  }
}

}  // namespace

void CheckSettingsFields(const HostSettingsFields& f) {
  // The port text is trimmed once and reused both for parsing and for the messages.
  const std::string shown = Trim(f.Port);
  int32_t port = 0;
  try {
    port = StrToInt(shown);
  } catch (const EConvertError& e) {
    throw ESettingsField(
        SettingsField::Port, e.what(),
        std::string("Im Feld \xE2\x80\x9ETARVOserver-Port\xE2\x80\x9C ") +
            (shown.empty() ? std::string("steht kein Port") : "ist " + Quoted(shown) + " keine Portnummer") +
            ". Bitte eine Zahl von 1 bis 65535 eintragen, zum Beispiel 50600.");
  }
  // Port 0 would make the system pick a free port that nobody configured.
  if (port < 1 || port > 65535)
    throw ESettingsField(SettingsField::Port, "'" + shown + "' is not a valid port number",
                         "Der Port " + shown +
                             " ist ung\xC3\xBCltig. Bitte im Feld \xE2\x80\x9ETARVOserver-Port\xE2\x80\x9C eine Zahl "
                             "von 1 bis 65535 eintragen, zum Beispiel 50600.");
  // The calls follow the SettingsField order, so the reported field is the first refused one as
  // the window shows them.
  CheckInteger(SettingsField::WarnLevel, f.WarnLevel);
  CheckInteger(SettingsField::ReportTimeout, f.ReportTimeout);
  CheckText(SettingsField::Datenbankpfad, f.Datenbankpfad);
  CheckInteger(SettingsField::ReportPool, f.ReportPool);
  CheckText(SettingsField::Sicherheitsschluessel, f.Sicherheitsschluessel);
  CheckInteger(SettingsField::ReportJobs, f.ReportJobs);
}

}  // namespace tarvo::server
