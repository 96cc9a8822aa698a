/*
 * Checks the sentences of HostMessages against raw failure texts. Each table case stores an
 * exception in an exception_ptr, rethrows it and catches it as std::exception, so the functions
 * receive it through the same base reference the host hands them. UserMessage and DatabaseProblem
 * are compared whole, while UpdateCheckProblem is checked only by the start of its sentence.
 */
#include "server/host/HostMessages.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/host/SettingsFields.h"
#include "server/host/UpdateError.h"
#include "server/protocol/PlatformClient.h"
#include "server/web/WebServer.h"

namespace tarvo::server {
namespace {

// The raw texts people met in the window, and what it says instead.
TEST(HostMessagesTest, RawFailuresBecomeGermanSentencesWithTheNextStep) {
  // An exception_ptr keeps the dynamic type, so the dynamic_casts inside UserMessage still see the
  // derived classes after the rethrow.
  struct Case {
    std::exception_ptr error;
    const char* said;
  };
  // The expected sentences name 50713 because that is the port passed to UserMessage; the port
  // inside the exception's own text plays no part.
  const Case cases[] = {
      {std::make_exception_ptr(
           EListenerStart("Net Exception: Address already in use: 0.0.0.0:50713", EListenerStart::Reason::PortTaken)),
       "Der Port 50713 ist belegt – ein anderes Programm nutzt ihn. Anderen Port wählen oder das Programm beenden."},
      {std::make_exception_ptr(
           EListenerStart("Net Exception: Permission denied: 0.0.0.0:50713", EListenerStart::Reason::PortForbidden)),
       "Der Port 50713 darf von diesem Programm nicht geöffnet werden (Ports unter 1024 sind dem System "
       "vorbehalten). Einen Port ab 1024 wählen."},
      {std::make_exception_ptr(ESettingsField(SettingsField::ReportJobs, "'x' is not a valid integer value",
                                              "Im Feld „Prozess-Warteschlange“ …")),
       "Im Feld „Prozess-Warteschlange“ …"},
      {std::make_exception_ptr(std::runtime_error("something nobody foresaw")),
       "Der Vorgang ist fehlgeschlagen. Einzelheiten stehen in tarvoserver.log; die Einstellungen prüfen und "
       "erneut versuchen."},
  };
  // The runtime_error case matches no type and has to come out as the general fallback sentence.
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      // On a mismatch, streaming e.what() prints the raw text of the failing case.
      EXPECT_EQ(UserMessage(e, "50713"), c.said) << e.what();
    }
  }
}

TEST(HostMessagesTest, UpdateCheckFailuresSayWhatToDo) {
  struct Case {
    std::exception_ptr error;
    const char* begins;
  };
  // "Timeout: Timeout" is a PlatformError, yet it expects the timeout sentence, because text
  // checks come before the PlatformError type check.
  const Case cases[] = {
      {std::make_exception_ptr(EUpdateAnswerUnreadable(
           "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value")),
       "Die Webplattform hat keine lesbare Versionsangabe geliefert."},
      {std::make_exception_ptr(PlatformError("Timeout: Timeout")),
       "Die Webplattform hat nicht rechtzeitig geantwortet."},
      {std::make_exception_ptr(PlatformError("Connection refused")), "Die Webplattform ist nicht erreichbar."},
      {std::make_exception_ptr(EUpdateRefused("HTTP/1.1 503 busy")),
       "Die Webplattform hat die Anfrage mit einem Fehler beantwortet."},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      // rfind(prefix, 0) == 0 holds only when the sentence starts with `begins`, so the wording of
      // the next step can change without breaking the test.
      EXPECT_EQ(UpdateCheckProblem(e).rfind(c.begins, 0), 0u) << e.what() << " -> " << UpdateCheckProblem(e);
    }
  }
}

// The database server's words, shortened for the window's database line.
TEST(HostMessagesTest, DatabaseProblemsAreNamed) {
  // The first two texts have different wording, yet both must give the same timeout sentence.
  const std::pair<const char*, const char*> cases[] = {
      {"connection rejected by remote interface", "Die Datenbank antwortet nicht (Zeitüberschreitung)"},
      {"Timeout: no answer from the database within 5000 ms", "Die Datenbank antwortet nicht (Zeitüberschreitung)"},
      {"I/O error during \"open\" operation for file \"/x.fdb\" Error while trying to open file No such file or "
       "directory",
       "Die Datenbankdatei wurde nicht gefunden"},
      {"Your user name and password are not defined. Ask your database administrator to set up a Firebird login.",
       "Die Anmeldung an der Datenbank wurde abgelehnt"},
      {"Unable to complete network request to host \"nirgends\". Failed to locate host machine.",
       "Der Datenbankserver ist nicht erreichbar"},
      {"Dynamic SQL Error SQL error code = -204 Table unknown FIRMENSTAMM",
       "Die Datenbank ist keine TARVO-Datenbank (Tabelle FIRMENSTAMM fehlt)"},
  };
  // The path is fixed and not blank, so only the error text chooses the sentence.
  for (const auto& [error, said] : cases) EXPECT_EQ(DatabaseProblem("db/3050:/x.fdb", error), said) << error;
  // A path of only spaces gives the no-path sentence whatever the error is.
  EXPECT_EQ(DatabaseProblem("  ", "anything"), "Kein Datenbankpfad eingetragen");
}

}  // namespace
}  // namespace tarvo::server
