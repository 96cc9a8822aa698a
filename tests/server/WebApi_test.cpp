// The HTTP API over loopback against a real database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <thread>

#include "common/Codepage.h"
#include "common/Konfiguration.h"
#include "server/web/WebStatus.h"
#include "server/protocol/Envelope.h"
#include "server/web/Web.h"
#include "tests/server/E2EFixture.h"

namespace tarvo::testing_web {
namespace {

using server::TClientResponse;
using server::TRequestStatement;

// Every unreadable body, and a platform header that is not JSON, must be answered with exactly
// this text, so the tests compare whole bodies against it rather than searching in them.
const std::string kBadRequestBody = server::kBadRequestText;

// Adds nothing to WebServerTest; the tests use its client_, db_, context_, QueryJson and Query,
// and expect T_WERTE to hold rows with NR 1 to 3, as the expected answers below show.
class WebApiDbTest : public WebServerTest {};

TEST_F(WebApiDbTest, QueryWritesEveryColumnAsString) {
  // Column names come back in lower case and every value as a JSON string: NULL integers and times
  // as "", decimals with two places (1234.5 gives "1234.50"), timestamps as ISO without a zone.
  const std::string json = QueryJson(
      "SELECT NR, GANZ, KLEIN, FLIESS, BETRAG, ZEIT, TEXT, RTF__HINWEIS, NOTIZ FROM T_WERTE WHERE NR < 3 ORDER BY NR");
  const TKonfiguration& k = Konfiguration();
  // Only the prefix up to the start of the RTF text is fixed; TEXT must arrive as UTF-8 with the
  // quotes and the backslash escaped and the slash left unescaped.
  const std::string expected =
      R"({"data":[)"
      R"({"nr":"1","ganz":"42","klein":"-7","fliess":"1234.50","betrag":"12.34","zeit":"2024-03-05T14:07:09",)"
      "\"text\":\"Gr\xC3\xBC\xC3\x9F"
      R"(e \"x\" \\ /","rtf__hinweis":"Hallo)";
  // The converter may or may not end the last paragraph with CR LF.
  ASSERT_EQ(json.substr(0, expected.size()), expected) << json;
  // Everything after "Hallo": the end of row 1, all of row 2 and the meta object, checked as a
  // whole at the end.
  const std::string rest = json.substr(expected.size());
  const std::string row2 =
      R"({"nr":"2","ganz":"","klein":"","fliess":"0.00","betrag":"0.00","zeit":"","text":"","rtf__hinweis":"","notiz":""}],)";
  // Built from the same Konfiguration the server reads, so the path and version match whatever the
  // fixture set; a single query's meta carries the operating system as well.
  const std::string meta = R"("meta":{"version":")" + k.GetAppVersion() + R"(","datenbankpfad":")" +
                           k.Datenbankpfad.get() + R"(","betriebssystem":")" + k.GetBetriebssystem() + "\"}}";
  // Two whole answers are accepted, differing only in an escaped CR LF before the closing quote of
  // rtf__hinweis.
  EXPECT_TRUE(rest == "\",\"notiz\":\"\"}," + row2 + meta || rest == "\\r\\n\",\"notiz\":\"\"}," + row2 + meta) << rest;
}

// Row 3's ZEIT reads as an empty string; a query with no rows still gives an empty data list
// followed by meta.
TEST_F(WebApiDbTest, ZeroDateAndEmptyResult) {
  EXPECT_EQ(QueryJson("SELECT ZEIT FROM T_WERTE WHERE NR = 3").substr(0, 22), R"({"data":[{"zeit":""}],)");
  EXPECT_EQ(QueryJson("SELECT NR FROM T_WERTE WHERE NR = 99").substr(0, 19), R"({"data":[],"meta":{)");
}

TEST_F(WebApiDbTest, ParametersBindIsoDateTimesAsDateTimesAndTheRestAsText) {
  struct Case {
    const char* sql;
    std::vector<std::pair<std::string, std::string>> params;
    const char* data;
  };
  // A value is bound as a date-time only when it is a real one; month 13 fails that and is
  // compared as text, matching row 3's TEXT. Names bind regardless of letter case, so "nr" fills
  // :nr.
  const Case cases[] = {
      {"SELECT NR FROM T_WERTE WHERE ZEIT >= :Z AND ZEIT < :Y",
       {{"Z", "2024-03-05T14:07:09"}, {"Y", "2024-03-05T14:07:10"}},
       R"([{"nr":"1"}])"},
      // ISO-shaped but no date: bound as text.
      {"SELECT NR FROM T_WERTE WHERE TEXT = :T", {{"T", "2024-13-05T14:07:09"}}, R"([{"nr":"3"}])"},
      {"SELECT NR FROM T_WERTE WHERE NR = :nr OR NR = :NR2", {{"nr", "2"}, {"NR2", "3"}}, R"([{"nr":"2"},{"nr":"3"}])"},
  };
  for (const auto& c : cases) {
    // ORDER BY NR is appended so that multi-row answers come in a fixed order.
    const std::string json = QueryJson(std::string(c.sql) + " ORDER BY NR", c.params);
    // Offset 8 skips the eight characters of {"data": so only the row list is compared.
    EXPECT_EQ(json.substr(8, std::string(c.data).size()), c.data) << c.sql << "\n" << json;
  }
}

// The path is matched without regard to case, but GET on a POST route and a trailing slash both
// give 404.
TEST_F(WebApiDbTest, PathsIgnoreCaseMethodsDoNot) {
  TClientResponse r = client_->PostEncrypted("/V2/QUERY", R"({"sql":"SELECT 1 AS A FROM RDB$DATABASE"})");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(client_->Decrypt(r.Body).substr(0, 20), R"({"data":[{"a":"1"}],)");
  r = client_->Send("GET", "/v2/query", "");
  EXPECT_EQ(r.Status, 404);
  r = client_->PostEncrypted("/v2/query/", R"({"sql":"SELECT 1 FROM RDB$DATABASE"})");
  EXPECT_EQ(r.Status, 404);
}

TEST_F(WebApiDbTest, CredentialsAreRequiredEverywhereButTheStatusPage) {
  struct Case {
    const char* method;
    const char* path;
  };
  // Unknown paths, wrong methods and POST / are all in the list: credentials are checked before
  // any route, so none of them answers 404.
  const Case guarded[] = {{"POST", "/v2/query"}, {"GET", "/v2/query"},    {"POST", "/v2/unknown"},
                          {"GET", "/execute"},   {"POST", "/settings"},   {"PUT", "/updateblob"},
                          {"POST", "/"},         {"POST", "/favicon.ico"}};
  // No header, a scheme without a value, a value without a colon, a wrong password and a wrong
  // user: the key must be both user and password, as in pair below.
  const server::THeaders wrong[] = {
      {},
      {{"Authorization", "Basic"}},
      {{"Authorization", "Basic " + server::envelope::Base64EncodeMime("ohneDoppelpunkt")}},
      {{"Authorization", "Basic " + server::envelope::Base64EncodeMime(std::string(kTestKey) + ":falsch")}},
      {{"Authorization", "Basic " + server::envelope::Base64EncodeMime("falsch:" + std::string(kTestKey))}},
  };
  for (const auto& g : guarded) {
    for (const auto& h : wrong) {
      const TClientResponse r = client_->Send(g.method, g.path, "x", h, false);
      EXPECT_EQ(r.Status, 401) << g.method << " " << g.path;
      // Reason phrase and body carry the same text.
      EXPECT_EQ(r.Reason, "Transaction-ID nicht korrekt");
      EXPECT_EQ(r.Body, "Transaction-ID nicht korrekt");
    }
  }
  // The key is taken only with the Basic scheme (in any letter case).
  const std::string pair = server::envelope::Base64EncodeMime(std::string(kTestKey) + ":" + kTestKey);
  // Only the scheme decides here, since pair is correct each time; "BASIC " shows the scheme is
  // compared without regard to case, and the encrypted body makes the 200 a real query.
  for (const auto& [scheme, status] : {std::pair{"Whatever ", 401}, {"Bearer ", 401}, {"BASIC ", 200}}) {
    const TClientResponse r = client_->Send(
        "POST", "/v2/query", server::envelope::EncryptToBase64(kTestKey, R"({"sql":"SELECT 1 FROM RDB$DATABASE"})"),
        {{"Authorization", scheme + pair}}, false);
    EXPECT_EQ(r.Status, status) << scheme;
  }
  // GET "/" passes without credentials: the status page (its look-ups
  // pointed at a closed local port, so that nothing leaves the machine).
  const std::string platform = Konfiguration().FWebplattformURL.get();
  const std::string echo = server::StatusOptions().IpEchoUrl;
  Konfiguration().FWebplattformURL = std::string("http://127.0.0.1:1");
  server::StatusOptions().IpEchoUrl = "http://127.0.0.1:1/";
  const TClientResponse page = client_->Send("GET", "/", "", {}, false);
  Konfiguration().FWebplattformURL = platform;
  server::StatusOptions().IpEchoUrl = echo;
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("<h1>TARVOserver v"), std::string::npos);
}

TEST_F(WebApiDbTest, UnreadableBodiesAreBadRequests) {
  // A fixed seed makes the 20 MiB of noise (20 << 20 = 20,971,520 bytes) the same on every run.
  std::mt19937 rng(11);
  std::string noise(20 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string good = server::envelope::EncryptToBase64(kTestKey, R"({"sql":"SELECT 1 FROM RDB$DATABASE"})");
  // 100,000 opening brackets test how deep the JSON parser will nest before it refuses.
  const std::string deep = "{\"x\":" + std::string(100000, '[');
  // Empty, not base64, cut base64, wrong key, trailing bytes that are not UTF-8, too deep, a
  // duplicate parameter name, encrypted noise and raw noise: each must end in the same 500.
  const std::string cases[] = {
      "",
      "dies ist kein base64 !!!",
      good.substr(0, good.size() / 2),
      server::envelope::EncryptToBase64("anderer Schluessel", R"({"sql":"SELECT 1 FROM RDB$DATABASE"})"),
      server::envelope::EncryptToBase64(kTestKey, "{\"sql\":\"SELECT 1 FROM RDB$DATABASE\"\xFF\xFE"),
      server::envelope::EncryptToBase64(kTestKey, deep),
      server::envelope::EncryptToBase64(kTestKey, R"({"sql":"S","params":{"A":"1","A":"2"}})"),
      server::envelope::EncryptToBase64(kTestKey, noise),
      noise,
  };
  for (const auto& body : cases) {
    const TClientResponse r = client_->Send("POST", "/v2/query", body);
    // Only 30 characters of the body go into a failure message, since some bodies are megabytes
    // long.
    EXPECT_EQ(r.Status, 500) << body.substr(0, 30);
    EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.Body, kBadRequestBody);
  }
  // The server is still fine.
  EXPECT_EQ(client_->Send("POST", "/v2/query", good).Status, 200);
}

TEST_F(WebApiDbTest, ErrorsAnswer950Or951Encrypted) {
  struct Case {
    std::string body;
    int status;
    std::string text;  // expected text, or a part of it for 950
  };
  // 951 carries exactly the exception text; 950 must only contain the given part, and for the
  // empty expectation find("") returns 0, so that case checks the status and, below, a non-empty
  // text.
  const Case cases[] = {
      {R"({"sql":"SELECT * FROM P_GESPERRT"})", 951, "Kunde gesperrt"},
      {R"({"sql":"EXECUTE BLOCK RETURNS (X INTEGER) AS BEGIN EXCEPTION E_GESPERRT; SUSPEND; END"})", 951,
       "Kunde gesperrt"},
      {R"({"sql":"SELECT * FROM GIBT_ES_NICHT"})", 950, "GIBT_ES_NICHT"},
      // "params" first: the statement stays empty.
      {R"({"params":{"NR":"1"},"sql":"SELECT NR FROM T_WERTE WHERE NR = :NR"})", 950, ""},
      // A parameter the statement lacks.
      {R"({"sql":"SELECT NR FROM T_WERTE","params":{"NR":"1"}})", 950, "NR"},
  };
  for (const auto& c : cases) {
    const TClientResponse r = client_->PostEncrypted("/v2/query", c.body);
    EXPECT_EQ(r.Status, c.status) << c.body;
    // Unlike the plain 500 for unreadable bodies, these errors are encrypted like a normal answer.
    EXPECT_EQ(r.ContentType, "application/octet-stream");
    const std::string text = client_->Decrypt(r.Body);
    if (c.status == 951)
      // Without the lines in which Firebird names the procedure or block.
      EXPECT_EQ(text, c.text);
    else
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_FALSE(text.empty());
  }
}

TEST_F(WebApiDbTest, NextRequestAfterAFailureUsesTheCurrentDatabasePath) {
  TKonfiguration& k = Konfiguration();
  // A path to a file that does not exist, so the attach itself fails with 950.
  k.Datenbankpfad = "localhost/3050:/var/lib/firebird/3.0/data/tarvo/gibt_es_nicht.fdb";
  TClientResponse r = client_->PostEncrypted("/v2/query", R"({"sql":"SELECT 1 FROM RDB$DATABASE"})");
  EXPECT_EQ(r.Status, 950);
  k.Datenbankpfad = db_->Connection();
  // Alternating 951 and 200 three times shows that neither the failed attach nor a failed
  // statement spoils the requests after it.
  for (int i = 0; i < 3; ++i) {
    r = client_->PostEncrypted("/v2/query", R"({"sql":"SELECT * FROM P_GESPERRT"})");
    EXPECT_EQ(r.Status, 951);
    r = client_->PostEncrypted("/v2/query", R"({"sql":"SELECT 1 AS A FROM RDB$DATABASE"})");
    EXPECT_EQ(r.Status, 200);
  }
}

TEST_F(WebApiDbTest, QueryBatchAnswersOneListPerStatement) {
  TClientResponse r = client_->PostEncrypted(
      "/v2/querybatch",
      server::TTarvoClient::BatchBody({{"SELECT NR FROM T_WERTE WHERE NR = :NR", {{"NR", "1"}}},
                                       {"SELECT NR FROM T_WERTE WHERE NR = 99", {}},
                                       {"SELECT NR FROM T_WERTE WHERE NR >= :NR ORDER BY NR", {{"NR", "2"}}}}));
  ASSERT_EQ(r.Status, 200);
  const TKonfiguration& k = Konfiguration();
  // One list per statement, in order, with [] for the statement without rows; this meta holds
  // version and path but no operating system.
  EXPECT_EQ(client_->Decrypt(r.Body), R"({"data":[[{"nr":"1"}],[],[{"nr":"2"},{"nr":"3"}]],"meta":{"version":")" +
                                          k.GetAppVersion() + R"(","datenbankpfad":")" + k.Datenbankpfad.get() +
                                          "\"}}");
  // A failing statement fails the whole batch.
  r = client_->PostEncrypted("/v2/querybatch", server::TTarvoClient::BatchBody({{"SELECT NR FROM T_WERTE", {}},
                                                                                {"SELECT * FROM P_GESPERRT", {}},
                                                                                {"SELECT * FROM GIBT_ES_NICHT", {}}}));
  // The second statement's 951 is the answer; the third, which alone would give 950, does not
  // change it.
  EXPECT_EQ(r.Status, 951);
  EXPECT_EQ(client_->Decrypt(r.Body), "Kunde gesperrt");
}

TEST_F(WebApiDbTest, StreamAndPlainStreamGiveTheBlobBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  std::string hex;
  for (unsigned char c : bytes) {
    char b[3];
    // Two upper-case hex digits per byte, so the literal holds 512 characters and byte 10 is
    // written as 0A.
    std::snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  db_->Execute("INSERT INTO T_WERTE (NR, DATEN, NOTIZ) VALUES (10, x'" + hex + "', 'Notiz')");

  // In a JSON row, raw bytes read as Windows-1252 text; a text blob as text.
  {
    const auto row = nlohmann::json::parse(QueryJson("SELECT DATEN, NOTIZ FROM T_WERTE WHERE NR = 10"));
    // Raw bytes in a JSON row come back as their Windows-1252 reading, converted to UTF-8.
    EXPECT_EQ(row["data"][0]["daten"].get<std::string>(), Cp1252ToUtf8(bytes));
    EXPECT_EQ(row["data"][0]["notiz"].get<std::string>(), "Notiz");
  }

  TClientResponse r = Query("/v2/stream", {"SELECT DATEN FROM T_WERTE WHERE NR = :NR", {{"NR", "10"}}});
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "application/octet-stream");
  EXPECT_EQ(client_->Decrypt(r.Body), bytes);
  // All columns of the first row, in order.
  r = Query("/v2/stream", {"SELECT NOTIZ, DATEN FROM T_WERTE WHERE NR = 10", {}});
  // The stream concatenates every column of the first row, in select order, before encrypting.
  EXPECT_EQ(client_->Decrypt(r.Body), "Notiz" + bytes);
  r = Query("/v2/stream", {"SELECT DATEN FROM T_WERTE WHERE NR = 99", {}});
  EXPECT_EQ(r.Status, 200);
  // No row gives 200 with an empty body, compared without decrypting.
  EXPECT_EQ(r.Body, "");

  // Plain: not encrypted, the last column.
  r = Query("/v2/plainstream", {"SELECT NOTIZ, DATEN FROM T_WERTE WHERE NR = :NR", {{"NR", "10"}}});
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "application/octet-stream");
  // Plain stream sends only the last column, unencrypted.
  EXPECT_EQ(r.Body, bytes);
  r = Query("/v2/plainstream", {"SELECT DATEN FROM T_WERTE WHERE NR = 99", {}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "");
  // Once the body is sent, nothing stays attached.
  r = Query("/v2/plainstream", {"SELECT DATEN FROM T_WERTE WHERE NR = 10", {}});
  EXPECT_EQ(r.Body, bytes);
  int left = RequestAttachments();
  // Polls for up to 1200 × 50 ms = 60 s.
  for (int i = 0; i < 1200 && left != 0; ++i) {  // the server releases it right after sending
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = RequestAttachments();
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(Query("/v2/query", {"SELECT NR FROM T_WERTE WHERE NR = 10", {}}).Status, 200);
  // Removes row 10 again so other tests still see only rows 1 to 3.
  db_->Execute("DELETE FROM T_WERTE WHERE NR = 10");
}

TEST_F(WebApiDbTest, AnnouncementHeaderReplacesThePlatformAddress) {
  TKonfiguration& k = Konfiguration();
  k.SetWebplattformURL("https://alt.example");
  const std::string body = R"({"sql":"SELECT 1 FROM RDB$DATABASE"})";
  auto announce = [&](const std::string& json) {
    // The announcement travels in the x-qx-platform header as encrypted JSON with a url field,
    // next to an ordinary query.
    return client_->PostEncrypted("/v2/query", body, {{"x-qx-platform", client_->EncryptHeader(json)}});
  };
  EXPECT_EQ(announce(R"({"url":"https://neu.example"})").Status, 200);
  EXPECT_FALSE(k.MatchesWebplattformURL("https://alt.example"));
  // The change was saved; later requests that change nothing write no file.
  ASSERT_TRUE(std::filesystem::exists(k.FileName()));
  std::filesystem::remove(k.FileName());
  // A trailing slash or the http scheme count as the same address: the request succeeds and no
  // configuration file is written.
  for (const char* same : {R"({"url":"https://neu.example/"})", R"({"url":"http://neu.example"})"}) {
    EXPECT_EQ(announce(same).Status, 200);
    EXPECT_FALSE(std::filesystem::exists(k.FileName())) << same;
  }
  EXPECT_TRUE(k.MatchesWebplattformURL("https://neu.example")) << k.FWebplattformURL.get();
  // In DevMode an announced address is ignored.
  k.DevMode = true;
  EXPECT_EQ(announce(R"({"url":"https://dev.example"})").Status, 200);
  EXPECT_TRUE(k.MatchesWebplattformURL("https://neu.example")) << k.FWebplattformURL.get();
  k.DevMode = false;
  // JSON without a url leaves the address as it is.
  EXPECT_EQ(announce(R"({"other":"x"})").Status, 200);
  EXPECT_TRUE(k.MatchesWebplattformURL("https://neu.example")) << k.FWebplattformURL.get();

  // A header that is not JSON fails the whole request with the plain 500, and the address stays.
  const TClientResponse r = announce("keine JSON-Angabe");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, kBadRequestBody);
  EXPECT_TRUE(k.MatchesWebplattformURL("https://neu.example")) << k.FWebplattformURL.get();
}

TEST_F(WebApiDbTest, AnnouncedAddressesThatTheFileCannotHoldAreNotStored) {
  TKonfiguration& k = Konfiguration();
  k.SetWebplattformURL("https://alt.example");
  // Set so that, after the file is read back below, it can be seen that no injected
  // SICHERHEITSSCHLUESSEL line overwrote it.
  k.Sicherheitsschluessel = kTestKey;
  // With no file present, each refused address can be checked by the file staying absent.
  std::filesystem::remove(k.FileName());
  const std::string body = R"({"sql":"SELECT 1 AS A FROM RDB$DATABASE"})";
  // JSON escapes: the decoded url holds CR LF, a tab, a DEL, or a character
  // Windows-1252 does not have.
  const char* refused[] = {
      R"({"url":"https://neu.example\r\nSICHERHEITSSCHLUESSEL=\r\nDATENBANKPFAD=fremd:/x.fdb"})",
      R"({"url":"https://neu.example\nSICHERHEITSSCHLUESSEL=x"})",
      R"({"url":"https://neu.example\r"})",
      R"({"url":"https://neu.example\tx"})",
      R"({"url":"https://neu.example/\u007F"})",
      R"({"url":"https://neu.example/\u0000"})",
      R"({"url":"https://neu.example/\u221E"})",
  };
  for (const char* json : refused) {
    const TClientResponse r =
        client_->PostEncrypted("/v2/query", body, {{"x-qx-platform", client_->EncryptHeader(json)}});
    EXPECT_EQ(r.Status, 200) << json;
    EXPECT_EQ(client_->Decrypt(r.Body).substr(0, 20), R"({"data":[{"a":"1"}],)") << json;
    EXPECT_EQ(k.FWebplattformURL.get(), "http://alt.example") << json;
    EXPECT_FALSE(std::filesystem::exists(k.FileName())) << json;
  }
  // Characters of the code page are stored.
  const TClientResponse r = client_->PostEncrypted(
      "/v2/query", body,
      {{"x-qx-platform", client_->EncryptHeader(R"({"url":"https://neu.example/Stra\u00DFe\u20AC"})")}});
  EXPECT_EQ(r.Status, 200);
  // Characters Windows-1252 has are taken and held in memory as UTF-8.
  EXPECT_EQ(k.FWebplattformURL.get(),
            "http://neu.example/Stra\xC3\x9F"
            "e\xE2\x82\xAC");
  // Reading the written file back gives the same address and keeps the key, so the file
  // round-trips these characters.
  k.LoadFromFile();
  EXPECT_EQ(k.FWebplattformURL.get(),
            "http://neu.example/Stra\xC3\x9F"
            "e\xE2\x82\xAC");
  EXPECT_EQ(k.Sicherheitsschluessel.get(), kTestKey);
}

TEST_F(WebApiDbTest, ConnectionsAreCountedAndRefreshesPosted) {
  // The context of this suite runs in session-0 mode: no refresh posted.
  std::atomic<int> posts{0};
  // Counts each call; the context starts in session-0 mode, where the first query must post
  // nothing.
  context_->PostRefreshUI = [&] { posts++; };
  EXPECT_EQ(QueryJson("SELECT 1 AS A FROM RDB$DATABASE").substr(0, 9), R"({"data":[)");
  EXPECT_EQ(posts.load(), 0);
  context_->Session0 = false;
  EXPECT_EQ(QueryJson("SELECT 1 AS A FROM RDB$DATABASE").substr(0, 9), R"({"data":[)");
  // Polls up to 6000 × 10 ms = 60 s for the connection count to drop back to zero.
  for (int i = 0; i < 6000 && context_->OpenConnections.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(context_->OpenConnections.load(), 0);
  // At least one post when the connection is accepted and one when it closes.
  EXPECT_GE(posts.load(), 2);  // accepted and closed
  // Both are set back so later tests again run in session-0 mode with no callback.
  context_->Session0 = true;
  context_->PostRefreshUI = nullptr;
}

}  // namespace
}  // namespace tarvo::testing_web
