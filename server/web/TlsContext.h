// The listener's TLS settings: the certificate chain and private key of
// HTTPS-ZERTIFIKAT and HTTPS-SCHLUESSEL (tarvoserver.ini), checked and
// loaded into an OpenSSL server context.
//
// The context speaks TLS 1.2 and 1.3 only, with the ciphers of a current
// "intermediate" server profile: every key exchange is ephemeral (ECDHE,
// or DHE with the library's built-in groups), so a stolen key does not
// open recorded traffic; AEAD ciphers only; no compression, no
// renegotiation. Sessions are resumed from a cache in the server's memory
// (TLS 1.2 session ids, TLS 1.3 tickets that name a cached session), not
// from tickets encrypted under a long-lived ticket key.
//
// Loading refuses, with a German message for the window and an English
// one for the log (TTlsError): a file that cannot be read or holds no
// certificate or key, a chain whose certificates do not follow each other
// (each one issued by the next), a key that does not belong to the first
// certificate, and a certificate of the chain that has expired or is not
// yet valid.
//
// Threads: a loaded TTlsContext is immutable and shared (shared_ptr); a
// connection keeps the one it started with, so a context replaced by a
// reload stays alive until its last connection ends. TTlsHolder hands out
// the current one to any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace tarvo::server {

// A certificate or key refused. what() is the German text for the window;
// LogText() the English line for the log.
class TTlsError : public std::runtime_error {
 public:
  TTlsError(const std::string& german, std::string english)
      : std::runtime_error(german), english_(std::move(english)) {}
  const std::string& LogText() const { return english_; }

 private:
  std::string english_;
};

// What the status page and the figures show of the served certificate.
struct TCertificateInfo {
  std::string Subject;  // one line, RFC 2253 order ("CN=host,O=Firm")
  std::string Issuer;
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
  std::string ChainFile;
};

// A certificate within this time of its end is a warning.
inline constexpr std::chrono::hours kCertificateWarning{24 * 14};

class TTlsContext {
 public:
  // Reads and checks the chain (PEM: the server's certificate first, then
  // the intermediates) and the key (PEM, unencrypted) as of `now`. Throws
  // TTlsError.
  static std::shared_ptr<const TTlsContext> Load(
      const std::string& chainFile, const std::string& keyFile,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  // The OpenSSL context; connections made from it hold a reference of
  // their own.
  SSL_CTX* Native() const { return ctx_; }
  const TCertificateInfo& Certificate() const { return info_; }
  // True when the certificate ends within kCertificateWarning of `now`.
  bool ExpiresSoon(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // The certificate's end as "YYYY-MM-DD hh:mm:ss UTC".
  std::string NotAfterText() const;

 private:
  TTlsContext(SSL_CTX* ctx, TCertificateInfo info) : ctx_(ctx), info_(std::move(info)) {}
  SSL_CTX* ctx_;
  TCertificateInfo info_;
};

// The context in use, replaced as a whole by a reload. Empty: plain HTTP.
class TTlsHolder {
 public:
  std::shared_ptr<const TTlsContext> Get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void Set(std::shared_ptr<const TTlsContext> context) {
    std::lock_guard lock(mutex_);
    current_ = std::move(context);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const TTlsContext> current_;
};

// The warnings the server logs when its listener starts: a security key
// shorter than 20 characters (counted as characters, not bytes), a
// listener that speaks plain HTTP (it listens on every interface, not
// only on loopback), a certificate within kCertificateWarning of its end.
// English log texts, without the level prefix.
std::vector<std::string> ListenerWarnings(const std::string& securityKey, const TTlsContext* tls,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The one of them about the certificate ("Warning: the HTTPS certificate
// ... expires at ..."), empty while it is not within kCertificateWarning of
// its end; also logged when the certificate is read again.
std::string ExpiryWarning(const TTlsContext& tls,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The time as "YYYY-MM-DD hh:mm:ss UTC".
std::string UtcText(std::chrono::system_clock::time_point time);

// The TLS library's queued errors of this thread as one text, "; " between
// them, and the queue emptied; empty when none was queued.
std::string TlsLibraryErrors();

}  // namespace tarvo::server
