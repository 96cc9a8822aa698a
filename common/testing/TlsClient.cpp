#include "common/testing/TlsClient.h"

#include "common/testing/TestFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tarvo::testing {
namespace {

std::string LibraryError() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no details" : text;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One client context per set of options for the process (as a client
// keeps its context): the CA certificates are parsed once, not for every
// connection.
SSL_CTX* ClientContext(const TlsClientOptions& options) {
  static std::mutex mutex;
  // Kept for the whole process and never destroyed: freeing the contexts at
  // exit would run after the TLS library's own clean-up, and a map destroyed
  // without freeing them would leave them unreachable (a leak to LSan).
  static auto* const contexts = new std::map<std::string, SSL_CTX*>;
  // The file's content is part of the key: a test may replace the file.
  const std::string id = options.CaFile + "|" + ReadFile(options.CaFile) + "|" + std::to_string(options.MinVersion) +
                         "|" + std::to_string(options.MaxVersion) + "|" + options.Ciphers12;
  std::lock_guard lock(mutex);
  SSL_CTX*& found = (*contexts)[id];
  if (!found) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The test decides what is offered: no security level of the system's
    // configuration hides an old version or a weak cipher from the server.
    SSL_CTX_set_security_level(ctx, 0);
    if (options.MinVersion) SSL_CTX_set_min_proto_version(ctx, options.MinVersion);
    if (options.MaxVersion) SSL_CTX_set_max_proto_version(ctx, options.MaxVersion);
    if (!options.Ciphers12.empty()) SSL_CTX_set_cipher_list(ctx, options.Ciphers12.c_str());
    if (!options.CaFile.empty()) {
      SSL_CTX_load_verify_locations(ctx, options.CaFile.c_str(), nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    // Not in this context's cache: freeing the context would mark it as one
    // that may not be resumed. The caller keeps it (Session).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    found = ctx;
  }
  SSL_CTX_up_ref(found);
  return found;
}

}  // namespace

struct TlsClient::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Impl() {
    // A connection freed unshut makes its session one that may not be
    // resumed; a quiet shutdown marks it shut without writing to a socket
    // the server may have closed already.
    if (ssl && SSL_is_init_finished(ssl)) {
      SSL_set_quiet_shutdown(ssl, 1);
      SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

TlsClient::TlsClient(int port, const TlsClientOptions& options, TlsSession resume) : impl_(std::make_unique<Impl>()) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.Timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.Timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!options.SourceAddress.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, options.SourceAddress.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind to " + options.SourceAddress + " failed: " + std::strerror(errno));
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }

  impl_->ctx = ClientContext(options);
  impl_->ssl = SSL_new(impl_->ctx);
  SSL_set_fd(impl_->ssl, fd_);
  SSL_set_tlsext_host_name(impl_->ssl, options.Host.c_str());
  if (!options.CaFile.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(impl_->ssl);
    in_addr ip{};
    if (::inet_pton(AF_INET, options.Host.c_str(), &ip) == 1)
      X509_VERIFY_PARAM_set1_ip_asc(param, options.Host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, options.Host.c_str(), 0);
  }
  if (resume) SSL_set_session(impl_->ssl, resume.get());
}

TlsClient::~TlsClient() {
  impl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool TlsClient::Handshake() {
  ERR_clear_error();
  if (SSL_connect(impl_->ssl) == 1) return true;
  error_ = LibraryError();
  return false;
}

namespace {

std::string PeerName(SSL* ssl, bool issuer) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return out;
}

}  // namespace

std::string TlsClient::PeerSubject() const { return PeerName(impl_->ssl, false); }

std::string TlsClient::PeerIssuer() const { return PeerName(impl_->ssl, true); }

std::string TlsClient::Version() const { return SSL_get_version(impl_->ssl); }

std::string TlsClient::Cipher() const { return SSL_get_cipher_name(impl_->ssl); }

bool TlsClient::Resumed() const { return SSL_session_reused(impl_->ssl) == 1; }

TlsSession TlsClient::Session() const {
  SSL_SESSION* s = SSL_get1_session(impl_->ssl);
  return s ? TlsSession(s, SSL_SESSION_free) : nullptr;
}

void TlsClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(impl_->ssl, bytes.data() + done, bytes.size() - done, &n) != 1)
      throw std::runtime_error("TLS write failed: " + LibraryError());
    done += n;
  }
}

std::string TlsClient::ReceiveAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(impl_->ssl, buf, sizeof buf, &n) != 1) break;
    out.append(buf, n);
  }
  return out;
}

std::string TlsClient::ReceiveAnswer() {
  std::string out;
  char buf[16384];
  size_t headEnd = std::string::npos, want = std::string::npos;
  while (want == std::string::npos || out.size() < want) {
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(impl_->ssl, buf, sizeof buf, &n) != 1) break;
    out.append(buf, n);
    if (headEnd == std::string::npos && (headEnd = out.find("\r\n\r\n")) != std::string::npos) {
      size_t length = 0;
      const size_t at = out.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) length = std::stoul(out.substr(at + 16));
      want = headEnd + 4 + length;
    }
  }
  return out;
}

std::string HttpRequestText(const std::string& method, const std::string& path, const std::string& host,
                            const std::string& key, const std::string& body, bool keepAlive) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!key.empty() || method != "GET") r += "Authorization: Basic " + Base64(key + ":" + key) + "\r\n";
  r += std::string("Connection: ") + (keepAlive ? "keep-alive" : "close") + "\r\n";
  r += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

}  // namespace tarvo::testing
