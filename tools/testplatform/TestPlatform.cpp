/*
 * Runs one or two loopback HTTP servers on POCO that answer with configurable behaviours and
 * record each request they get. TTestPlatform owns a shared State that every Handler also holds; a
 * handler locks its mutex to record the request, run the observer and copy the settings, then
 * answers outside the lock unless it holds the connection. One condition variable serves two kinds
 * of waiter: WaitForRequests wakes on new requests, and held handlers wake on Release() or Stop().
 * Stop() must set the stopping flag before it stops the servers, because stopAll joins connection
 * threads that a held handler would otherwise block for good.
 */
#include "tools/testplatform/TestPlatform.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace tarvo::testplatform {

// Shared through shared_ptr by the platform object, each factory and each handler, so its lifetime
// does not depend on which of them goes first; every field is read and written under mutex.
struct TTestPlatform::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string latestVersion = "1.0";
  std::string pingAnswer;
  std::string setupBytes = "MZ test setup";
  std::string ipEcho = "203.0.113.7";
  std::vector<std::pair<std::string, Behaviour>> behaviours;
  std::vector<RecordedRequest> requests;
  // Number of handlers parked in the Hold case right now; it is raised and lowered under the
  // mutex.
  int held = 0;
  // Each Release() increments this. A held handler waits for a value other than the one it saw on
  // entry, so a Release frees only the connections already held, and later ones wait for the next
  // call.
  uint64_t releaseGeneration = 0;
  // Set by Stop() and never cleared, so it frees every held handler for good, including any that
  // start holding afterwards.
  bool stopping = false;
  std::function<void(const RecordedRequest&)> observer;

  // Longest-prefix match on the raw strings: with prefixes "/a" and "/a/b", the path "/a/b/c"
  // picks "/a/b". No match yields a Default behaviour, which falls through to the built-in
  // answers.
  Behaviour Find(const std::string& path) const {
    const std::pair<std::string, Behaviour>* best = nullptr;
    for (const auto& b : behaviours)
      if (path.compare(0, b.first.size(), b.first) == 0 && (!best || b.first.size() > best->first.size())) best = &b;
    return best ? best->second : Behaviour{};
  }
};

namespace {

// Sends a complete body with an exact Content-Length; the status integer is cast straight to
// POCO's enum, so any code passes through as given.
void SendText(Poco::Net::HTTPServerResponse& resp, int status, const std::string& body,
              const std::string& type = "text/plain; charset=utf-8") {
  resp.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
  resp.setContentType(type);
  resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
  resp.sendBuffer(body.data(), body.size());
}

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  Handler(std::shared_ptr<TTestPlatform::State> state, bool tls) : state_(std::move(state)), tls_(tls) {}

  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    // Every answer closes its connection, as the server params also ask, so each request the
    // client makes arrives on a connection of its own.
    resp.setKeepAlive(false);
    RecordedRequest r;
    r.Method = req.getMethod();
    r.Target = req.getURI();
    r.Host = req.get("Host", "");
    r.Accept = req.get("Accept", "");
    r.Peer = req.clientAddress().host().toString();
    r.Tls = tls_;
    for (const auto& [name, value] : req) r.Headers.emplace_back(name, value);
    // Behaviours and default routes match on the path without the query, while the recorded Target
    // keeps the query.
    const std::string path = r.Target.substr(0, r.Target.find('?'));

    Behaviour behaviour;
    std::string latest, setup, ip, ping;
    {
      // Recording, the observer call and the copy of every setting happen in one critical section,
      // so a handler answers from one consistent snapshot even if a test changes settings
      // meanwhile.
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(r);
      if (state_->observer) state_->observer(r);
      behaviour = state_->Find(path);
      latest = state_->latestVersion;
      setup = state_->setupBytes;
      ip = state_->ipEcho;
      ping = state_->pingAnswer;
    }
    // Wakes WaitForRequests; held handlers wake too, but their predicate sends them back to sleep.
    state_->changed.notify_all();

    switch (behaviour.What) {
      case Behaviour::Kind::Status:
        SendText(resp, behaviour.Status, behaviour.Text);
        return;
      case Behaviour::Kind::Redirect:
        resp.set("Location", behaviour.Text);
        SendText(resp, behaviour.Status, "");
        return;
      case Behaviour::Kind::RedirectLoop:
        // Back to the same address, for ever.
        resp.set("Location", r.Target);
        SendText(resp, behaviour.Status, "");
        return;
      // Streams Size bytes of 'x' in 64 KiB blocks; the loop stops early once the stream fails,
      // for example when the client hangs up.
      case Behaviour::Kind::Body: {
        resp.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        resp.setContentType("text/plain");
        resp.setContentLength64(static_cast<Poco::Int64>(behaviour.Size));
        std::ostream& out = resp.send();
        const std::string block(65536, 'x');
        for (uint64_t left = behaviour.Size; left > 0 && out;) {
          const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, block.size()));
          out.write(block.data(), n);
          left -= static_cast<uint64_t>(n);
        }
        return;
      }
      case Behaviour::Kind::Cut: {
        resp.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        resp.setContentType("application/octet-stream");
        resp.setContentLength64(static_cast<Poco::Int64>(behaviour.Size));
        std::ostream& out = resp.send();
        const std::string block(65536, 'x');
        // Sends at most the announced size: Size 1000 and Sent 400 write 400 bytes after a header
        // announcing 1000.
        for (uint64_t left = std::min(behaviour.Sent, behaviour.Size); left > 0 && out;) {
          const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, block.size()));
          out.write(block.data(), n);
          left -= static_cast<uint64_t>(n);
        }
        // Flushing first puts the partial body on the wire before the socket is shut down.
        out.flush();
        // The rest never comes: the connection ends here.
        if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req)) {
          try {
            // Shutting the socket down directly makes the client see a body shorter than its
            // Content-Length; exceptions from a peer that is already gone are swallowed.
            impl->socket().shutdown();
          } catch (...) {
          }
        }
        return;
      }
      case Behaviour::Kind::Hold: {
        // Counts itself as held and notifies, then sleeps on the shared condition until Stop() or
        // a Release() that comes after it started holding.
        std::unique_lock lock(state_->mutex);
        ++state_->held;
        state_->changed.notify_all();
        const uint64_t generation = state_->releaseGeneration;
        state_->changed.wait(lock, [&] { return state_->stopping || state_->releaseGeneration != generation; });
        --state_->held;
        // The lock is dropped before the shutdown so that socket work does not block other
        // handlers or the test.
        lock.unlock();
        // Closed without a byte of answer.
        if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req)) {
          try {
            // No status line has been sent, so the client sees the connection close without any
            // answer.
            impl->socket().shutdown();
          } catch (...) {
          }
        }
        return;
      }
      // No behaviour for this path: the built-in routes below decide the answer.
      case Behaviour::Kind::Default:
        break;
    }

    if (path == kPingPath) {
      // A non-empty ping answer replaces the built JSON entirely; otherwise the latest version is
      // spliced in, so "1.0" gives {"data":{"tarvoserver":{"latest_version":"1.0"}}}.
      SendText(resp, 200, ping.empty() ? "{\"data\":{\"tarvoserver\":{\"latest_version\":\"" + latest + "\"}}}" : ping,
               "application/json");
    } else if (path.compare(0, std::string(kEventPath).size(), kEventPath) == 0) {
      SendText(resp, 200, "OK");
    } else if (path == kSetupPath || path == kPackagePath) {
      SendText(resp, 200, setup, "application/octet-stream");
    } else if (path == kIpEchoPath) {
      // An empty IP-echo setting echoes the peer's own address instead.
      SendText(resp, 200, ip.empty() ? r.Peer : ip);
    } else {
      SendText(resp, 404, "Not Found");
    }
  }

 private:
  std::shared_ptr<TTestPlatform::State> state_;
  bool tls_;
};

// Creates one Handler per request, which POCO owns and deletes; each gets the same shared state
// and the TLS flag of its server.
class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Factory(std::shared_ptr<TTestPlatform::State> state, bool tls) : state_(std::move(state)), tls_(tls) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(state_, tls_);
  }

 private:
  std::shared_ptr<TTestPlatform::State> state_;
  bool tls_;
};

// One listening server with a thread pool of its own; the port is read after listen, so a socket
// bound to port 0 reports the port the system chose.
struct OneServer {
  std::unique_ptr<Poco::ThreadPool> threads;
  std::unique_ptr<Poco::Net::HTTPServer> server;
  int port = 0;

  OneServer(std::shared_ptr<TTestPlatform::State> state, Poco::Net::ServerSocket socket, bool tls) {
    socket.listen(64);
    port = socket.address().port();
    // HTTPServer keeps the params through its reference-counted pointer, so they are not deleted
    // here.
    auto params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    // A held connection occupies one connection thread for as long as it is held.
    params->setMaxThreads(32);
    params->setTimeout(Poco::Timespan(10, 0));
    threads = std::make_unique<Poco::ThreadPool>(2, 40);
    server = std::make_unique<Poco::Net::HTTPServer>(new Factory(std::move(state), tls), *threads, socket, params);
    server->start();
  }
  // A second call finds the server already reset and returns. stopAll(true) also aborts
  // connections in progress, and the server is destroyed before the thread pool it runs on.
  void Stop() {
    if (!server) return;
    server->stopAll(true);
    threads->joinAll();
    server.reset();
    threads.reset();
  }
};

// Loopback only, port 0: the system picks a free port.
const Poco::Net::SocketAddress kLoopbackAny("127.0.0.1", 0);

}  // namespace

struct TTestPlatform::Servers {
  std::unique_ptr<OneServer> http;
  std::unique_ptr<OneServer> https;
};

// The HTTP server always starts; the HTTPS one starts only when tls is given, and always on a free
// port even when httpPort is fixed.
TTestPlatform::TTestPlatform(const TlsFiles* tls, int httpPort)
    : state_(std::make_shared<State>()), servers_(std::make_unique<Servers>()) {
  try {
    Poco::Net::ServerSocket plain;
    // Binding with address reuse lets a new platform take back the port of a stopped one while its
    // old connections linger.
    plain.bind(httpPort > 0 ? Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(httpPort)) : kLoopbackAny,
               true, false);
    servers_->http = std::make_unique<OneServer>(state_, plain, false);
    if (tls) {
      // The function-local static makes initializeSSL run once per process, on the first platform
      // that uses TLS.
      static const bool ssl = [] {
        Poco::Net::initializeSSL();
        return true;
      }();
      (void)ssl;
      Poco::Net::Context::Params params;
      params.certificateFile = tls->Certificate;
      params.privateKeyFile = tls->PrivateKey;
      // VERIFY_NONE on a server context: clients are not asked for a certificate.
      params.verificationMode = Poco::Net::Context::VERIFY_NONE;
      Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, params);
      // Set on the OpenSSL context beneath POCO's, so a client offering only TLS 1.2 or older
      // fails the handshake.
      if (tls->Tls13Only) SSL_CTX_set_min_proto_version(context->sslContext(), TLS1_3_VERSION);
      Poco::Net::SecureServerSocket secure(context);
      secure.bind(kLoopbackAny, true, false);
      servers_->https = std::make_unique<OneServer>(state_, secure, true);
    }
  } catch (const Poco::Exception& e) {
    // Stops whichever server already started, such as the HTTP one when HTTPS fails, before the
    // error is raised.
    Stop();
    // runtime_error: a test that cannot start its platform fails; nobody
    // tells the reasons apart.
    throw std::runtime_error("test platform: " + e.displayText());
  }
}

TTestPlatform::~TTestPlatform() { Stop(); }

// May run more than once, including from the destructor; the flag comes first so held handlers
// return and the servers' joins can finish.
void TTestPlatform::Stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (servers_->http) servers_->http->Stop();
  if (servers_->https) servers_->https->Stop();
}

// Ports stay readable after Stop(), since the OneServer objects outlive their servers; 0 means
// that server was never made.
int TTestPlatform::HttpPort() const { return servers_->http ? servers_->http->port : 0; }
int TTestPlatform::HttpsPort() const { return servers_->https ? servers_->https->port : 0; }
std::string TTestPlatform::HttpUrl() const { return "http://127.0.0.1:" + std::to_string(HttpPort()); }
std::string TTestPlatform::HttpsUrl() const { return "https://localhost:" + std::to_string(HttpsPort()); }

void TTestPlatform::SetLatestVersion(const std::string& version) {
  std::lock_guard lock(state_->mutex);
  state_->latestVersion = version;
}

void TTestPlatform::SetPingAnswer(std::string json) {
  std::lock_guard lock(state_->mutex);
  state_->pingAnswer = std::move(json);
}

void TTestPlatform::SetSetupBytes(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->setupBytes = std::move(bytes);
}

void TTestPlatform::SetIpEcho(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  state_->ipEcho = text;
}

// A prefix set again replaces its behaviour in place and a new prefix is appended; the order does
// not matter, since Find takes the longest match.
void TTestPlatform::SetBehaviour(const std::string& pathPrefix, Behaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  for (auto& b : state_->behaviours)
    if (b.first == pathPrefix) {
      b.second = std::move(behaviour);
      return;
    }
  state_->behaviours.emplace_back(pathPrefix, std::move(behaviour));
}

// The observer is replaced, not chained; an empty function turns it off.
void TTestPlatform::SetRequestObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

// Only the behaviours are cleared; recorded requests and the other settings stay.
void TTestPlatform::ClearBehaviours() {
  std::lock_guard lock(state_->mutex);
  state_->behaviours.clear();
}

// A copy taken under the lock; the record grows for the platform's whole life and is never
// emptied.
std::vector<RecordedRequest> TTestPlatform::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Filters the copy outside the lock; unlike behaviour matching, the prefix is compared against the
// target with its query.
std::vector<RecordedRequest> TTestPlatform::RequestsTo(const std::string& pathPrefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests())
    if (r.Target.compare(0, pathPrefix.size(), pathPrefix) == 0) out.push_back(std::move(r));
  return out;
}

// Counts every request since the platform started, so a test that wants n more requests passes the
// current count plus n.
bool TTestPlatform::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

int TTestPlatform::HeldConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

// Frees only the handlers held at this moment; see releaseGeneration.
void TTestPlatform::Release() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->releaseGeneration;
  }
  state_->changed.notify_all();
}

// Runs openssl through the shell; set -e ends the script at the first failing step, and its exit
// status makes this throw. Both leaf certificates are signed by the same CA and valid for 2 days.
TlsFiles MakeTestCertificates(const std::string& folder) {
  const std::string f = "'" + folder + "'";
  const std::string script =
      "set -e; cd " + f +
      "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Tarvo Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
      "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null;"
      " openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null;"
      " printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > server.ext;"
      " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile server.ext 2>/dev/null;"
      // The same CA, a name that is not this machine's.
      " openssl req -newkey rsa:2048 -nodes -keyout wrongname.key -out wrongname.csr -subj '/CN=elsewhere.invalid'"
      " 2>/dev/null;"
      " printf 'subjectAltName=DNS:elsewhere.invalid\\n' > wrongname.ext;"
      " openssl x509 -req -in wrongname.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out wrongname.pem -days 2 "
      "-extfile wrongname.ext 2>/dev/null";
  if (std::system(("mkdir -p " + f).c_str()) != 0 || std::system(script.c_str()) != 0)
    throw std::runtime_error("could not make the test certificates in " + folder);  // as above
  // Tls13Only stays false; callers set it on the result.
  return {folder + "/server.pem", folder + "/server.key", folder + "/wrongname.pem", folder + "/wrongname.key"};
}

}  // namespace tarvo::testplatform
