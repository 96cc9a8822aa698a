// What clients can and cannot do to the listener, over real HTTP on
// loopback: credentials are checked before any body byte, bodies are
// bounded or streamed, reading and writing have deadlines, one peer address
// holds a bounded number of connections, busy modules are waited for
// briefly, the request framing is strict, and a write batch survives a
// client that only half-closes.
#include <gtest/gtest.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "server/protocol/Envelope.h"
#include "server/protocol/TarvoClient.h"
#include "server/web/Web.h"
#include "server/web/WebServer.h"
#include "tests/server/E2EFixture.h"

namespace tarvo::testing_web {
namespace {

using namespace std::chrono_literals;
using server::TTarvoClient;

// Polls `done` until it holds or `limit` has passed.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A raw connection, optionally from another loopback address.
std::unique_ptr<Poco::Net::StreamSocket> Connect(int port, const std::string& from = "127.0.0.1") {
  auto s = std::make_unique<Poco::Net::StreamSocket>();
  s->impl()->bind(Poco::Net::SocketAddress(from, 0), false);
  s->connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(10, 0));
  return s;
}

void SendAll(Poco::Net::StreamSocket& s, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) at += s.sendBytes(text.data() + at, static_cast<int>(text.size() - at), MSG_NOSIGNAL);
}

// Everything the server sends until it closes (or `limit` passes).
std::string ReadAnswer(Poco::Net::StreamSocket& s, std::chrono::seconds limit = 20s) {
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  try {
    while (std::chrono::steady_clock::now() < end) {
      s.setReceiveTimeout(Poco::Timespan(1, 0));
      int n = 0;
      try {
        n = s.receiveBytes(buf, sizeof buf);
      } catch (const Poco::TimeoutException&) {
        continue;
      }
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  } catch (const Poco::Exception&) {
    // A reset after the answer: what came before counts.
  }
  return answer;
}

// The final answer, after any interim "100 Continue".
std::string FinalAnswer(const std::string& answer) {
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  size_t at = 0;
  while (answer.compare(at, kContinue.size(), kContinue) == 0) at += kContinue.size();
  return answer.substr(at);
}

int StatusOf(const std::string& answer) {
  const std::string final = FinalAnswer(answer);
  return final.size() >= 12 && final.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(final.c_str() + 9) : 0;
}

std::string BodyOf(const std::string& answer) {
  const std::string final = FinalAnswer(answer);
  const size_t at = final.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : final.substr(at + 4);
}

std::string Authorization() { return TTarvoClient("http://x", kTestKey).Authorization(); }

// A POST head; `length` < 0 leaves Content-Length out.
std::string PostHead(const std::string& path, long long length, const std::string& extra = "",
                     bool credentials = true) {
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (credentials) head += "Authorization: " + Authorization() + "\r\n";
  if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  return head + extra + "\r\n";
}

std::string Encrypted(const std::string& json) { return server::envelope::EncryptToBase64(kTestKey, json); }

std::string RandomBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

// The listener in a process of its own (production limits), so that its
// memory can be read from outside.
class HostProcess {
 public:
  // `maxDescriptors` > 0: the process may open no more descriptors.
  explicit HostProcess(const std::string& database, int maxDescriptors = 0)
      : ph_(maxDescriptors > 0
                ? Poco::Process::launch(
                      "prlimit",
                      {"--nofile=" + std::to_string(maxDescriptors), TARVO_WEBSERVER_HOST, "0", database, kTestKey},
                      &in_, &out_, nullptr)
                : Poco::Process::launch(TARVO_WEBSERVER_HOST, {"0", database, kTestKey}, &in_, &out_, nullptr)) {
    Poco::PipeInputStream fromHost(out_);
    std::string ready;
    fromHost >> ready >> port_;
    if (ready != "READY") port_ = 0;
  }
  ~HostProcess() {
    in_.close();
    ph_.wait();
  }
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Peak resident memory so far, in kB.
  long PeakKb() const {
    std::ifstream in("/proc/" + std::to_string(ph_.id()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  Poco::Pipe in_, out_;
  Poco::ProcessHandle ph_;
  int port_ = 0;
};

class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = std::make_unique<ThrowawayDatabase>(); }
  static void TearDownTestSuite() { db_.reset(); }

  // Each test owns the rows it writes (NR 500 and above, a range of its
  // own) and starts without those of the tests before it, so the suite
  // runs in one process too, and repeated.
  void SetUp() override {
    db_->Execute("DELETE FROM T_WERTE WHERE NR >= 500");
    TKonfiguration& k = Konfiguration();
    k.TarvoServerPort = "0";
    k.Sicherheitsschluessel = kTestKey;
    k.Datenbankpfad = db_->Connection();
    k.DevMode = false;
    context_.Session0 = true;
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Short deadlines, so that the tests see them pass.
  static server::TListenerLimits ShortLimits() {
    server::TListenerLimits l;
    l.HeadTimeout = 1s;
    l.BodyTimeout = 1s;
    l.BodyMinRate = 1 << 20;
    l.WriteTimeout = 1s;
    l.WriteMinRate = int64_t(64) << 20;
    l.StopGrace = 1s;
    l.MaxBodyBytes = 1 << 20;
    return l;
  }
  void StartServer(const server::TListenerLimits& limits) {
    server_ = std::make_unique<server::TWebServer>(context_, limits);
    server_->Start();
  }
  int Port() const { return server_->Port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::string OneRowQuery(const std::string& url) const {
    TTarvoClient client(url, kTestKey);
    client.SetTimeoutSeconds(20);
    try {
      const auto r = client.PostEncrypted("/v2/query", R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})");
      return r.Status == 200 ? client.Decrypt(r.Body).substr(0, 23) : std::to_string(r.Status);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  static int Rows(const std::string& where) {
    db::TIBRDATABASE c;
    c.SetDatabaseName(db_->Connection());
    c.Open();
    db::TIBRQuery q(c);
    q.SetSQL("SELECT COUNT(*) FROM T_WERTE WHERE " + where);
    q.Open();
    const int n = static_cast<int>(q.AsInteger(0));
    q.Close();
    c.Close();
    return n;
  }

  static std::unique_ptr<ThrowawayDatabase> db_;
  server::ServerContext context_;
  std::unique_ptr<server::TWebServer> server_;
};
std::unique_ptr<ThrowawayDatabase> ListenerTest::db_;

// The start of a one-row answer (the "meta" member follows).
constexpr const char* kOneRow = R"({"data":[{"eins":"1"}],)";

// A request without valid Basic credentials gets its 401 while its body is
// still unsent; an authorised body above the limit gets 413 the same way.
TEST_F(ListenerTest, CredentialsAndSizeAreJudgedBeforeAnyBodyByte) {
  StartServer(ShortLimits());
  const std::string key = kTestKey;
  struct Case {
    std::string authorization;  // empty: no header
    const char* path;
    long long length;
    int status;
  };
  const Case cases[] = {
      {"", "/v2/executestream", 500ll << 20, 401},
      {"", "/v2/query", 500ll << 20, 401},
      {"Basic " + server::envelope::Base64EncodeMime("x:y"), "/v2/execute", 500ll << 20, 401},
      {"Bearer " + server::envelope::Base64EncodeMime(key + ":" + key), "/v2/query", 100, 401},
      {Authorization(), "/v2/query", (1 << 20) + 1, 413},
      {Authorization(), "/v2/executebatch", 500ll << 20, 413},
  };
  for (const Case& c : cases) {
    auto s = Connect(Port());
    std::string head =
        "POST " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.length) + "\r\n";
    if (!c.authorization.empty()) head += "Authorization: " + c.authorization + "\r\n";
    SendAll(*s, head + "\r\n");
    const std::string answer = ReadAnswer(*s);
    EXPECT_EQ(StatusOf(answer), c.status) << c.path << " " << c.authorization << "\n" << answer;
    if (c.status == 401) {
      EXPECT_EQ(BodyOf(answer), "Transaction-ID nicht korrekt");
    }
  }
  EXPECT_EQ(OneRowQuery(Url()), kOneRow);
}

// Four clients without credentials each push 64 MB at the server: its
// memory does not grow with what they send, and a normal request is
// answered meanwhile.
TEST_F(ListenerTest, UnauthenticatedUploadsDoNotGrowTheServer) {
  HostProcess host(db_->Connection());
  ASSERT_GT(host.Port(), 0);
  ASSERT_EQ(OneRowQuery(host.Url()), kOneRow);
  const long before = host.PeakKb();
  constexpr long long kUpload = 64ll << 20;
  std::atomic<int> uploading{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      try {
        auto s = Connect(host.Port());
        SendAll(*s, PostHead("/v2/executestream", kUpload, "", false));
        ++uploading;
        const std::string chunk(1 << 16, 'A');
        for (long long sent = 0; sent < kUpload; sent += static_cast<long long>(chunk.size())) SendAll(*s, chunk);
      } catch (const Poco::Exception&) {
        // The server closes after its 401 and a short drain.
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return uploading.load() == 4; }));
  EXPECT_EQ(OneRowQuery(host.Url()), kOneRow);
  for (auto& t : clients) t.join();
  const long growthKb = host.PeakKb() - before;
  EXPECT_LT(growthKb, 32 * 1024) << "peak grew by " << growthKb << " kB";
}

// The byte value of "/v2/executestream" goes to the blob in pieces: 64 MB
// arrive intact while the server's peak memory grows by a fraction of it.
TEST_F(ListenerTest, ExecuteStreamValueIsStreamedToTheBlob) {
  HostProcess host(db_->Connection());
  ASSERT_GT(host.Port(), 0);
  ASSERT_EQ(OneRowQuery(host.Url()), kOneRow);
  const std::string value = RandomBytes(64 << 20, 11);
  const std::string body = Encrypted(value);
  TTarvoClient client(host.Url(), kTestKey);
  const std::string command =
      client.EncryptHeader(R"j({"sql":"INSERT INTO T_WERTE (NR, DATEN) VALUES (501, :bytes)","params":{"bytes":""}})j");
  const long before = host.PeakKb();
  const auto r = client.Send("POST", "/v2/executestream", body, {{"x-qx-command", command}});
  const long growthKb = host.PeakKb() - before;
  ASSERT_EQ(r.Status, 200) << client.Decrypt(r.Body);
  EXPECT_EQ(client.Decrypt(r.Body), R"({"data":[]})");
  EXPECT_LT(growthKb, 24 * 1024) << "peak grew by " << growthKb << " kB";
  db::TIBRDATABASE c;
  c.SetDatabaseName(db_->Connection());
  c.Open();
  db::TIBRQuery q(c);
  q.SetSQL("SELECT DATEN FROM T_WERTE WHERE NR = 501");
  q.Open();
  EXPECT_TRUE(!q.Eof() && q.AsBytes(0) == value) << "stored blob differs";
  q.Close();
  c.Close();
}

// A stream body cut off or late ends the statement: nothing is stored.
TEST_F(ListenerTest, ExecuteStreamBodyThatStopsShortStoresNothing) {
  StartServer(ShortLimits());
  TTarvoClient client(Url(), kTestKey);
  const std::string command =
      client.EncryptHeader(R"j({"sql":"INSERT INTO T_WERTE (NR, DATEN) VALUES (502, :BYTES)","params":{"BYTES":""}})j");
  const std::string body = Encrypted(RandomBytes(300000, 3));
  auto s = Connect(Port());
  SendAll(*s, PostHead("/v2/executestream", static_cast<long long>(body.size()), "x-qx-command: " + command + "\r\n") +
                  body.substr(0, body.size() / 2));
  // The client neither sends the rest nor closes: the body deadline ends it.
  const std::string answer = ReadAnswer(*s);
  EXPECT_NE(StatusOf(answer), 200) << answer;
  EXPECT_EQ(Rows("NR = 502"), 0);
  EXPECT_EQ(OneRowQuery(Url()), kOneRow);
}

// A stream body past MaxStreamBodyBytes ends the statement, whether its
// length is announced (413 before any byte) or not (chunked, counted as it
// comes): nothing is stored.
TEST_F(ListenerTest, ExecuteStreamBodyPastItsLimitStoresNothing) {
  server::TListenerLimits limits = ShortLimits();
  limits.MaxStreamBodyBytes = 1 << 20;
  StartServer(limits);
  TTarvoClient client(Url(), kTestKey);
  const std::string command =
      client.EncryptHeader(R"j({"sql":"INSERT INTO T_WERTE (NR, DATEN) VALUES (505, :BYTES)","params":{"BYTES":""}})j");
  const std::string body = Encrypted(RandomBytes(2 << 20, 7));
  const std::string field = "x-qx-command: " + command + "\r\n";
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 0x10000) {
    const std::string piece = body.substr(at, 0x10000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  const std::string requests[] = {
      PostHead("/v2/executestream", static_cast<long long>(body.size()), field) + body,
      PostHead("/v2/executestream", -1, field + "Transfer-Encoding: chunked\r\n") + chunked + "0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    auto s = Connect(Port());
    try {
      SendAll(*s, request);
    } catch (const Poco::Exception&) {
      // The server gave up on the body before its end.
    }
    const std::string answer = ReadAnswer(*s);
    EXPECT_NE(StatusOf(answer), 200) << answer.substr(0, 300);
    EXPECT_EQ(Rows("NR = 505"), 0);
  }
  EXPECT_EQ(OneRowQuery(Url()), kOneRow);
}

// An encrypted "x-qx-command" of 64 KiB and more reaches the module; a
// header field beyond what any request needs gets the module's own answer.
TEST_F(ListenerTest, LongHeaderFieldsReachTheModule) {
  StartServer(ShortLimits());
  TTarvoClient client(Url(), kTestKey);
  const std::string comment(70000, 'k');
  const std::string command =
      client.EncryptHeader(R"j({"sql":"INSERT INTO T_WERTE (NR, DATEN) VALUES (503, :BYTES) /* )j" + comment +
                           R"j( */","params":{"BYTES":""}})j");
  ASSERT_GT(command.size(), 64u * 1024);
  auto r = client.Send("POST", "/v2/executestream", Encrypted("abc"), {{"x-qx-command", command}});
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(Rows("NR = 503"), 1);

  r = client.Send("POST", "/v2/executestream", Encrypted("abc"), {{"x-qx-command", std::string(300000, 'A')}});
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, server::kBadRequestText);
}

// Framing the listener cannot trust is refused with 400; chunked bodies
// and a single plain Content-Length are read.
TEST_F(ListenerTest, RequestFraming) {
  StartServer(ShortLimits());
  const std::string body = Encrypted(R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})");
  const std::string size = std::to_string(body.size());
  const std::string auth = "Authorization: " + Authorization() + "\r\n";
  auto post = [&](const std::string& fields) {
    return "POST /v2/query HTTP/1.1\r\nHost: x\r\n" + auth + fields + "\r\n";
  };
  char chunkSize[32];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx", body.size() - 10);
  // A chunked body announces no length: it is counted as it comes and
  // refused past MaxBodyBytes (1 MiB here).
  std::string overLimit;
  const std::string chunk(64 << 10, 'A');
  for (int i = 0; i < 17; ++i) overLimit += "10000\r\n" + chunk + "\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {post("Content-Length: -5\r\n"), 400},
      {post("Content-Length: +5\r\n"), 400},
      {post("Content-Length: 99999999999999999999999\r\n"), 400},
      {post("Content-Length: abc\r\n"), 400},
      {post("Content-Length: 5, 5\r\n"), 400},
      {post("Content-Length: " + size + "\r\nContent-Length: " + size + "\r\n") + body, 400},
      {post("Content-Length: " + size + "\r\nTransfer-Encoding: chunked\r\n") + body, 400},
      {post("Transfer-Encoding: gzip\r\n") + body, 400},
      {post("Transfer-Encoding: chunked\r\n") + "zz\r\n", 400},
      {"POST /v2/query HTTP/1.1\r\nHost: x\r\n Folded: x\r\n\r\n", 400},
      {"POST /v2/query HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {post("Content-Length: " + size + "\r\n") + body, 200},
      {post("Transfer-Encoding: chunked\r\n") + chunkSize + "\r\n" + body.substr(0, body.size() - 10) +
           "\r\na;x=1\r\n" + body.substr(body.size() - 10) + "\r\n0\r\nTrailer: y\r\n\r\n",
       200},
      {post("Transfer-Encoding: chunked\r\n") + overLimit + "0\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    auto s = Connect(Port());
    try {
      SendAll(*s, c.request);
    } catch (const Poco::Exception&) {
      // The server answered and closed before the rest: its answer counts.
    }
    const std::string answer = ReadAnswer(*s);
    EXPECT_EQ(StatusOf(answer), c.status) << c.request.substr(0, 200) << "\n" << answer.substr(0, 300);
  }
}

// Reading a request has one deadline for the head and one for the body,
// however steadily a client dribbles bytes.
TEST_F(ListenerTest, DribblingClientsMeetTheReadDeadlines) {
  StartServer(ShortLimits());
  const std::string body = Encrypted(R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})");
  const std::string requests[] = {
      "POST /v2/query HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(10000, 'a'),
      PostHead("/v2/query", static_cast<long long>(body.size())) + body,
  };
  for (const std::string& request : requests) {
    auto s = Connect(Port());
    std::atomic<bool> closed{false};
    std::thread dribble([&] {
      // One byte every 50 ms, far more often than any per-read time-out.
      try {
        for (size_t i = 0; i < request.size() && !closed; ++i) {
          s->sendBytes(request.data() + i, 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(50ms);
        }
      } catch (const Poco::Exception&) {
      }
    });
    const std::string answer = ReadAnswer(*s, 30s);
    closed = true;
    dribble.join();
    EXPECT_EQ(StatusOf(answer), 408) << answer;
  }
  EXPECT_EQ(OneRowQuery(Url()), kOneRow);
}

// Two hundred clients that dribble half a header from other addresses
// leave the server answering normal requests, with bounded memory.
TEST_F(ListenerTest, SlowClientsDoNotStopNormalRequests) {
  HostProcess host(db_->Connection());
  ASSERT_GT(host.Port(), 0);
  ASSERT_EQ(OneRowQuery(host.Url()), kOneRow);
  const long before = host.PeakKb();
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> slow;
  for (int i = 0; i < 200; ++i) {
    try {
      slow.push_back(Connect(host.Port(), "127.0.0." + std::to_string(2 + i % 8)));
      SendAll(*slow.back(), "POST /v2/query HTTP/1.1\r\nHost: x\r\n");
    } catch (const Poco::Exception& e) {
      ADD_FAILURE() << "slow client " << i << ": " << e.displayText();
    }
  }
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    while (!stop) {
      for (auto& s : slow) {
        try {
          s->sendBytes("X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } catch (const Poco::Exception&) {
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OneRowQuery(host.Url()), kOneRow);
  stop = true;
  dribble.join();
  const long growthKb = host.PeakKb() - before;
  EXPECT_LT(growthKb, 64 * 1024) << "peak grew by " << growthKb << " kB";
}

// One peer address holds at most MaxConnectionsPerPeer connections; the
// next gets 503 with Retry-After at once, other addresses are served. When
// its connections have closed, the address has its whole cap again: the
// refused ones are not held against it.
TEST_F(ListenerTest, ConnectionsPerPeerAreCapped) {
  server::TListenerLimits limits = ShortLimits();
  limits.HeadTimeout = 60s;
  limits.MaxConnectionsPerPeer = 4;
  StartServer(limits);
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(Port(), "127.0.0.2"));
  ASSERT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 4; }));
  for (int refusal = 1; refusal <= 2; ++refusal) {
    auto over = Connect(Port(), "127.0.0.2");
    const std::string answer = ReadAnswer(*over);
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_EQ(server_->RefusedPeerConnections(), refusal);
  }
  EXPECT_EQ(OneRowQuery(Url()), kOneRow);

  held.clear();
  ASSERT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 0; }));
  const std::string query = Encrypted(R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})");
  const std::string request = PostHead("/v2/query", static_cast<long long>(query.size())) + query;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(Port(), "127.0.0.2"));
  EXPECT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 4; }));
  for (size_t i = 0; i < held.size(); ++i) {
    SendAll(*held[i], request);
    const std::string answer = ReadAnswer(*held[i]);
    EXPECT_EQ(StatusOf(answer), 200) << "connection " << i + 1 << " after the first ones closed\n" << answer;
  }
  EXPECT_EQ(server_->RefusedPeerConnections(), 2);
}

// A client that never reads a large answer loses its connection at the
// write deadline; Stop ends connections that are reading or writing
// without waiting for their clients.
TEST_F(ListenerTest, UnreadAnswersAndStopAreBounded) {
  StartServer(ShortLimits());
  TTarvoClient client(Url(), kTestKey);
  const std::string command =
      client.EncryptHeader(R"j({"sql":"INSERT INTO T_WERTE (NR, DATEN) VALUES (504, :BYTES)","params":{"BYTES":""}})j");
  auto r = client.Send("POST", "/v2/executestream", Encrypted(RandomBytes(48 << 20, 5)), {{"x-qx-command", command}});
  ASSERT_EQ(r.Status, 200);

  const std::string query = Encrypted(R"({"sql":"SELECT DATEN FROM T_WERTE WHERE NR = 504"})");
  auto reader = Connect(Port());
  reader->setReceiveBufferSize(4096);
  SendAll(*reader, PostHead("/v2/plainstream", static_cast<long long>(query.size())) + query);
  // The answer is far larger than the socket buffers: it stays unwritten
  // until the deadline ends the connection (the client keeps it open).
  ASSERT_TRUE(WaitUntil([&] { return server_->PeakBusyModules() >= 1; }));
  EXPECT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 0; }))
      << context_.OpenConnections.load() << " connections still open";

  // Stop with a client that has not finished its head and one that stopped
  // in the middle of its body.
  server::TListenerLimits patient = ShortLimits();
  patient.HeadTimeout = patient.BodyTimeout = 600s;
  server_->Stop();
  server_ = std::make_unique<server::TWebServer>(context_, patient);
  server_->Start();
  auto head = Connect(Port());
  SendAll(*head, "POST /v2/query HTTP/1.1\r\n");
  auto body = Connect(Port());
  SendAll(*body, PostHead("/v2/query", 1000) + "abc");
  ASSERT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 2; }));
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(context_.OpenConnections.load(), 0);
}

// With all 32 modules busy a request waits for one; when none comes free
// in time it gets 503 with Retry-After.
TEST_F(ListenerTest, BusyModulesAreWaitedForBriefly) {
  server::TListenerLimits limits = ShortLimits();
  limits.BodyTimeout = 120s;
  limits.ModuleWait = 5s;
  limits.MaxConnectionsPerPeer = 64;
  StartServer(limits);
  TTarvoClient client(Url(), kTestKey);
  const std::string value = Encrypted("abc");
  // 32 stream writes whose bodies have not come yet: each holds a module.
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> holders;
  for (int i = 0; i < 32; ++i) {
    const std::string command =
        client.EncryptHeader(R"j({"sql":"INSERT INTO T_WERTE (NR, DATEN) VALUES ()j" + std::to_string(600 + i) +
                             R"j(, :BYTES)","params":{"BYTES":""}})j");
    holders.push_back(Connect(Port()));
    SendAll(*holders.back(),
            PostHead("/v2/executestream", static_cast<long long>(value.size()), "x-qx-command: " + command + "\r\n"));
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->PeakBusyModules() == 32; }));

  const std::string query = Encrypted(R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})");
  const std::string request = PostHead("/v2/query", static_cast<long long>(query.size())) + query;
  auto refused = Connect(Port());
  SendAll(*refused, request);
  const std::string busy = ReadAnswer(*refused);
  EXPECT_EQ(StatusOf(busy), 503) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_EQ(BodyOf(busy), "Zu viele gleichzeitige Verbindungen");

  // Requests waiting while modules come free are served in the order they
  // came. The two waiters are stream writes too, so each keeps the module
  // it is given until its body comes: the first freed module must go to
  // the first waiter (given to the second, the first would wait out
  // ModuleWait and get 503).
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> waiters;
  for (int i = 0; i < 2; ++i) {
    const std::string command =
        client.EncryptHeader(R"j({"sql":"INSERT INTO T_WERTE (NR, DATEN) VALUES ()j" + std::to_string(640 + i) +
                             R"j(, :BYTES)","params":{"BYTES":""}})j");
    waiters.push_back(Connect(Port()));
    SendAll(*waiters.back(),
            PostHead("/v2/executestream", static_cast<long long>(value.size()), "x-qx-command: " + command + "\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return server_->WaitingRequests() == i + 1; }));
  }
  for (int i = 0; i < 2; ++i) {
    SendAll(*holders[i], value);
    EXPECT_EQ(StatusOf(ReadAnswer(*holders[i])), 200);
    SendAll(*waiters[i], value);
    const std::string served = ReadAnswer(*waiters[i]);
    EXPECT_EQ(StatusOf(served), 200) << "waiter " << i << ": " << served;
  }
  for (size_t i = 2; i < holders.size(); ++i) SendAll(*holders[i], value);
  for (size_t i = 2; i < holders.size(); ++i) EXPECT_EQ(StatusOf(ReadAnswer(*holders[i])), 200);
  EXPECT_EQ(server_->RefusedRequests(), 1);
}

// With every worker busy and every waiting place taken, a complete head is
// answered 503 by the head phase (and counted as busy); the request that
// waited is served once the worker comes free.
TEST_F(ListenerTest, AllWorkersBusyIsAnswered503) {
  server::TListenerLimits limits = ShortLimits();
  limits.BodyTimeout = 120s;
  limits.MaxWorkers = 1;
  limits.MaxQueuedRequests = 1;
  StartServer(limits);
  const std::string query = Encrypted(R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})");
  const auto length = static_cast<long long>(query.size());

  // The only worker runs the first request: it says "100 Continue" before
  // it waits for the body.
  auto running = Connect(Port());
  SendAll(*running, PostHead("/v2/query", length, "Expect: 100-continue\r\n"));
  std::string interim;
  running->setReceiveTimeout(Poco::Timespan(20, 0));
  char buf[256];
  while (interim.find("\r\n\r\n") == std::string::npos) {
    const int n = running->receiveBytes(buf, sizeof buf);
    ASSERT_GT(n, 0) << interim;
    interim.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // The second takes the one waiting place: out of the head phase, no answer.
  auto waiting = Connect(Port());
  SendAll(*waiting, PostHead("/v2/query", length));
  ASSERT_TRUE(
      WaitUntil([&] { return context_.OpenConnections.load() == 2 && context_.Metrics.ConnectionsInHead.Get() == 0; }));

  auto refused = Connect(Port());
  SendAll(*refused, PostHead("/v2/query", length) + query);
  const std::string busy = ReadAnswer(*refused);
  EXPECT_EQ(StatusOf(busy), 503) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_EQ(BodyOf(busy), "Zu viele gleichzeitige Verbindungen");
  EXPECT_EQ(context_.Metrics.Refusals(server::TRefusal::Busy), 1u);

  TTarvoClient client(Url(), kTestKey);
  for (auto* s : {running.get(), waiting.get()}) {
    SendAll(*s, query);
    const std::string answer = ReadAnswer(*s);
    ASSERT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(client.Decrypt(BodyOf(answer)).rfind(kOneRow, 0), 0u);
  }
}

// A client that half-closes after its batch still gets the answer and the
// batch is committed; a client that resets the connection while the batch
// runs leaves nothing behind.
TEST_F(ListenerTest, ExecuteBatchRollsBackOnlyForAClientThatIsGone) {
  StartServer(ShortLimits());
  auto batch = [](int nr, const std::string& first) {
    std::vector<server::TRequestStatement> statements;
    if (!first.empty()) statements.push_back({first, {}});
    statements.push_back({"INSERT INTO T_WERTE (NR) VALUES (" + std::to_string(nr) + ")", {}});
    return Encrypted(TTarvoClient::BatchBody(statements));
  };
  {
    const std::string body = batch(701, "");
    auto s = Connect(Port());
    SendAll(*s, PostHead("/v2/executebatch", static_cast<long long>(body.size())) + body);
    s->shutdownSend();
    const std::string answer = ReadAnswer(*s);
    ASSERT_EQ(StatusOf(answer), 200) << answer;
    // The client is asked once, with an interim answer, whether it is still there.
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(server::envelope::DecryptFromBase64(kTestKey, BodyOf(answer)), R"({"data":[]})");
    EXPECT_EQ(Rows("NR = 701"), 1);
  }
  {
    // A first statement that runs for a while: the reset comes during it.
    const std::string body =
        batch(702, "INSERT INTO T_WERTE (NR) SELECT FIRST 1 X + 800 FROM P_LANGSAM(2000000) ORDER BY X DESC");
    auto s = Connect(Port());
    SendAll(*s, PostHead("/v2/executebatch", static_cast<long long>(body.size())) + body);
    ASSERT_TRUE(WaitUntil([&] {
      db::TIBRDATABASE c;
      c.SetDatabaseName(db_->Connection());
      c.Open();
      db::TIBRQuery q(c);
      q.SetSQL(
          "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$SQL_TEXT LIKE '%P_LANGSAM(2000000)%' "
          "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
      q.Open();
      const bool running = q.AsInteger(0) > 0;
      q.Close();
      c.Close();
      return running;
    }));
    s->setLinger(true, 0);
    s->close();
    EXPECT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 0; }));
    EXPECT_EQ(Rows("NR = 702 OR NR > 800"), 0);
  }
}

}  // namespace
}  // namespace tarvo::testing_web

namespace tarvo::testing_web {
namespace {

int ThreadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether the server closed the connection (end of stream or reset)
// within `limit`, without sending anything.
bool ClosedWithoutAnswer(Poco::Net::StreamSocket& s, std::chrono::milliseconds limit) {
  try {
    if (!s.poll(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(limit).count()),
                Poco::Net::Socket::SELECT_READ))
      return false;
    char byte;
    return s.receiveBytes(&byte, 1) == 0;
  } catch (const Poco::Exception&) {
    return true;
  }
}

// Connections that have sent only part of their heads, from eight
// addresses, hold no thread of the server: the platform's requests from
// another address are answered at once, and so are complete requests from
// the slow addresses themselves.
TEST_F(ListenerTest, SlowHeadsFromManyAddressesHoldNoThreads) {
  server::TListenerLimits limits = ShortLimits();
  limits.HeadTimeout = 60s;
  StartServer(limits);
  ASSERT_EQ(OneRowQuery(Url()), kOneRow);
  const int threadsBefore = ThreadsOfThisProcess();
  constexpr int kSlow = 400;
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(Connect(Port(), "127.0.0." + std::to_string(2 + i % 8)));
    SendAll(*slow.back(), "POST /v2/query HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  ASSERT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == kSlow; }));
  EXPECT_LT(ThreadsOfThisProcess() - threadsBefore, 16) << "threads grew with the connections in their heads";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OneRowQuery(Url()), kOneRow);

  const std::string query = Encrypted(R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})");
  auto fromSlowAddress = Connect(Port(), "127.0.0.5");
  SendAll(*fromSlowAddress, PostHead("/v2/query", static_cast<long long>(query.size())) + query);
  EXPECT_EQ(StatusOf(ReadAnswer(*fromSlowAddress)), 200);
  // None of the slow ones was answered or closed meanwhile (the last
  // request's connection is counted out just after its client saw it close).
  EXPECT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == kSlow; }))
      << context_.OpenConnections.load() << " open";
  slow.clear();
  EXPECT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 0; }));
}

// At the bound of connections in the head phase, a new connection makes
// the one that has been sending its head longest give way (closed without
// an answer); the others keep theirs.
TEST_F(ListenerTest, TheOldestHeadsGiveWay) {
  server::TListenerLimits limits = ShortLimits();
  limits.HeadTimeout = 60s;
  limits.MaxHeadConnections = 6;
  StartServer(limits);
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(Connect(Port(), "127.0.0." + std::to_string(2 + i % 3)));
    SendAll(*slow.back(), "POST /v2/query HTTP/1.1\r\nHost: x\r\n");
    // One after the other, so their age is their order.
    ASSERT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == i + 1; }));
  }
  for (int round = 0; round < 2; ++round) {
    if (round > 0) {
      // The bound is reached again by one more slow head, once the last
      // query's connection is counted out.
      ASSERT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 5; }));
      slow.push_back(Connect(Port(), "127.0.0.4"));
      SendAll(*slow.back(), "POST /v2/query HTTP/1.1\r\nHost: x\r\n");
      ASSERT_TRUE(WaitUntil([&] { return context_.OpenConnections.load() == 6; }));
    }
    EXPECT_EQ(OneRowQuery(Url()), kOneRow) << "round " << round;
    EXPECT_TRUE(ClosedWithoutAnswer(*slow[round], 5000ms)) << "round " << round;
    for (size_t i = round + 1; i < slow.size(); ++i)
      EXPECT_FALSE(ClosedWithoutAnswer(*slow[i], 100ms)) << "round " << round << ", connection " << i;
  }
  // A head completed at last is served like any other.
  const std::string query = Encrypted(R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})");
  SendAll(*slow[2], "Authorization: " + Authorization() + "\r\nContent-Length: " + std::to_string(query.size()) +
                        "\r\n\r\n" + query);
  EXPECT_EQ(StatusOf(ReadAnswer(*slow[2])), 200);
}

// A server out of descriptors makes room by letting the oldest heads go,
// and keeps answering the platform instead of spinning on connections it
// cannot take.
TEST_F(ListenerTest, WithoutDescriptorsTheOldestHeadsMakeRoom) {
  HostProcess host(db_->Connection(), 96);
  ASSERT_GT(host.Port(), 0);
  ASSERT_EQ(OneRowQuery(host.Url()), kOneRow);
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> slow;
  for (int i = 0; i < 150; ++i) {
    slow.push_back(Connect(host.Port(), "127.0.0." + std::to_string(2 + i % 8)));
    SendAll(*slow.back(), "POST /v2/query HTTP/1.1\r\nHost: x\r\n");
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OneRowQuery(host.Url()), kOneRow);
  EXPECT_TRUE(ClosedWithoutAnswer(*slow.front(), 5000ms)) << "the oldest head still holds its descriptor";
}

// What a browser asks for beside the status page needs no credentials, and
// the page itself is never taken from a cache.
TEST_F(ListenerTest, StatusPageAndFavicon) {
  StartServer(ShortLimits());
  struct Case {
    std::string request;
    int status;
    bool noStore;
  };
  const Case cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"HEAD /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"POST /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 401, false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, true},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, true},
  };
  for (const Case& c : cases) {
    auto s = Connect(Port());
    SendAll(*s, c.request);
    const std::string answer = ReadAnswer(*s);
    EXPECT_EQ(StatusOf(answer), c.status) << c.request << answer.substr(0, 300);
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_EQ(head.find("\r\nCache-Control: no-store") != std::string::npos, c.noStore) << c.request << head;
    if (c.request.rfind("HEAD ", 0) == 0) {
      EXPECT_EQ(BodyOf(answer), "") << c.request;
    }
  }
}

}  // namespace
}  // namespace tarvo::testing_web
