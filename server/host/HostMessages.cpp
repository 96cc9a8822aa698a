/*
 * Turns a failure into one German sentence for the window. Each function tests the error in a
 * fixed order, first by exception type through dynamic_cast and then by case-insensitive
 * substrings of the technical text; the first match wins and a general sentence is the fallback.
 * DatabaseStartMessage builds on DatabaseProblem and on Breakable, so a long database path wraps
 * inside a message box. No function keeps state.
 */
#include "server/host/HostMessages.h"

#include <nlohmann/json.hpp>

#include "common/TextUtil.h"
#include "server/host/SettingsFields.h"
#include "server/host/UpdateError.h"
#include "server/protocol/PlatformClient.h"
#include "server/web/WebServer.h"

namespace tarvo::server {
namespace {

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Only `text` is lowered, so every `part` passed in must already be written in lower case:
// "Timeout" in an error matches the part "timeout".
bool HasAnyCase(const std::string& text, const char* part) { return Has(AsciiLower(text), part); }

}  // namespace

std::string UserMessage(const std::exception& error, const std::string& port) {
  // A settings field error carries its own finished sentence, so it is returned before any port
  // test.
  if (const auto* field = dynamic_cast<const ESettingsField*>(&error)) return field->UserText();
  // `start` is null for every other exception type, so both port tests below fall through for
  // them.
  const auto* start = dynamic_cast<const EListenerStart*>(&error);
  if (start && start->Why() == EListenerStart::Reason::PortTaken)
    return "Der Port " + port +
           " ist belegt \xE2\x80\x93 ein anderes Programm nutzt ihn. Anderen Port w\xC3\xA4hlen oder das Programm "
           "beenden.";
  if (start && start->Why() == EListenerStart::Reason::PortForbidden)
    return "Der Port " + port +
           " darf von diesem Programm nicht ge\xC3\xB6"
           "ffnet werden (Ports unter 1024 sind dem System vorbehalten). Einen Port ab 1024 w\xC3\xA4hlen.";
  // EConvertError stands for a field text that did not convert to a number.
  if (dynamic_cast<const EConvertError*>(&error))
    return "Ein Eintrag in den Einstellungen ist keine Zahl. Die Felder pr\xC3\xBC"
           "fen und erneut versuchen.";
  return "Der Vorgang ist fehlgeschlagen. Einzelheiten stehen in tarvoserver.log; die Einstellungen pr\xC3\xBC"
         "fen und erneut versuchen.";
}

std::string DatabaseProblem(const std::string& path, const std::string& error) {
  // A path of only spaces counts as empty whatever the error says; the test passes "  " with
  // "anything".
  if (Trim(path).empty()) return "Kein Datenbankpfad eingetragen";
  // Order decides when a message holds several phrases: a text with both "timeout" and "not found"
  // is reported as no answer, not as a missing file.
  if (HasAnyCase(error, "timeout") || HasAnyCase(error, "connection rejected by remote interface"))
    return "Die Datenbank antwortet nicht (Zeit\xC3\xBC"
           "berschreitung)";
  if (HasAnyCase(error, "no such file") || HasAnyCase(error, "i/o error") || HasAnyCase(error, "not found"))
    return "Die Datenbankdatei wurde nicht gefunden";
  if (HasAnyCase(error, "user name and password") || HasAnyCase(error, "login"))
    return "Die Anmeldung an der Datenbank wurde abgelehnt";
  if (HasAnyCase(error, "unable to complete network request") || HasAnyCase(error, "failed to establish") ||
      HasAnyCase(error, "connection refused"))
    return "Der Datenbankserver ist nicht erreichbar";
  if (HasAnyCase(error, "table unknown") || HasAnyCase(error, "column unknown"))
    return "Die Datenbank ist keine TARVO-Datenbank (Tabelle FIRMENSTAMM fehlt)";
  if (HasAnyCase(error, "not a valid database") || HasAnyCase(error, "unsupported on-disk structure"))
    return "Die Datei ist keine lesbare Datenbank";
  return "Die Datenbank meldet einen Fehler";
}

std::string DatabaseStartMessage(const std::string& path, const std::string& error) {
  // An empty path is shown as "(leer)"; any other path goes through Breakable with its default of
  // 40 characters.
  const std::string shown = Trim(path).empty() ? std::string("(leer)") : Breakable(path);
  return "Die Datenbank antwortet nicht: " + DatabaseProblem(path, error) + ".\r\rDatenbankpfad: " + shown +
         "\r\rDer Server ist trotzdem gestartet; Anfragen der Webplattform schlagen fehl, bis die Datenbank "
         "erreichbar ist. Datenbankpfad und Datenbankserver pr\xC3\xBC"
         "fen (Einzelheiten in tarvoserver.log).";
}

std::string UpdateCheckProblem(const std::exception& error) {
  const std::string what = error.what();
  // The reader's own unreadable-answer error and every nlohmann json exception give the same
  // sentence, and they are tested before any text check.
  if (dynamic_cast<const EUpdateAnswerUnreadable*>(&error) || dynamic_cast<const nlohmann::json::exception*>(&error))
    return "Die Webplattform hat keine lesbare Versionsangabe geliefert. Sp\xC3\xA4ter erneut versuchen; "
           "besteht der Fehler, die Adresse der Webplattform pr\xC3\xBC"
           "fen (Entwicklermodus?).";
  // The text is tested before the types below: a PlatformError "Timeout: Timeout" gets this
  // sentence and never reaches the unreachable sentence further down.
  if (HasAnyCase(what, "timeout") || HasAnyCase(what, "timed out"))
    return "Die Webplattform hat nicht rechtzeitig geantwortet. Internetverbindung pr\xC3\xBC"
           "fen und sp\xC3\xA4ter erneut versuchen.";
  if (dynamic_cast<const EUpdateRefused*>(&error))
    return "Die Webplattform hat die Anfrage mit einem Fehler beantwortet. Sp\xC3\xA4ter erneut versuchen.";
  // Plain substrings: any text containing "ssl" or "tls" in any letter case counts as a
  // certificate problem.
  if (HasAnyCase(what, "certificate") || HasAnyCase(what, "ssl") || HasAnyCase(what, "tls"))
    return "Die sichere Verbindung zur Webplattform kam nicht zustande (Zertifikat). Datum und Uhrzeit des "
           "Rechners pr\xC3\xBC"
           "fen und erneut versuchen.";
  // Checked last among the specific cases, so only a PlatformError without timeout or certificate
  // words ends here, e.g. "Connection refused".
  if (dynamic_cast<const PlatformError*>(&error))
    return "Die Webplattform ist nicht erreichbar. Internetverbindung pr\xC3\xBC"
           "fen und erneut versuchen.";
  return "Die Pr\xC3\xBC"
         "fung konnte nicht ausgef\xC3\xBChrt werden. Einzelheiten stehen in tarvoserver.log.";
}

// Counts characters, not bytes, and resets the count at each space. Worked example with every = 3:
// "abcdef" gets a mark after "c" (run 3, more text follows), and none after "f" because nothing
// follows it.
std::string Breakable(const std::string& text, int every) {
  std::string out;
  int run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += text[i];
    // Only a stray continuation byte without a lead byte before it gets here; it is copied but not
    // counted.
    if ((c & 0xC0) == 0x80) continue;  // inside a character
    // Count at the first byte; break after the whole character.
    const bool space = c == ' ';
    // A space resets the run, so text that already wraps at spaces gets no marks.
    run = space ? 0 : run + 1;
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) out += text[next++];
    i = next - 1;
    // `next < text.size()` keeps a mark from being appended after the last character.
    if (run >= every && next < text.size()) {
      out += "\xE2\x80\x8B";
      run = 0;
    }
  }
  return out;
}

}  // namespace tarvo::server
