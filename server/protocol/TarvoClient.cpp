/*
 * Implements TTarvoClient, the requesting side of the protocol. The constructor splits the URL
 * into scheme, host and port, and Send performs one request per call over a fresh connection.
 * PostEncrypted, Authorization, EncryptHeader and Decrypt wrap the envelope functions with the
 * shared key. StatementBody and BatchBody build request JSON through TJsonWriter. Over https, TLS
 * contexts are cached per CA file in a process-wide map guarded by a mutex, and the certificate's
 * name is checked after the handshake. Poco failures are rethrown as EClientError.
 */
#include "server/protocol/TarvoClient.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "server/protocol/Envelope.h"
#include "server/protocol/HttpStatus.h"
#include "server/protocol/ProtocolError.h"

namespace tarvo::server {
namespace {

// Drops every CR and LF, so Base64 text broken into lines fits in a single header value.
std::string WithoutLineBreaks(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

void WriteStatement(TJsonWriter& w, const TRequestStatement& s) {
  w.BeginObject();
  w.Member("sql", s.Sql);
  // A statement without parameters is written without a params key, e.g. {"sql":"SELECT 1"}.
  if (!s.Params.empty()) {
    w.Key("params");
    w.BeginObject();
    // Parameters keep their order in Params; names and values are both written as JSON strings.
    for (const auto& [name, value] : s.Params) w.Member(name, value);
    w.EndObject();
  }
  w.EndObject();
}

// One client context per CA file (empty: the system's trust store), made
// once for the process: the peer's chain is verified in the handshake.
Poco::Net::Context::Ptr ClientContext(const std::string& caFile) {
  static std::mutex mutex;
  static std::map<std::string, Poco::Net::Context::Ptr> contexts;
  std::lock_guard lock(mutex);
  // operator[] inserts an empty pointer for a new CA file, which the block below fills. The lock
  // keeps two threads from building the same context.
  auto& context = contexts[caFile];
  if (!context) {
    static const bool initialised = [] {
      Poco::Net::initializeSSL();
      return true;
    }();
    (void)initialised;
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.caLocation = caFile;
    // A given CA file replaces the default trust store rather than adding to it.
    params.loadDefaultCAs = caFile.empty();
    params.cipherList = "HIGH:!aNULL:!eNULL:!MD5:!RC4";
    context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, params);
    // Only the minimum is set, so the handshake may settle on TLS 1.2 or 1.3.
    SSL_CTX_set_min_proto_version(context->sslContext(), TLS1_2_VERSION);
  }
  return context;
}

}  // namespace

TTarvoClient::TTarvoClient(std::string url, std::string key, std::string caFile)
    : key_(std::move(key)), caFile_(std::move(caFile)) {
  Poco::URI uri(url);
  if (uri.getScheme() == "https")
    https_ = true;
  else if (uri.getScheme() != "http")
    throw EClientError("not an http or https URL: " + url);
  host_ = uri.getHost();
  // Poco::URI gives the scheme's well-known port when the URL names none.
  port_ = uri.getPort();
  if (host_.empty()) throw EClientError("no host in URL " + url);
}

std::string TTarvoClient::Authorization() const {
  return "Basic " + WithoutLineBreaks(envelope::Base64EncodeMime(key_ + ":" + key_));
}

std::string TTarvoClient::EncryptHeader(const std::string& text) const {
  return WithoutLineBreaks(envelope::EncryptToBase64(key_, text));
}

std::string TTarvoClient::Decrypt(const std::string& body) const { return envelope::DecryptFromBase64(key_, body); }

TClientResponse TTarvoClient::Send(const std::string& method, const std::string& path, const std::string& body,
                                   const THeaders& headers, bool credentials) const {
  try {
    std::unique_ptr<Poco::Net::HTTPClientSession> owned;
    if (https_) {
      Poco::Net::StreamSocket plain;
      // Connected here so that the connect, reads and sends all carry timeoutSeconds_ before
      // attach starts the TLS handshake.
      plain.connect(Poco::Net::SocketAddress(host_, port_), Poco::Timespan(timeoutSeconds_, 0));
      plain.setReceiveTimeout(Poco::Timespan(timeoutSeconds_, 0));
      plain.setSendTimeout(Poco::Timespan(timeoutSeconds_, 0));
      Poco::Net::SecureStreamSocket secure =
          Poco::Net::SecureStreamSocket::attach(plain, host_, ClientContext(caFile_));
      // The chain was verified in the handshake; the name is checked here,
      // before a byte of the request leaves.
      if (!secure.havePeerCertificate() || !Poco::Net::X509Certificate::verify(secure.peerCertificate(), host_))
        throw EClientError("the server's certificate does not name " + host_);
      owned = std::make_unique<Poco::Net::HTTPClientSession>(secure);
    } else {
      // For http the session opens its own connection when the request is sent, using the time-out
      // set just below.
      owned = std::make_unique<Poco::Net::HTTPClientSession>(host_, port_);
    }
    Poco::Net::HTTPClientSession& session = *owned;
    session.setTimeout(Poco::Timespan(timeoutSeconds_, 0));
    session.setKeepAlive(false);
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(false);
    // A session made over a connected socket knows no host of its own.
    if (https_) request.setHost(host_, port_);
    if (credentials) request.set("Authorization", Authorization());
    for (const auto& [name, value] : headers) request.set(name, value);
    // A POST or PUT always announces its length, Content-Length 0 for an empty body. A
    // Content-Type given by the caller is kept; otherwise text/plain is used.
    if (!body.empty() || method == "POST" || method == "PUT") {
      request.setContentLength64(static_cast<Poco::Int64>(body.size()));
      if (!request.has("Content-Type")) request.setContentType("text/plain");
    }
    std::ostream& out = session.sendRequest(request);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    TClientResponse result;
    result.Status = StatusCodeOf(response);
    result.Reason = response.getReason();
    result.ContentType = response.getContentType();
    // Reserving the announced length avoids regrowth while reading. A zero or absent length
    // reserves nothing.
    if (response.hasContentLength() && response.getContentLength64() > 0)
      result.Body.reserve(static_cast<size_t>(response.getContentLength64()));
    char buf[65536];
    // Reads in 64 KiB pieces until end of stream. There is no size limit, so the whole answer is
    // held in memory.
    while (in) {
      in.read(buf, sizeof buf);
      if (in.gcount() <= 0) break;
      result.Body.append(buf, static_cast<size_t>(in.gcount()));
    }
    // Example: Content-Length 500 with 320 bytes received raises "answer cut short". An answer
    // without a length is accepted at any size.
    if (response.hasContentLength() && response.getContentLength64() >= 0 &&
        static_cast<Poco::Int64>(result.Body.size()) != response.getContentLength64())
      throw EClientError("answer cut short");
    return result;
  } catch (const Poco::Exception& e) {
    throw EClientError(e.displayText());
  }
}

TClientResponse TTarvoClient::PostEncrypted(const std::string& path, const std::string& json,
                                            const THeaders& headers) const {
  // Every encrypted POST carries Authorization. The caller's headers are set after it and can
  // replace it.
  return Send("POST", path, envelope::EncryptToBase64(key_, json), headers, true);
}

std::string TTarvoClient::StatementBody(const TRequestStatement& statement) {
  std::string out;
  TJsonWriter w(out);
  WriteStatement(w, statement);
  return out;
}

std::string TTarvoClient::BatchBody(const std::vector<TRequestStatement>& statements) {
  std::string out;
  TJsonWriter w(out);
  w.BeginObject();
  w.Key("statements");
  w.BeginArray();
  // Example: two statements give {"statements":[{...},{...}]}, with the writer inserting the comma
  // between the objects.
  for (const auto& s : statements) WriteStatement(w, s);
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace tarvo::server
