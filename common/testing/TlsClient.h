// A small TLS client for the tests and benchmarks of the HTTPS listener:
// one blocking connection over loopback with exactly the protocol
// versions, ciphers and session the test asks for, so that a test can see
// what the server accepts, which certificate it presents and whether it
// resumed a session. Every read and write is bounded (10 s by default).
#pragma once

#include <chrono>
#include <memory>
#include <string>

typedef struct ssl_session_st SSL_SESSION;

namespace tarvo::testing {

struct TlsClientOptions {
  std::string CaFile;              // verify the server against it; empty: no verification
  std::string Host = "127.0.0.1";  // connected to, sent as SNI and verified
  std::string SourceAddress;       // a loopback address to connect from (127.0.0.2 ...)
  int MinVersion = 0;              // TLS1_VERSION ...; 0: the library's default
  int MaxVersion = 0;
  std::string Ciphers12;  // TLS 1.2 cipher list; empty: the library's default
  std::chrono::milliseconds Timeout{10000};
};

// A session to resume, shared between connections.
using TlsSession = std::shared_ptr<SSL_SESSION>;

class TlsClient {
 public:
  // Connects over TCP; throws std::runtime_error when that fails.
  TlsClient(int port, const TlsClientOptions& options, TlsSession resume = nullptr);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The handshake; false with Error() when the server (or the client's
  // verification) refused it.
  bool Handshake();
  const std::string& Error() const { return error_; }

  std::string PeerSubject() const;  // RFC 2253 ("CN=...,O=...")
  std::string PeerIssuer() const;
  std::string Version() const;  // "TLSv1.3"
  std::string Cipher() const;
  bool Resumed() const;
  // The session to resume later (TLS 1.3 sends it after the handshake, so
  // ask after the first answer was read).
  TlsSession Session() const;

  // Writes all of `bytes`; throws std::runtime_error.
  void Send(const std::string& bytes);
  // Reads until the server closes the connection (or the time-out).
  std::string ReceiveAll();
  // Reads one HTTP answer: the head and a body of Content-Length bytes
  // (the connection may stay open).
  std::string ReceiveAnswer();
  // The socket, for the test's own raw writes.
  int Fd() const { return fd_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int fd_ = -1;
  std::string error_;
};

// A plain HTTP request text: method, path, Basic credentials of `key`
// (user name and password both), Host, Content-Length, the body.
std::string HttpRequestText(const std::string& method, const std::string& path, const std::string& host,
                            const std::string& key, const std::string& body, bool keepAlive = false);

}  // namespace tarvo::testing
