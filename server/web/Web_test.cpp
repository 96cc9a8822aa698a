/*
 * Exercises the web module's error answers, its Basic credential check and its route lookup
 * through TWebModul's static helpers and FindRoute, plus whole requests through HandleRequest.
 * ErrorAnswer turns a failure message into a status and the user's text. Each EWebModule error
 * type carries its own status, reason phrase, encryption flag and answer text. CheckTransactionId
 * compares the Authorization header with the configured key. Tests that need a key write
 * Konfiguration().Sicherheitsschluessel, a process-wide setting that stays as the last test left
 * it.
 */
#include "server/web/Web.h"

#include <gtest/gtest.h>

#include "common/Konfiguration.h"
#include "server/protocol/Envelope.h"
#include "server/web/Routes.h"
#include "server/web/WebError.h"

namespace tarvo::server {
namespace {

TEST(WebModulTest, ErrorAnswerExtractsTheUserText) {
  // Each case holds the database message, the status ErrorAnswer must give (951 when the message
  // holds "ERR:" in upper case, else 950) and the text it must return.
  struct Case {
    std::string message;
    int status;
    std::string text;
  };
  // Traced: "a ERR:  x  y  " gives 951 with "x  y", the blanks around the text cut but inner ones
  // kept. "ERR: erst ERR: zweit" cuts at the first marker only. A 950 message comes back whole,
  // location lines included, and "err: klein" shows that the marker's case matters. In the "\r\n"
  // case the carriage return before a dropped location line goes with it.
  const Case cases[] = {
      {"exception 1\nE_X\nFehler ERR: Kunde gesperrt", 951, "Kunde gesperrt"},
      {"Fehler ERR:Kunde gesperrt", 951, "gesperrt"},
      {"Fehler ERR:XY", 951, "ERR:XY"},
      {"a ERR:  x  y  ", 951, "x  y"},
      {"ERR: erst ERR: zweit", 951, "erst ERR: zweit"},
      // The database's location lines are not part of the user's text.
      {"exception 1\nE_X\nFehler ERR: Kunde gesperrt\nAt procedure 'P_GESPERRT' line: 1, col: 58", 951,
       "Kunde gesperrt"},
      {"Fehler ERR: Kunde gesperrt\r\nAt trigger 'T_X' line: 3, col: 5\nAt procedure 'P' line: 1, col: 1", 951,
       "Kunde gesperrt"},
      {"ERR: Kunde gesperrt\nAt block line: 1, col: 42", 951, "Kunde gesperrt"},
      {"ERR:XY\nAt procedure 'P_X' line: 1, col: 58", 951, "ERR:XY"},
      // Other lines stay, also one that merely begins with "At".
      {"ERR: Kunde\ngesperrt\nAt home\nAt function 'F' line: 2, col: 9", 951, "Kunde\ngesperrt\nAt home"},
      {"Table unknown\nGIBT_ES_NICHT", 950, "Table unknown\nGIBT_ES_NICHT"},
      {"Fehler\nAt procedure 'P' line: 1, col: 1", 950, "Fehler\nAt procedure 'P' line: 1, col: 1"},
      {"err: klein", 950, "err: klein"},
      {"", 950, ""},
  };
  for (const auto& c : cases) {
    // Unpacks the pair ErrorAnswer returns; streaming the message names the failing case.
    const auto [status, text] = TWebModul::ErrorAnswer(c.message);
    EXPECT_EQ(status, c.status) << c.message;
    EXPECT_EQ(text, c.text) << c.message;
  }
}

TEST(WebModulTest, TheAnswerToAnErrorFollowsItsType) {
  struct Case {
    const char* name;
    const EWebModule& error;
    int status;
    std::string reason;
    bool encrypted;
    std::string text;
  };
  // Default-constructed, its answer text is kBadRequestText, the same text the pipeline test
  // expects for an unreadable body.
  const EBadRequest badRequest;
  const ESocketError socket("Connection reset by peer");
  const EActionFailed userError("exception 1\nFehler ERR: Kunde gesperrt");
  const EActionFailed failed("Table unknown");
  // The message no longer decides: a failure that reads "Bad Request" is a
  // failed action like any other.
  const EActionFailed readsLikeBadRequest("Bad Request");
  // Expected per type: EBadRequest and ESocketError answer 500 in plain text with an empty reason.
  // EActionFailed is encrypted, with 951 and reason "ERR" when its message holds "ERR:", otherwise
  // 950 and "Error".
  const Case cases[] = {
      {"bad request", badRequest, 500, "", false, kBadRequestText},
      {"socket", socket, 500, "", false, "Socketfehler"},
      // The user text is ErrorAnswer's, the one home of the "ERR:" rule.
      {"ERR:", userError, 951, "ERR", true, TWebModul::ErrorAnswer(userError.what()).second},
      {"failed", failed, 950, "Error", true, "Table unknown"},
      {"\"Bad Request\"", readsLikeBadRequest, 950, "Error", true, "Bad Request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Status(), c.status) << c.name;
    EXPECT_EQ(c.error.Reason(), c.reason) << c.name;
    EXPECT_EQ(c.error.Encrypted(), c.encrypted) << c.name;
    EXPECT_EQ(c.error.AnswerText(), c.text) << c.name;
  }
}

TEST(WebModulTest, PipelineAnswersErrorsByType) {
  // The invoke action needs no database: an unreadable body and an unknown
  // method go through the whole pipeline.
  Konfiguration().Sicherheitsschluessel = "geheim";
  // A default ServerContext with no database is enough, since only the invoke action is reached.
  ServerContext context;
  TWebModul module(context);
  auto invoke = [&](const std::string& body) {
    TWebRequest request;
    request.Method = "POST";
    request.PathInfo = "/v2/invoke";
    // The key serves as both user name and password, the pair CheckTransactionId accepts.
    request.Headers.emplace_back("Authorization", "Basic " + envelope::Base64EncodeMime("geheim:geheim"));
    // The body travels encrypted with the key and Base64-encoded, the form the module decrypts
    // before it reads JSON.
    request.Content = envelope::EncryptToBase64("geheim", body);
    TWebResponse response;
    module.HandleRequest(request, response);
    return response;
  };
  // Not JSON: the reader raises EBadRequest, answered 500 with kBadRequestText in clear.
  TWebResponse r = invoke("kein json");
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.Content, kBadRequestText);

  // A well-formed request for an unknown method fails as an action; its message puts "Invoke"
  // before the method name and is sent encrypted with 950.
  r = invoke(R"({"method":"Gibtsnicht","params":{}})");
  EXPECT_EQ(r.StatusCode, 950);
  EXPECT_EQ(r.ReasonPhrase, "Error");
  EXPECT_EQ(envelope::DecryptFromBase64("geheim", r.Content), "Methode InvokeGibtsnicht nicht gefunden");

  // The method name itself carries "ERR:", so the failure message does too, and the status becomes
  // 951 with reason "ERR".
  r = invoke(R"({"method":"ERR: Gibtsnicht","params":{}})");
  EXPECT_EQ(r.StatusCode, 951);
  EXPECT_EQ(r.ReasonPhrase, "ERR");
  EXPECT_EQ(envelope::DecryptFromBase64("geheim", r.Content),
            TWebModul::ErrorAnswer("Methode InvokeERR: Gibtsnicht nicht gefunden").second);
}

TEST(WebModulTest, CheckTransactionIdTakesKeyAsUserAndPassword) {
  // A key with a colon can never pass: "ge:heim:ge:heim" splits at the first colon into user "ge"
  // and password "heim:ge:heim", and neither equals the key.
  Konfiguration().Sicherheitsschluessel = "ge:heim";
  auto basic = [](const std::string& pair) { return envelope::Base64EncodeMime(pair); };
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {"Basic " + basic("ge:heim:ge:heim"), false},  // the user name ends at the first colon
      {"", false},
      {"Basic", false},
      {"Basic " + basic("ge"), false},
      {"Basic " + basic("GE:heim:GE:heim"), false},
  };
  for (const auto& c : cases) {
    TWebRequest r;
    // The empty case sends no Authorization header at all.
    if (!c.header.empty()) r.Headers.emplace_back("Authorization", c.header);
    EXPECT_EQ(TWebModul::CheckTransactionId(r), c.ok) << c.header;
  }
  Konfiguration().Sicherheitsschluessel = "geheim";
  // The scheme word is matched without regard to case ("basic" passes) but must be followed by a
  // blank ("Basicx" fails). User and password must each equal the key exactly, with no extra
  // colon.
  const Case plain[] = {
      {"Basic " + basic("geheim:geheim"), true},
      {"basic " + basic("geheim:geheim"), true},
      // Only the Basic scheme carries the key.
      {"Anything " + basic("geheim:geheim"), false},
      {"Bearer " + basic("geheim:geheim"), false},
      {"Basicx " + basic("geheim:geheim"), false},
      {"Basic " + basic("geheim:geheimx"), false},
      {"Basic " + basic("geheimx:geheim"), false},
      {"Basic " + basic("gehei:geheim"), false},
      {"Basic " + basic("geheim:Geheim"), false},
      {"Basic " + basic("geheim:geheim:"), false},
      {"Basic " + basic(":"), false},
  };
  for (const auto& c : plain) {
    TWebRequest r;
    // Lower-case header name: Authorization is still found.
    r.Headers.emplace_back("authorization", c.header);
    EXPECT_EQ(TWebModul::CheckTransactionId(r), c.ok) << c.header;
  }
  // An empty key admits empty credentials.
  Konfiguration().Sicherheitsschluessel = "";
  TWebRequest r;
  r.Headers.emplace_back("Authorization", "Basic " + basic(":"));
  EXPECT_TRUE(TWebModul::CheckTransactionId(r));
}

TEST(WebModulTest, ActionTableMatchesMethodAndWholePathWithoutCase) {
  struct Case {
    const char* method;
    const char* path;
    const char* action;  // nullptr: none
  };
  // A route matches only a method spelt exactly as in the table ("post" finds nothing) and a path
  // equal to the whole entry in any letter case. A trailing slash or extra letters find nothing.
  const Case cases[] = {
      {"POST", "/v2/query", "V2QueryHandler"},
      {"POST", "/V2/QUERY", "V2QueryHandler"},
      {"GET", "/v2/query", nullptr},
      {"POST", "/v2/query/", nullptr},
      {"POST", "/v2/queryx", nullptr},
      {"POST", "/v2/querybatch", "V2QueryBatchHandler"},
      {"POST", "/v2/Stream", "V2StreamHandler"},
      {"POST", "/v2/plainstream", "V2PlainStreamHandler"},
      {"post", "/v2/query", nullptr},
  };
  for (const auto& c : cases) {
    const auto* a = FindRoute(c.method, c.path);
    if (c.action) {
      ASSERT_NE(a, nullptr) << c.method << " " << c.path;
      EXPECT_STREQ(a->Name, c.action);
    } else {
      EXPECT_EQ(a, nullptr) << c.method << " " << c.path;
    }
  }
  // Only GET and HEAD of "/" go without credentials; POST "/" and GET of any other path need them,
  // whether routed or not.
  EXPECT_FALSE(TWebModul::NeedsCredentials("GET", "/"));
  // The status page, asked with GET or HEAD, is not in the table: the
  // listener serves it beside the modules.
  EXPECT_EQ(FindRoute("GET", "/"), nullptr);
  EXPECT_FALSE(TWebModul::NeedsCredentials("HEAD", "/"));
  EXPECT_TRUE(TWebModul::NeedsCredentials("POST", "/"));
  EXPECT_TRUE(TWebModul::NeedsCredentials("GET", "/v2/"));
  EXPECT_TRUE(TWebModul::NeedsCredentials("GET", "/execute"));
}

}  // namespace
}  // namespace tarvo::server
