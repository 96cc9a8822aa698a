// Start, stop and the connection-level behaviour of the listener, without
// a database.
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <thread>

#include "common/Konfiguration.h"
#include "server/protocol/TarvoClient.h"
#include "server/web/WebServer.h"

namespace tarvo::testing_web {
namespace {

// Fixture that gives every test a server with no fixed port, a key shared with the clients, and
// its own ServerContext. It sets Session0 to true; the one test that counts PostRefreshUI calls
// sets it back to false first.
class WebServerLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With "0" the operating system picks a free port, which Port() reports after Start; this is
    // why the tests never read the setting back.
    Konfiguration().TarvoServerPort = "0";
    // Every TTarvoClient in this file is built with this same key "k".
    Konfiguration().Sicherheitsschluessel = "k";
    context_.Session0 = true;
  }
  server::ServerContext context_;
};

// Start is called twice to show it is idempotent. Stop closes the listener, and a second Start
// serves again. The port is re-read after the restart because port "0" can give a different port
// each time.
TEST_F(WebServerLifecycleTest, StartStopStartAgain) {
  server::TWebServer server(context_);
  EXPECT_FALSE(server.Active());
  server.Start();
  server.Start();  // a second start changes nothing
  ASSERT_TRUE(server.Active());
  const int port = server.Port();
  EXPECT_GT(port, 0);
  server::TTarvoClient client("http://127.0.0.1:" + std::to_string(port), "k");
  EXPECT_EQ(client.Send("GET", "/nichts", "", {}, false).Status, 401);
  server.Stop();
  EXPECT_FALSE(server.Active());
  // After Stop, nothing listens on the old port, and the client reports the failed connection as
  // std::runtime_error.
  EXPECT_THROW(client.Send("GET", "/nichts", "", {}, false), std::runtime_error);
  server.Start();
  EXPECT_TRUE(server.Active());
  server::TTarvoClient again("http://127.0.0.1:" + std::to_string(server.Port()), "k");
  EXPECT_EQ(again.Send("GET", "/nichts", "", {}, false).Status, 401);
}

// Each string is empty, not numeric, has trailing characters, is above 65535, or is negative. The
// same server object is reused, so after each failed Start it must still be inactive.
TEST_F(WebServerLifecycleTest, BadPortOrPortInUseRaises) {
  server::TWebServer server(context_);
  for (const char* port : {"", "abc", "50600x", "70000", "-1"}) {
    Konfiguration().TarvoServerPort = port;
    EXPECT_THROW(server.Start(), std::runtime_error) << port;
    EXPECT_FALSE(server.Active());
  }
  // Binding port 0 reserves a real free port; `taken` holds it until the end of the test, so Start
  // must fail on bind.
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("0.0.0.0", 0));
  Konfiguration().TarvoServerPort = std::to_string(taken.address().port());
  EXPECT_THROW(server.Start(), std::runtime_error);
  EXPECT_FALSE(server.Active());
}

TEST_F(WebServerLifecycleTest, StopEndsIdleConnectionsAndCountsThem) {
  std::atomic<int> refreshes{0};
  context_.Session0 = false;
  context_.PostRefreshUI = [&] { refreshes++; };
  server::TWebServer server(context_);
  server.Start();
  // Connections that never send a request.
  std::vector<Poco::Net::StreamSocket> idle;
  for (int i = 0; i < 3; ++i) idle.emplace_back(Poco::Net::SocketAddress("127.0.0.1", server.Port()));
  // Polls for up to 200 × 10 ms = 2 s, because the connections are accepted on server threads and
  // not at once.
  for (int i = 0; i < 200 && context_.OpenConnections.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(context_.OpenConnections.load(), 3);
  // At least one refresh for each of the three opened connections.
  EXPECT_GE(refreshes.load(), 3);
  const auto t0 = std::chrono::steady_clock::now();
  server.Stop();
  // Well below the 30-second receive time-out of an idle connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(context_.OpenConnections.load(), 0);
  // Three refreshes on open plus at least three on close gives at least 6.
  EXPECT_GE(refreshes.load(), 6);
}

TEST_F(WebServerLifecycleTest, BrokenRequestsLeaveTheServerServing) {
  server::TWebServer server(context_);
  server.Start();
  const Poco::Net::SocketAddress at("127.0.0.1", server.Port());
  const std::string broken[] = {
      "POST /v2/query HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort",  // body cut off
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
      std::string(100000, 'A'),
      "GET /%zz%%/x HTTP/1.1\r\n\r\n",  // no URI
  };
  // Each text goes on a fresh connection. shutdownSend lets the server see end of input, for
  // example for the cut-off body. Reading then runs until the server closes.
  auto exchange = [&](const std::string& text) {
    Poco::Net::StreamSocket s(at);
    std::string answer;
    // The server may drop the connection while we still send.
    try {
      s.sendBytes(text.data(), int(text.size()));
      s.shutdownSend();
      char buf[256];
      int n;
      while ((n = s.receiveBytes(buf, sizeof buf)) > 0) answer.append(buf, n);
    } catch (const Poco::Exception&) {
    }
    return answer;
  };
  // The answers to the broken requests are ignored; the test only checks that the server survives
  // them.
  for (const auto& text : broken) exchange(text);
  EXPECT_EQ(exchange("GET /%zz%%/x HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  server::TTarvoClient client("http://127.0.0.1:" + std::to_string(server.Port()), "k");
  // Well-formed requests, including a POST with a body, are still answered normally after the
  // broken ones.
  EXPECT_EQ(client.Send("GET", "/nichts", "", {}, false).Status, 401);
  EXPECT_EQ(client.Send("POST", "/v2/query", "x", {}, false).Status, 401);
}

}  // namespace
}  // namespace tarvo::testing_web
