// Requests over loopback against a real database, with MON$ATTACHMENTS and
// MON$TRANSACTIONS as the witnesses: every read keeps what its statements
// wrote, requests reuse attachments and leave no transaction behind, a
// dead attachment never reaches the platform, the path and Stop are
// honoured, a database that refuses attachments or never answers.
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "server/protocol/Token.h"
#include "server/web/AttachmentPool.h"
#include "server/web/DataModul.h"
#include "tests/server/E2EFixture.h"

namespace tarvo::testing_web {
namespace {

using namespace std::chrono_literals;
using server::TClientResponse;
using server::TRequestStatement;
using server::TTarvoClient;

const char* const kPoolSchema[] = {
    "CREATE TABLE T_POOL (WO VARCHAR(40))",
    "CREATE PROCEDURE P_EIN (WO VARCHAR(40)) RETURNS (N INTEGER) AS BEGIN "
    "INSERT INTO T_POOL (WO) VALUES (:WO); N = 1; END",
    "CREATE PROCEDURE P_EIN_SEL (WO VARCHAR(40)) RETURNS (N INTEGER) AS BEGIN "
    "INSERT INTO T_POOL (WO) VALUES (:WO); N = 1; SUSPEND; END",
    "CREATE PROCEDURE P_EIN_BLOB (WO VARCHAR(40)) RETURNS (B BLOB SUB_TYPE 0) AS BEGIN "
    "INSERT INTO T_POOL (WO) VALUES (:WO); B = 'xyz'; SUSPEND; END",
    "CREATE TABLE T_SPERRE (NR INTEGER)",
    "CREATE EXCEPTION E_SPERRE 'Datenbank gesperrt'",
    "CREATE TRIGGER T_SPERRE_CONNECT ON CONNECT AS BEGIN "
    "IF (EXISTS (SELECT 1 FROM T_SPERRE)) THEN EXCEPTION E_SPERRE; END",
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// One number from a statement on a connection of its own.
int64_t Number(const std::string& connection, const std::string& sql) {
  db::TIBRDATABASE c;
  c.SetDatabaseName(connection);
  c.Open();
  db::TIBRQuery q(c);
  q.SetSQL(sql);
  q.Open();
  return q.AsInteger(0);
}

class PooledRequestsDbTest : public WebServerTest {
 protected:
  static void SetUpTestSuite() {
    WebServerTest::SetUpTestSuite();
    for (const char* statement : kPoolSchema) db_->Execute(statement);
    // A short idle time, so the release of idle attachments shows.
    server_->Stop();
    context_->Attachments = std::make_shared<server::TAttachmentPool>(
        server::TAttachmentPool::Options{.idleTime = 300ms, .interval = 50ms});
    server_->Start();
  }
  void SetUp() override {
    WebServerTest::SetUp();
    Konfiguration().DbPool = true;
  }
  void TearDown() override {
    Konfiguration().DbPool = true;
    WebServerTest::TearDown();
  }
  void Restart() {
    server_->Stop();
    server_->Start();
    client_ = std::make_unique<TTarvoClient>(Url(), kTestKey);
  }

  server::TAttachmentPool& Pool() { return *context_->Attachments; }
  // The attachment that served a one-row query.
  int64_t ServingAttachment() {
    const std::string json = QueryJson("SELECT CURRENT_CONNECTION AS C FROM RDB$DATABASE");
    std::smatch m;
    if (!std::regex_search(json, m, std::regex(R"x("c":"(\d+)")x"))) {
      ADD_FAILURE() << json;
      return 0;
    }
    return std::stoll(m[1]);
  }
  int64_t OnDb(const std::string& sql) { return Number(db_->Connection(), sql); }
  int64_t Rows(const std::string& wo) { return OnDb("SELECT COUNT(*) FROM T_POOL WHERE WO = '" + wo + "'"); }
  int64_t TransactionsOf(int64_t attachment) {
    return OnDb("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = " + std::to_string(attachment));
  }
  int64_t AttachedNow(int64_t attachment) {
    return OnDb("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(attachment));
  }
};

TEST_F(PooledRequestsDbTest, EveryReadKeepsWhatItsStatementsWrote) {
  const std::string select = server::Md5Hex(server::TStatementTokens::Select);
  struct Road {
    const char* path;
    std::string sql;
    std::string wo;
  };
  const std::vector<Road> roads = {
      {"/v2/query", "INSERT INTO T_POOL (WO) VALUES ('query-returning') RETURNING WO", "query-returning"},
      {"/v2/query", "EXECUTE PROCEDURE P_EIN('query-execute')", "query-execute"},
      {"/v2/query", "SELECT N FROM P_EIN_SEL('query-select')", "query-select"},
      {"/v2/querybatch", "EXECUTE PROCEDURE P_EIN('batch-execute')", "batch-execute"},
      {"/v2/stream", "SELECT N FROM P_EIN_SEL('stream-select')", "stream-select"},
      {"/v2/plainstream", "SELECT N FROM P_EIN_SEL('plain-value')", "plain-value"},
      {"/v2/plainstream", "SELECT B FROM P_EIN_BLOB('plain-blob')", "plain-blob"},
      {"/execute", "SELECT N FROM P_EIN_SEL('legacy-select')", "legacy-select"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(std::string(road.path) + " " + road.sql);
    TClientResponse r;
    if (std::string(road.path) == "/execute") {
      r = client_->Send("POST", "/execute", "statement=" + select + "&sql=" + server::token::UrlEncode(road.sql));
      EXPECT_NE(r.Body.find("\"n\":\"1\""), std::string::npos) << r.Body;
    } else if (std::string(road.path) == "/v2/querybatch") {
      r = client_->PostEncrypted(road.path, TTarvoClient::BatchBody({{road.sql, {}}}));
    } else {
      r = Query(road.path, {road.sql, {}});
    }
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(Rows(road.wo), 1);
  }

  // A failed statement's own work is undone by the server; what the
  // statements before it did in the request stays.
  const TClientResponse r = client_->PostEncrypted(
      "/v2/querybatch",
      TTarvoClient::BatchBody({{"SELECT N FROM P_EIN_SEL('batch-before-error')", {}}, {"SELECT X FROM T_FEHLT", {}}}));
  EXPECT_EQ(r.Status, 950);
  EXPECT_EQ(Rows("batch-before-error"), 1);
}

TEST_F(PooledRequestsDbTest, RequestsReuseAnAttachmentAndLeaveNoTransaction) {
  const int64_t first = ServingAttachment();
  const int64_t second = ServingAttachment();
  EXPECT_EQ(first, second);
  EXPECT_EQ(TransactionsOf(first), 0);
  EXPECT_EQ(Pool().InUseCount(), 0u);

  // Switched off, each request attaches and detaches on its own; the pool
  // keeps only the attachment that holds the database open.
  Konfiguration().DbPool = false;
  const int64_t own = ServingAttachment();
  const int64_t ownToo = ServingAttachment();
  EXPECT_NE(own, first);
  EXPECT_NE(ownToo, own);
  EXPECT_EQ(AttachedNow(own), 0);
  EXPECT_EQ(AttachedNow(ownToo), 0);
}

TEST_F(PooledRequestsDbTest, ADeadAttachmentNeverReachesThePlatform) {
  const int64_t before = ServingAttachment();
  // Every attachment of the server ends (an administrator, or a restart of
  // the database server between two requests).
  db_->Execute("DELETE FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  const int64_t after = ServingAttachment();
  EXPECT_NE(after, 0);
  EXPECT_NE(after, before);
}

TEST_F(PooledRequestsDbTest, ConcurrentRequestsNeedNoMoreThanTheirPeakAndIdleOnesGoDownToOne) {
  Pool().ResetPeak();
  constexpr int kClients = 8;
  std::vector<int> status(kClients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      TTarvoClient client(Url(), kTestKey);
      status[i] =
          client.PostEncrypted("/v2/query", TTarvoClient::StatementBody({"SELECT MAX(X) FROM P_LANGSAM(100000)", {}}))
              .Status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  const int64_t peak = static_cast<int64_t>(Pool().PeakInUse());
  EXPECT_GE(peak, 1);
  EXPECT_LE(db_->OtherAttachments(), peak + 1);
  EXPECT_TRUE(WaitFor([&] { return db_->OtherAttachments() == 1; }));
}

TEST_F(PooledRequestsDbTest, ChangedPathEmptiesThePoolAndStopDetachesEverything) {
  ThrowawayDatabase second;
  second.Execute("CREATE TABLE T_ZWEITE (NR INTEGER)");
  ServingAttachment();
  Konfiguration().Datenbankpfad = second.Connection();
  EXPECT_EQ(QueryJson("SELECT COUNT(*) AS N FROM T_ZWEITE").substr(0, 20), R"({"data":[{"n":"0"}],)");
  EXPECT_TRUE(WaitFor([&] { return db_->OtherAttachments() == 0; }));

  // Stop ("Anhalten"): nothing stays attached, so the database can be shut
  // down; a new start serves again.
  server_->Stop();
  EXPECT_EQ(second.OtherAttachments(), 0);
  Konfiguration().Datenbankpfad = db_->Connection();
  Restart();
  EXPECT_NE(ServingAttachment(), 0);
}

TEST_F(PooledRequestsDbTest, ADatabaseThatRefusesAttachmentsIsServedByThePooledOnes) {
  // Warm the pool with a few attachments.
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < 4; ++i)
      warm.emplace_back([&] {
        TTarvoClient client(Url(), kTestKey);
        client.PostEncrypted("/v2/query", TTarvoClient::StatementBody({"SELECT MAX(X) FROM P_LANGSAM(50000)", {}}));
      });
    for (auto& t : warm) t.join();
  }
  ASSERT_GE(Pool().IdleCount(), 1u);
  db::TIBRDATABASE keeper;  // attached before the refusal, to lift it again
  keeper.SetDatabaseName(db_->Connection());
  keeper.Open();
  db_->Execute("INSERT INTO T_SPERRE (NR) VALUES (1)");

  constexpr int kClients = 64;
  std::vector<TClientResponse> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      TTarvoClient client(Url(), kTestKey);
      answers[i] =
          client.PostEncrypted("/v2/query", TTarvoClient::StatementBody({"SELECT 1 AS A FROM RDB$DATABASE", {}}));
    });
  }
  for (auto& t : threads) t.join();
  int served = 0;
  for (auto& a : answers) {
    if (a.Status == 200) {
      ++served;
    } else if (a.Status == 950) {
      EXPECT_NE(client_->Decrypt(a.Body).find("Datenbank gesperrt"), std::string::npos) << client_->Decrypt(a.Body);
    } else {
      EXPECT_EQ(a.Status, 503) << a.Body;
    }
  }
  EXPECT_GE(served, 1);

  db::TIBRQuery lift(keeper);
  lift.SetSQL("DELETE FROM T_SPERRE");
  lift.ExecSQL();
  keeper.Commit();
}

TEST_F(PooledRequestsDbTest, ADatabaseThatNeverAnswersEndsInAnErrorAndDoesNotHoldUpStop) {
  // Accepts connections (the backlog does) and never answers.
  Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
  const std::string path = "127.0.0.1/" + std::to_string(silent.address().port()) + ":/tmp/nie.fdb";
  Konfiguration().Datenbankpfad = path;
  TClientResponse r = Query("/v2/query", {"SELECT 1 FROM RDB$DATABASE", {}});
  EXPECT_EQ(r.Status, 950) << r.Body;

  // A request waiting for it while the listener stops: Stop returns once
  // the attach gave up, and the request has its answer.
  std::atomic<int> status{-1};
  const std::string url = Url();
  std::thread waiting([&] {
    try {
      TTarvoClient client(url, kTestKey);
      status =
          client.PostEncrypted("/v2/query", TTarvoClient::StatementBody({"SELECT 1 FROM RDB$DATABASE", {}})).Status;
    } catch (const std::exception&) {
      status = 0;  // the connection ended without an answer
    }
  });
  // The request is attaching.
  const bool attaching = WaitFor([&] { return Pool().InUseCount() >= 1; });
  if (!attaching) waiting.join();
  ASSERT_TRUE(attaching);
  server_->Stop();
  waiting.join();
  EXPECT_NE(status.load(), 200);
  EXPECT_NE(status.load(), -1);
  EXPECT_EQ(Pool().InUseCount(), 0u);
  Konfiguration().Datenbankpfad = db_->Connection();
  Restart();
  EXPECT_NE(ServingAttachment(), 0);
}

}  // namespace
}  // namespace tarvo::testing_web
