// What the web module writes to the log for a request: ENTER/LEAVE lines,
// the statement trace with its id and warning mark, the lock brackets.
#include <gtest/gtest.h>

#include <Poco/Net/StreamSocket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Codepage.h"
#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "tests/server/LoggingFixture.h"

namespace tarvo::testing_web {
namespace {

// Runs each test against a started web server with debug and trace logging on, and resets the
// shared settings afterwards; because the logger is started once per process, every test reads one
// log file that also holds the lines of earlier tests.
class LoggingDbTest : public LoggingWebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    // Logging is switched on only after the server is set up, so the server's own start-up is not
    // traced.
    StartLogging();
  }
  void TearDown() override {
    StopLogging();
    // Konfiguration is shared across tests, so the warn level lowered by a test is put back to 3
    // here.
    Konfiguration().SetWarnLevel(3);
    WebServerTest::TearDown();
  }
};

TEST_F(LoggingDbTest, StatementTraceCarriesIdParametersAndWarningMark) {
  // At warn level 1 the rule checked below is that a statement lasting 1000 ms or more carries the
  // warning mark.
  Konfiguration().SetWarnLevel(1);
  EXPECT_FALSE(QueryJson("SELECT NR FROM T_WERTE WHERE NR = :NR", {{"NR", "1"}}).empty());
  EXPECT_FALSE(QueryJson("SELECT X FROM P_LANGSAM(3000000)").empty());
  // Waits for two finish lines, one for each query above.
  const std::string log = LogWith(" | SQL finished: ", 2);

  // Captures the braced id written before the statement, then expects the parameter block after a
  // blank line, each line ending in a bare carriage return.
  const std::regex sql(
      R"((\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}) \| SQL: SELECT NR FROM T_WERTE WHERE NR = :NR\r\rNR=1\r)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, sql)) << log;
  const std::string id = m[1];
  // The finish line must carry the same id, which ties it to its statement.
  EXPECT_NE(log.find(id + " | SQL finished: "), std::string::npos);

  // The mark follows the rule: " (Warning)" exactly from WARN-LEVEL seconds on.
  const std::regex finished(R"(\| SQL finished: (\d+) ms( \(Warning\))?\r\n)");
  int lines = 0;
  // Every finish line in the file is checked, including those of earlier tests: 999 ms must have
  // no mark, 1000 ms must have one.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), finished); it != std::sregex_iterator(); ++it) {
    const long ms = std::stol((*it)[1]);
    EXPECT_EQ((*it)[2].matched, ms >= 1000) << (*it)[0];
    ++lines;
  }
  EXPECT_GE(lines, 2);

  // The action's frame: ENTER, the close in its finally block, LEAVE.
  const size_t enter = log.find("DEBUG | ENTER: WebModulV2QueryHandlerAction");
  // Searching from the ENTER line keeps lines of earlier requests out of the frame.
  const size_t close = log.find("DEBUG | Close Database Connection", enter);
  const size_t leave = log.find("DEBUG | LEAVE: WebModulV2QueryHandlerAction", enter);
  ASSERT_NE(enter, std::string::npos);
  // The database name must be set before the action is entered.
  EXPECT_LT(log.find("DEBUG | Set Database Name [" + db_->Connection() + "]"), enter);
  EXPECT_LT(close, leave);
  EXPECT_NE(leave, std::string::npos);
}

TEST_F(LoggingDbTest, OneQueryWritesItsFramesInOrder) {
  EXPECT_FALSE(QueryJson("SELECT NR AS FRAMES_IN_ORDER FROM T_WERTE WHERE NR = 1").empty());
  // The alias is a unique marker, so this query's lines can be found in the shared file.
  const std::string log = LogWith("FRAMES_IN_ORDER");
  const size_t sql = log.find(" | SQL: SELECT NR AS FRAMES_IN_ORDER");
  ASSERT_NE(sql, std::string::npos);
  // rfind takes the nearest before-dispatch ENTER preceding this statement; find takes the first
  // action LEAVE after it.
  const size_t begin = log.rfind("DEBUG | ENTER: WebModuleBeforeDispatch", sql);
  const size_t end = log.find("DEBUG | LEAVE: WebModulV2QueryHandlerAction", sql);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> frames;
  // The slice runs to the end of the LEAVE line; lines without "DEBUG | " (the SQL trace) are
  // skipped, 8 is that prefix's length, and the trailing carriage return of each line is dropped.
  std::istringstream lines(log.substr(begin, log.find('\n', end) - begin));
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("DEBUG | ");
    if (at == std::string::npos) continue;
    line = line.substr(at + 8);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    frames.push_back(line);
  }
  // The request's road in the log: before-dispatch, the action, the body
  // decrypted once, the answer encrypted once, the close in the action's
  // finally block.
  const std::vector<std::string> expected = {
      "ENTER: WebModuleBeforeDispatch",
      "Close Database Connection",
      "ENTER: QXAuthorizeBeforeDispatch",
      "LEAVE: QXAuthorizeBeforeDispatch",
      "Set Database Name [" + db_->Connection() + "]",
      "LEAVE: WebModuleBeforeDispatch",
      "ENTER: WebModulV2QueryHandlerAction",
      "ENTER: ReadEncryptedRequestStream",
      "ENTER: AESDecrypt",
      "ENTER: Make256BitKey",
      "LEAVE: Make256BitKey",
      "LEAVE: AESDecrypt",
      "LEAVE: ReadEncryptedRequestStream",
      "ENTER: WriteEncryptedResponseStream",
      "ENTER: AESEncrypt",
      "ENTER: Make256BitKey",
      "LEAVE: Make256BitKey",
      "LEAVE: AESEncrypt",
      "LEAVE: WriteEncryptedResponseStream",
      "Close Database Connection",
      "LEAVE: WebModulV2QueryHandlerAction",
  };
  // On failure the whole log from the first frame is printed.
  EXPECT_EQ(frames, expected) << log.substr(begin);
}

TEST_F(LoggingDbTest, LocksAreBracketedByFourLinesWithOneId) {
  // An old URL is set first so the change line below can show both the new and the old value.
  Konfiguration().SetWebplattformURL("https://vorher.example");
  const auto r =
      client_->PostEncrypted("/v2/query", R"({"sql":"SELECT RTF__HINWEIS FROM T_WERTE WHERE NR = 1"})",
                             {{"x-qx-platform", client_->EncryptHeader(R"({"url":"https://nachher.example"})")}});
  ASSERT_EQ(r.Status, 200);
  const std::string log = LogWith("Leave Rich Critical Section (Success): Parse RTF");
  // Each lock kind is checked through a template whose %s becomes Request or Success.
  for (const std::string what :
       {"Rich Critical Section (%s): Parse RTF", "Critical Section (%s): Neue Webplattform-URL"}) {
    auto line = [&](const char* step) {
      std::string w = what;
      w.replace(w.find("%s"), 2, step);
      return w;
    };
    // Parentheses are escaped so "(Request)" is matched literally; the id is 36 hex digits and
    // dashes in braces.
    const std::regex first("(\\{[0-9A-F-]{36}\\}) \\| Enter " +
                           std::regex_replace(line("Request"), std::regex(R"([()])"), R"(\$&)"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, first)) << what;
    const std::string id = m[1];
    size_t at = 0;
    // Each search starts at the previous hit, so the four steps must appear in this order under
    // one id; a missing step makes every later one fail as well.
    for (const std::string& step : {"Enter " + line("Request"), "Enter " + line("Success"), "Leave " + line("Request"),
                                    "Leave " + line("Success")}) {
      const size_t p = log.find(id + " | " + step, at);
      EXPECT_NE(p, std::string::npos) << step;
      at = p;
    }
  }
  EXPECT_NE(log.find("Webplattform-URL: neu=[https://nachher.example], alt=["), std::string::npos);
}

TEST_F(LoggingDbTest, BadRequestIsLoggedAsError) {
  // A body that is not JSON is answered with 500 and logged as an error.
  const auto r = client_->PostEncrypted("/v2/query", "kein JSON");
  ASSERT_EQ(r.Status, 500);
  const std::string log = LogWith("ERROR | Bad Request");
  // The expected text is UTF-8 because LogWith converts the file from code page 1252.
  EXPECT_NE(log.find("ERROR | Bad Request: Datenformat oder Sicherheitsschl\xC3\xBCssel ung\xC3\xBCltig\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("DEBUG | LEAVE: WebModuleException"), std::string::npos);
}

TEST_F(LoggingDbTest, ConnectionErrorsAreLoggedAndServingGoesOn) {
  {
    // The body of an authorised request ends before its announced length
    // (without credentials the body is never read: 401).
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", server_->Port()));
    // Announces 100 body bytes but sends only 4; shutdownSend then ends the body early.
    const std::string text =
        "POST /v2/query HTTP/1.1\r\nAuthorization: " + client_->Authorization() + "\r\nContent-Length: 100\r\n\r\nkurz";
    s.sendBytes(text.data(), int(text.size()));
    s.shutdownSend();
    char buf[256];
    try {
      // Drains the answer until the server closes; an error from a reset connection is ignored.
      while (s.receiveBytes(buf, sizeof buf) > 0) {
      }
    } catch (const Poco::Exception&) {
    }
  }
  const std::string log = LogWith("ERROR | HTTP-Server-Exception: ");
  EXPECT_NE(log.find("ERROR | HTTP-Server-Exception: "), std::string::npos);
  // A normal query afterwards shows the server still serves.
  EXPECT_FALSE(QueryJson("SELECT 1 AS A FROM RDB$DATABASE").empty());
}

}  // namespace
}  // namespace tarvo::testing_web
