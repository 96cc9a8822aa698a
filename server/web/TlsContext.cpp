/*
 * Loads a certificate chain and a private key from PEM files into a configured OpenSSL server
 * context, and builds the listener's start-up warnings. Load reads the chain, checks each
 * certificate's validity dates and that each is issued and signed by the next, reads an
 * unencrypted key and matches it to the leaf, then sets protocol versions, ciphers, groups, a
 * server-side session cache and the chain on a new SSL_CTX. The result is a shared, immutable
 * TTlsContext holding the leaf's names and dates. Every failure throws TTlsError with a German
 * text first and an English one second, the English one carrying the drained library errors where
 * there are any.
 */
#include "server/web/TlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "common/Platform.h"

namespace tarvo::server {
namespace {

// Certificates and keys are small; anything larger is not one.
constexpr size_t kMaxPemBytes = size_t(1) << 20;

// The TLS 1.2 ciphers of the "intermediate" profile: ephemeral key
// exchange, AEAD only. TLS 1.3 keeps the library's three suites, all of
// which have both.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
// These go to SSL_CTX_set_ciphersuites, which takes TLS 1.3 suite names only; the list above goes
// to SSL_CTX_set_cipher_list, which governs TLS 1.2.
constexpr const char* kCiphers13 = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange groups in order of preference, used by ECDHE under TLS 1.2 and by TLS 1.3.
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";
// sizeof counts the terminating zero, which is why the call in Load passes sizeof minus one.
constexpr const unsigned char kSessionContext[] = "tarvoserver";
// The server cache keeps up to this many sessions, each valid for kSessionSeconds, 86400 seconds
// or one day.
constexpr long kSessionCacheSize = 20000;
constexpr long kSessionSeconds = 24 * 3600;
// ListenerWarnings compares this with a count of UTF-8 characters, not of bytes.
constexpr size_t kMinimumKeyCharacters = 20;

// Deleters that let unique_ptr free OpenSSL objects with the library's own free functions.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// The library's last error as text, and its queue emptied.
std::string OpenSslError() {
  // TlsLibraryErrors pops every queued error, so a later call sees only errors raised after this
  // one.
  const std::string text = TlsLibraryErrors();
  return text.empty() ? "no details" : text;
}

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // RFC 2253 form without escaping bytes above 0x7F, so UTF-8 names come out as written.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO's data is not zero-terminated, so the returned length bounds the copy.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // An unreadable time becomes the epoch, the default time_point; as notAfter, CheckChain then
  // treats it as long expired.
  if (!ASN1_TIME_to_tm(t, &tm)) return {};
  // timegm reads the fields as UTC, as certificate times are.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string ReadPem(const std::string& path, const char* germanWhat, const char* englishWhat) {
  std::string bytes;
  if (path.empty())
    throw TTlsError(std::string("HTTPS: ") + germanWhat + " ist nicht angegeben.",
                    std::string("HTTPS: no ") + englishWhat + " file configured");
  // ReadRegularFile gets kMaxPemBytes as its limit; a false result yields the cannot-read error
  // with the path.
  if (!ReadRegularFile(path, kMaxPemBytes, bytes))
    throw TTlsError(std::string("HTTPS: ") + germanWhat + " kann nicht gelesen werden: " + path,
                    std::string("HTTPS: cannot read the ") + englishWhat + " file " + path);
  return bytes;
}

std::vector<Cert> ReadChain(const std::string& path) {
  const std::string pem = ReadPem(path, "Die Zertifikatsdatei", "certificate");
  // The BIO reads pem in place; bio is destroyed before pem, as locals are destroyed in reverse
  // order.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<Cert> chain;
  for (;;) {
    // Certificates are collected in file order: the leaf first, then each one's issuer, as
    // CheckChain expects.
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    chain.emplace_back(cert);
  }
  // The end of the text ends the loop with a "no start line" error; only
  // an error before any certificate, or inside one, counts.
  const unsigned long last = ERR_peek_last_error();
  // A PEM "no start line" as the last error only means that no further certificate followed.
  const bool endOfText = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  const std::string detail = OpenSslError();
  // So trailing text without a PEM start line is accepted, while a damaged certificate after good
  // ones fails the whole file; detail is taken first to empty the queue in either case.
  if (chain.empty() || (last != 0 && !endOfText))
    throw TTlsError("HTTPS: Die Zertifikatsdatei enthält kein lesbares Zertifikat: " + path,
                    "HTTPS: no readable certificate in " + path + " (" + detail + ")");
  return chain;
}

void CheckChain(const std::vector<Cert>& chain, const std::string& path, std::chrono::system_clock::time_point now) {
  // Every certificate, intermediates too, must be valid at now; the last one's issuer is never
  // checked, as no next certificate exists.
  for (size_t i = 0; i < chain.size(); ++i) {
    X509* cert = chain[i].get();
    const std::string subject = NameText(X509_get_subject_name(cert));
    const auto notBefore = TimeOf(X509_get0_notBefore(cert));
    const auto notAfter = TimeOf(X509_get0_notAfter(cert));
    const std::string which = i == 0 ? "Das Zertifikat" : "Das Zwischenzertifikat";
    // A certificate whose end equals now already counts as expired.
    if (notAfter <= now)
      throw TTlsError(
          "HTTPS: " + which + " \"" + subject + "\" ist abgelaufen (gültig bis " + UtcText(notAfter) + "): " + path,
          "HTTPS: the certificate \"" + subject + "\" in " + path + " expired at " + UtcText(notAfter));
    if (notBefore > now)
      throw TTlsError(
          "HTTPS: " + which + " \"" + subject + "\" ist noch nicht gültig (gültig ab " + UtcText(notBefore) +
              "): " + path,
          "HTTPS: the certificate \"" + subject + "\" in " + path + " is not valid before " + UtcText(notBefore));
    if (i + 1 < chain.size()) {
      X509* issuer = chain[i + 1].get();
      EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
      // Both the issuer link that X509_check_issued tests and the signature itself must hold;
      // ERR_clear_error drops what the failed checks queued before the throw.
      if (X509_check_issued(issuer, cert) != X509_V_OK || !issuerKey || X509_verify(cert, issuerKey) != 1) {
        ERR_clear_error();
        throw TTlsError("HTTPS: Die Zertifikatskette ist fehlerhaft: \"" + subject +
                            "\" wurde nicht von dem folgenden Zertifikat \"" + NameText(X509_get_subject_name(issuer)) +
                            "\" ausgestellt: " + path,
                        "HTTPS: broken certificate chain in " + path + ": \"" + subject +
                            "\" is not issued by the next certificate \"" + NameText(X509_get_subject_name(issuer)) +
                            "\"");
      }
    }
  }
}

std::unique_ptr<EVP_PKEY, PkeyFree> ReadKey(const std::string& path) {
  const std::string pem = ReadPem(path, "Die Schlüsseldatei", "private key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No pass phrase: a protected key is refused instead of asking for one.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr);
  // A key that needs a pass phrase ends here too, since the callback gives none.
  if (!key) {
    const std::string detail = OpenSslError();
    throw TTlsError("HTTPS: Die Schlüsseldatei enthält keinen lesbaren privaten Schlüssel (ohne Kennwort): " + path,
                    "HTTPS: no readable unencrypted private key in " + path + " (" + detail + ")");
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// OpenSSL setters report success as 1; any other value throws with the queued errors as detail.
void Require(int ok, const char* what) {
  if (ok != 1) {
    const std::string detail = OpenSslError();
    throw TTlsError(std::string("HTTPS: Die TLS-Einstellungen konnten nicht gesetzt werden (") + what + ").",
                    std::string("HTTPS: ") + what + " failed (" + detail + ")");
  }
}

}  // namespace

std::vector<std::string> ListenerWarnings(const std::string& securityKey, const TTlsContext* tls,
                                          std::chrono::system_clock::time_point now) {
  std::vector<std::string> out;
  size_t characters = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
  // characters: "Ä", two bytes, counts once.
  for (const char c : securityKey)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  if (characters < kMinimumKeyCharacters)
    out.push_back("Warning: the security key (SICHERHEITSSCHLUESSEL) has " + std::to_string(characters) +
                  " characters, fewer than " + std::to_string(kMinimumKeyCharacters) +
                  "; use a long random key (README, \"Security\")");
  // Without TLS the plain-HTTP warning is given and no expiry check is made; with TLS, only an
  // expiring certificate adds a line.
  if (!tls)
    out.push_back(
        "Warning: the listener speaks plain HTTP on every interface, not only on loopback; requests and answers "
        "cross the network protected by the envelope alone. Set HTTPS-ZERTIFIKAT and HTTPS-SCHLUESSEL or put a TLS "
        "reverse proxy in front (README, \"Security\")");
  else if (std::string expiry = ExpiryWarning(*tls, now); !expiry.empty())
    out.push_back(std::move(expiry));
  return out;
}

std::string ExpiryWarning(const TTlsContext& tls, std::chrono::system_clock::time_point now) {
  // An empty string means no warning is due, and ListenerWarnings then adds nothing.
  if (!tls.ExpiresSoon(now)) return {};
  return "Warning: the HTTPS certificate \"" + tls.Certificate().Subject + "\" expires at " + tls.NotAfterText() +
         "; renew it (SIGHUP or \"Starten\" reads it again)";
}

std::string UtcText(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // gmtime_r breaks the time down in UTC, matching the text's UTC suffix whatever the local zone
  // is.
  gmtime_r(&t, &tm);
  char buf[32];
  // A four-digit year gives 23 characters, well inside the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::shared_ptr<const TTlsContext> TTlsContext::Load(const std::string& chainFile, const std::string& keyFile,
                                                     std::chrono::system_clock::time_point now) {
  // Cleared first so that errors left by earlier work do not appear in this load's messages.
  ERR_clear_error();
  const std::vector<Cert> chain = ReadChain(chainFile);
  // The chain is checked before the key is read, so an expired certificate is reported even when
  // the key file is also wrong.
  CheckChain(chain, chainFile, now);
  const auto key = ReadKey(keyFile);
  // The key must belong to the leaf, chain[0], which exists because ReadChain throws on an empty
  // chain.
  if (X509_check_private_key(chain[0].get(), key.get()) != 1) {
    ERR_clear_error();
    throw TTlsError("HTTPS: Der private Schlüssel " + keyFile + " passt nicht zum Zertifikat " + chainFile + ".",
                    "HTTPS: the private key " + keyFile + " does not match the certificate " + chainFile);
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  // Require with 0 always throws, so the code below never sees a null context.
  if (!ctx) Require(0, "SSL_CTX_new");
  Require(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION), "minimum version");
  Require(SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION), "maximum version");
  Require(SSL_CTX_set_cipher_list(ctx.get(), kCiphers12), "TLS 1.2 ciphers");
  Require(SSL_CTX_set_ciphersuites(ctx.get(), kCiphers13), "TLS 1.3 ciphers");
  Require(SSL_CTX_set1_groups_list(ctx.get(), kGroups), "groups");
  Require(static_cast<int>(SSL_CTX_set_dh_auto(ctx.get(), 1)), "DHE groups");
  // SSL_OP_NO_TICKET turns off stateless tickets, so resumption rests on the session cache set
  // next.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // Resumption from the server's own cache: with SSL_OP_NO_TICKET, TLS 1.3
  // tickets only name a session of this cache.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  Require(SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1), "session id context");
  SSL_CTX_sess_set_cache_size(ctx.get(), kSessionCacheSize);
  // One TLS 1.3 ticket per connection: a client resumes with one.
  Require(SSL_CTX_set_num_tickets(ctx.get(), 1), "tickets");
  SSL_CTX_set_timeout(ctx.get(), kSessionSeconds);
  // Partial writes let Write report fewer bytes than given, a moving write buffer lets a retried
  // write come from another address, and released buffers keep idle connections small.
  SSL_CTX_set_mode(ctx.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);

  // The context takes references of its own to the leaf and the key, so chain and key may be freed
  // when Load returns.
  Require(SSL_CTX_use_certificate(ctx.get(), chain[0].get()), "certificate");
  for (size_t i = 1; i < chain.size(); ++i) {
    // add1: the context takes a reference of its own.
    Require(static_cast<int>(SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get())), "chain certificate");
  }
  Require(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), "private key");
  // Checks once more, inside the context, that the installed key fits the installed certificate.
  Require(SSL_CTX_check_private_key(ctx.get()), "key check");

  TCertificateInfo info;
  info.Subject = NameText(X509_get_subject_name(chain[0].get()));
  info.Issuer = NameText(X509_get_issuer_name(chain[0].get()));
  info.NotBefore = TimeOf(X509_get0_notBefore(chain[0].get()));
  info.NotAfter = TimeOf(X509_get0_notAfter(chain[0].get()));
  info.ChainFile = chainFile;
  // release hands the raw context to TTlsContext, whose destructor frees it; the info keeps the
  // leaf's names and dates for warnings.
  return std::shared_ptr<const TTlsContext>(new TTlsContext(ctx.release(), std::move(info)));
}

TTlsContext::~TTlsContext() { SSL_CTX_free(ctx_); }

bool TTlsContext::ExpiresSoon(std::chrono::system_clock::time_point now) const {
  // An already expired certificate gives a negative difference and so also counts as expiring
  // soon.
  return info_.NotAfter - now <= kCertificateWarning;
}

std::string TTlsContext::NotAfterText() const { return UtcText(info_.NotAfter); }

std::string TlsLibraryErrors() {
  std::string text;
  // Drains the whole error queue; the buffer cuts each error text to 255 characters.
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace tarvo::server
