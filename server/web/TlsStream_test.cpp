/*
 * Runs TTlsStream against a real TLS client over loopback. OneShotServer accepts one connection on
 * its own thread and drives the stream step by step over a non-blocking socket through
 * SocketTransport, while TlsClient on the test thread connects with chosen versions, ciphers, CA
 * file, host name or stored session. The suite loads one TTlsContext from an RSA certificate once
 * and shares it between all servers. The tests check the accepted versions and ciphers, session
 * resumption, handshakes that fail on plain HTTP or a cut-off hello, and the client's chain and
 * name checks.
 */
#include "server/web/TlsStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/testing/TestCertificates.h"
#include "common/testing/TlsClient.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::TestCa;
using tarvo::testing::TlsClient;
using tarvo::testing::TlsClientOptions;

// The encrypted bytes over a socket, without waiting.
class SocketTransport : public TTlsTransport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  long Receive(char* buffer, size_t size) override {
    // MSG_DONTWAIT makes each call non-blocking on its own; recv's 0 passes through as the peer's
    // end of stream, and EAGAIN or EWOULDBLOCK becomes kTlsWouldBlock so the stream asks to wait
    // instead of failing.
    const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? kTlsWouldBlock : kTlsFailed;
  }
  long Send(const char* data, size_t size) override {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return, hence kTlsFailed, instead
    // of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? kTlsWouldBlock : kTlsFailed;
  }

 private:
  int fd_;
};

// A loopback server of one connection at a time that drives TTlsStream the
// way the listener does: a non-blocking socket, each step repeated when
// the socket is ready for what the stream waits for. It answers "pong:" and
// what it read, then closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::shared_ptr<const TTlsContext> ctx) : ctx_(std::move(ctx)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
    // then reads back for the client.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~OneShotServer() { ::close(listen_); }
  int Port() const { return port_; }

  // Serves one connection on a thread; the outcome lands in the fields.
  void ServeOne() {
    thread_ = std::thread([this] {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      SocketTransport transport(fd);
      TTlsStream stream(ctx_, transport);
      TlsStep step;
      while ((step = stream.Handshake()) == TlsStep::WantRead || step == TlsStep::WantWrite) Wait(fd, step);
      handshake = step;
      error = stream.Error();
      if (step == TlsStep::Done) {
        resumed = stream.Resumed();
        char buf[4096];
        size_t got = 0;
        // Only one successful Read is answered, so the client's short message is expected in one
        // piece of at most 4096 bytes.
        while ((step = stream.Read(buf, sizeof buf, got)) == TlsStep::WantRead || step == TlsStep::WantWrite)
          Wait(fd, step);
        if (step == TlsStep::Done) {
          const std::string answer = "pong:" + std::string(buf, got);
          size_t done = 0;
          // Write may take only part of the answer, so done advances by put until all is sent;
          // Closed or Failed stops the loop.
          while (done < answer.size()) {
            size_t put = 0;
            step = stream.Write(answer.data() + done, answer.size() - done, put);
            if (step == TlsStep::Done)
              done += put;
            else if (step == TlsStep::WantRead || step == TlsStep::WantWrite)
              Wait(fd, step);
            else
              break;
          }
        }
        stream.Shutdown();
      }
      ::close(fd);
    });
  }
  void Join() { thread_.join(); }

  TlsStep handshake = TlsStep::Failed;
  std::string error;
  bool resumed = false;

 private:
  // poll waits at most 10000 ms and its result is not checked, so after a timeout the caller
  // simply repeats the step.
  static void Wait(int fd, TlsStep step) {
    pollfd p{fd, static_cast<short>(step == TlsStep::WantWrite ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 10000);
  }
  std::shared_ptr<const TTlsContext> ctx_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tarvo-tlsstream-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // An RSA certificate: with it a server could also offer the old key
    // exchanges without forward secrecy, which this one must not.
    const auto issued =
        ca_->Issue("127.0.0.1", std::chrono::hours(-1), std::chrono::hours(24 * 30), tarvo::testing::KeyKind::Rsa2048);
    tarvo::testing::WriteTextFile(dir_ / "chain.pem", issued.CertificatePem);
    tarvo::testing::WriteTextFile(dir_ / "key.pem", issued.KeyPem);
    tarvo::testing::WriteTextFile(dir_ / "ca.pem", ca_->CertificatePem());
    ctx_ = TTlsContext::Load((dir_ / "chain.pem").string(), (dir_ / "key.pem").string());
  }
  static void TearDownTestSuite() {
    ctx_.reset();
    fs::remove_all(dir_);
  }
  static TlsClientOptions Verified() {
    TlsClientOptions o;
    o.CaFile = (dir_ / "ca.pem").string();
    return o;
  }

  static inline fs::path dir_;
  static inline std::unique_ptr<TestCa> ca_ = std::make_unique<TestCa>();
  static inline std::shared_ptr<const TTlsContext> ctx_;
};

TEST_F(TlsStreamTest, OnlyTls12And13WithForwardSecretAeadCiphersAreAccepted) {
  struct Case {
    const char* name;
    int min, max;
    const char* ciphers;
    bool accepted;
  };
  // The refused rows lower the client's security level where needed so that it offers the old
  // protocol or cipher at all, leaving the refusal to the server.
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, "", true},
      {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"TLS 1.2, DHE with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES256-GCM-SHA384", true},
      {"TLS 1.2, ECDHE with ChaCha20", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0", false},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
      {"TLS 1.2, RSA key exchange (no forward secrecy)", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      {"TLS 1.2, CBC with SHA-1", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
      {"TLS 1.2, 3DES", TLS1_2_VERSION, TLS1_2_VERSION, "DES-CBC3-SHA:@SECLEVEL=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(ctx_);
    server.ServeOne();
    TlsClientOptions o = Verified();
    o.MinVersion = c.min;
    o.MaxVersion = c.max;
    o.Ciphers12 = c.ciphers;
    {
      TlsClient client(server.Port(), o);
      const bool ok = client.Handshake();
      EXPECT_EQ(ok, c.accepted) << client.Error();
      if (ok) {
        client.Send("ping");
        EXPECT_EQ(client.ReceiveAll(), "pong:ping");
      }
    }
    server.Join();
    EXPECT_EQ(server.handshake == TlsStep::Done, c.accepted) << server.error;
  }
}

TEST_F(TlsStreamTest, ASecondConnectionResumesTheSession) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    TlsClientOptions o = Verified();
    o.MinVersion = o.MaxVersion = version;
    tarvo::testing::TlsSession session;
    {
      OneShotServer server(ctx_);
      server.ServeOne();
      TlsClient first(server.Port(), o);
      ASSERT_TRUE(first.Handshake()) << first.Error();
      first.Send("eins");
      EXPECT_EQ(first.ReceiveAll(), "pong:eins");
      // The session is taken after the exchange, because a TLS 1.3 ticket arrives only after the
      // handshake.
      session = first.Session();
      server.Join();
      EXPECT_FALSE(server.resumed);
    }
    ASSERT_TRUE(session);
    // A new server with the same ctx_: the context's session cache is all the two servers share,
    // so resumption has to come from it.
    OneShotServer server(ctx_);
    server.ServeOne();
    TlsClient second(server.Port(), o, session);
    ASSERT_TRUE(second.Handshake()) << second.Error();
    second.Send("zwei");
    EXPECT_EQ(second.ReceiveAll(), "pong:zwei");
    EXPECT_TRUE(second.Resumed());
    server.Join();
    EXPECT_TRUE(server.resumed);
  }
}

TEST_F(TlsStreamTest, AClientThatSendsPlainHttpOrStopsMidHandshakeFailsTheHandshake) {
  {
    OneShotServer server(ctx_);
    server.ServeOne();
    // Plain HTTP to the TLS port: no answer in plain text, a failed handshake.
    TlsClient client(server.Port(), Verified());
    const std::string plain = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The request goes straight to the socket past the client's TLS, so the server reads it where
    // it expects a ClientHello.
    ASSERT_EQ(::send(client.Fd(), plain.data(), plain.size(), MSG_NOSIGNAL), static_cast<ssize_t>(plain.size()));
    server.Join();
    EXPECT_EQ(server.handshake, TlsStep::Failed);
    char buf[256];
    // A failed recv returns -1, clamped to 0 so the text is empty; either way no plain-text HTTP
    // answer may appear.
    const ssize_t n = ::recv(client.Fd(), buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))).find("HTTP/"), std::string::npos);
  }
  {
    OneShotServer server(ctx_);
    server.ServeOne();
    // Half a ClientHello, then the client goes away.
    TlsClient client(server.Port(), Verified());
    const char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    ASSERT_EQ(::send(client.Fd(), hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
    ::shutdown(client.Fd(), SHUT_RDWR);
    server.Join();
    EXPECT_NE(server.handshake, TlsStep::Done);
  }
}

TEST_F(TlsStreamTest, TheClientVerifiesTheChainAndTheName) {
  TestCa stranger("Fremde CA");
  tarvo::testing::WriteTextFile(dir_ / "stranger.pem", stranger.CertificatePem());
  struct Case {
    const char* name;
    std::string ca;
    std::string host;
    bool accepted;
  };
  // The server is the same in all three cases; only the client's trust file and expected name
  // change, and the certificate was issued for 127.0.0.1.
  const Case cases[] = {
      {"our CA, our address", (dir_ / "ca.pem").string(), "127.0.0.1", true},
      {"another CA", (dir_ / "stranger.pem").string(), "127.0.0.1", false},
      {"a name the certificate does not carry", (dir_ / "ca.pem").string(), "bridge.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(ctx_);
    server.ServeOne();
    TlsClientOptions o;
    o.CaFile = c.ca;
    o.Host = c.host;
    {
      TlsClient client(server.Port(), o);
      EXPECT_EQ(client.Handshake(), c.accepted) << client.Error();
      if (c.accepted) {
        EXPECT_EQ(client.PeerSubject(), "CN=127.0.0.1,O=Tarvo Tests");
        client.Send("x");
        client.ReceiveAll();
      }
    }
    server.Join();
  }
}

}  // namespace
}  // namespace tarvo::server
