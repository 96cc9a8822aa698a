// A stand-in for the web platform in tests and benchmarks: a small HTTP
// server (and, given a certificate, an HTTPS server) on loopback that
// answers the Bridge server's calls and records every request it gets.
//
// Paths it answers by default:
//   /services/main/platform/tarvoserver/ping-reverse/
//       200 {"data":{"tarvoserver":{"latest_version":"<LatestVersion>"}}}
//       (or the text set by SetPingAnswer)
//   /services/main/platform/tarvoserver/interbase-event/...   200 "OK"
//   /platform/download/tarvoserver-setup.exe                  200 the setup bytes
//   /ip                                                       200 the IP-echo text
//   anything else                                             404
// A behaviour set for a path prefix replaces the default answer for every
// path that starts with it (the longest matching prefix wins): an error
// status, a redirect, a redirect loop, a large body, a body cut off in the
// middle, or no answer at all (the connection is held open until Release()
// or Stop()).
//
// Threads: every method may be called from any thread while the servers
// run; requests are answered on POCO's connection threads. Stop() (and the
// destructor) releases held connections and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::testplatform {

inline constexpr const char* kPingPath = "/services/main/platform/tarvoserver/ping-reverse/";
inline constexpr const char* kEventPath = "/services/main/platform/tarvoserver/interbase-event";
inline constexpr const char* kSetupPath = "/platform/download/tarvoserver-setup.exe";
// The Debian package a packaged installation downloads (same bytes).
inline constexpr const char* kPackagePath = "/platform/download/tarvo_amd64.deb";
inline constexpr const char* kIpEchoPath = "/ip";

struct RecordedRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::string Host;    // the Host header
  std::string Accept;  // the Accept header
  std::string Peer;    // the client's IP address
  bool Tls = false;
  std::vector<std::pair<std::string, std::string>> Headers;
};

struct Behaviour {
  enum class Kind { Default, Status, Redirect, RedirectLoop, Hold, Body, Cut };
  Kind What = Kind::Default;
  int Status = 200;   // Status: the status sent (with Text as body)
  std::string Text;   // Status: body; Redirect: the Location
  uint64_t Size = 0;  // Body: this many bytes of 'x' (200, Content-Length announced)
                      // Cut: this many bytes announced, Sent of them sent, then closed
  uint64_t Sent = 0;

  static Behaviour Error(int status, std::string body = {}) { return {Kind::Status, status, std::move(body), 0}; }
  static Behaviour RedirectTo(std::string location, int status = 302) {
    return {Kind::Redirect, status, std::move(location), 0};
  }
  static Behaviour Loop() { return {Kind::RedirectLoop, 302, {}, 0}; }
  static Behaviour NoAnswer() { return {Kind::Hold, 0, {}, 0}; }
  static Behaviour BigBody(uint64_t bytes) { return {Kind::Body, 200, {}, bytes}; }
  static Behaviour CutOff(uint64_t announced, uint64_t sent) { return {Kind::Cut, 200, {}, announced, sent}; }
};

struct TlsFiles {
  std::string Certificate;  // PEM, the server's certificate (chain)
  std::string PrivateKey;   // PEM
  // Signed by the same CA for "elsewhere.invalid" only (MakeTestCertificates).
  std::string WrongNameCertificate;
  std::string WrongNameKey;
  // The HTTPS server speaks TLS 1.3 and nothing older.
  bool Tls13Only = false;
};

class TTestPlatform {
 public:
  // Starts the HTTP server on a free loopback port (or on `httpPort`, to
  // come back where a stopped one was) and, when `tls` names files, the
  // HTTPS server on another. Raises std::runtime_error when a server cannot
  // start.
  explicit TTestPlatform(const TlsFiles* tls = nullptr, int httpPort = 0);
  ~TTestPlatform();
  TTestPlatform(const TTestPlatform&) = delete;
  TTestPlatform& operator=(const TTestPlatform&) = delete;

  int HttpPort() const;
  int HttpsPort() const;  // 0 without TLS
  // "http://127.0.0.1:<port>" and "https://localhost:<port>" (the name the
  // test certificate carries).
  std::string HttpUrl() const;
  std::string HttpsUrl() const;

  void SetLatestVersion(const std::string& version);
  // The whole body of the ping-reverse answer (200, application/json) in
  // place of the one built from the latest version; empty: built again.
  void SetPingAnswer(std::string json);
  void SetSetupBytes(std::string bytes);
  // The IP-echo answer; empty: the caller's own address.
  void SetIpEcho(const std::string& text);
  void SetBehaviour(const std::string& pathPrefix, Behaviour behaviour);
  void ClearBehaviours();
  // Called for every request as it is recorded, on its connection thread,
  // under the platform's lock (it must not call back into the platform).
  void SetRequestObserver(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> Requests() const;
  // Requests whose target starts with `pathPrefix`.
  std::vector<RecordedRequest> RequestsTo(const std::string& pathPrefix) const;
  // Waits until at least `count` requests were recorded; false on time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections being held right now (Behaviour::NoAnswer).
  int HeldConnections() const;
  // Lets every held connection go (they are closed without an answer).
  void Release();

  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Servers;
  std::unique_ptr<Servers> servers_;
};

// Writes a CA and a server certificate for "localhost" and 127.0.0.1 into
// `folder` (ca.pem, server.pem, server.key; and wrongname.pem/.key for a
// name that is not this machine's) with the openssl command-line
// tool; raises std::runtime_error when that fails. A client trusts the
// server by SSL_CERT_FILE=<folder>/ca.pem.
TlsFiles MakeTestCertificates(const std::string& folder);

}  // namespace tarvo::testplatform
