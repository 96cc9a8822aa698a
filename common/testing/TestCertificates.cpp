/*
 * Builds X.509 certificates with OpenSSL for tests. TestCa keeps its key and certificate behind a
 * pointer to Impl; Issue signs server certificates with them, and Intermediate creates a
 * subordinate authority. Every certificate goes through Make, which sets the serial, a validity
 * relative to now, the subject, the issuer and the extensions, then signs with SHA-256; Pem
 * converts certificates and keys to text. Each authority keeps the PEM of the intermediates above
 * it, so an issued chain lists the leaf first, then the intermediates, and never the root.
 */
#include "common/testing/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <fstream>
#include <stdexcept>

namespace tarvo::testing {
namespace {

// Deleters that let unique_ptr free OpenSSL objects with their own free functions on every exit
// path, including exceptions thrown by Check.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns an OpenSSL failure into std::runtime_error naming the step that failed.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey NewKey(KeyKind kind) {
  // EVP_PKEY_Q_keygen takes a variadic argument: the RSA bit count as size_t or the EC curve name
  // as a string. That is why 2048 is cast to size_t.
  EVP_PKEY* key = kind == KeyKind::Rsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(key != nullptr, "key generation");
  return Pkey(key);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // Sets up the context so that values such as hash and keyid:always can be computed from the
  // subject and issuer certificates.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Process-wide serial counter. Each certificate takes the next number, so the first one gets 1001.
long g_serial = 1000;

// A certificate for `subjectKey` named `name`, signed by `issuerKey` as
// `issuer` (itself when null).
Cert Make(const std::string& name, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, std::chrono::seconds from,
          std::chrono::seconds until, bool ca, const std::string& altNames) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, the version that carries the extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++g_serial);
  // Offsets are relative to now. The default from of -24 hours puts notBefore a day in the past,
  // and a negative until produces a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(until.count()));
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tarvo Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // With no issuer, the certificate names itself as issuer and becomes its own signer context,
  // which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : cert.get();
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // keyid:always needs the signer's subject key identifier. For a self-signed root that is the
  // identifier added on the line above, so this order matters.
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // Leaf certificates are limited to TLS server authentication and carry the host as a subject
    // alternative name.
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!altNames.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string Pem(X509* cert) {
  // BIO_get_mem_data only points into the BIO's buffer, so the text is copied into a string before
  // BIO_free releases it.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no pass phrase, the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Impl {
  Pkey key;
  Cert cert;
  // The certificates above this one up to (not including) the root, as PEM
  // text, so that issued chains carry them.
  std::string chainAbove;
};

// The root's own key signs its own certificate, which is valid from a day ago for 3650 days.
TestCa::TestCa(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey(KeyKind::EcP256);
  impl_->cert = Make(name, impl_->key.get(), nullptr, impl_->key.get(), std::chrono::hours(-24),
                     std::chrono::hours(24 * 3650), true, "");
}
// Used by Intermediate to wrap an Impl it has already filled in.
TestCa::TestCa(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

std::string TestCa::CertificatePem() const { return Pem(impl_->cert.get()); }

IssuedCertificate TestCa::Issue(const std::string& host, std::chrono::seconds from, std::chrono::seconds until,
                                KeyKind kind) const {
  Pkey key = NewKey(kind);
  in_addr address{};
  const std::string alt = ::inet_pton(AF_INET, host.c_str(), &address) == 1 ? "IP:" + host : "DNS:" + host;
  Cert cert = Make(host, key.get(), impl_->cert.get(), impl_->key.get(), from, until, false, alt);
  IssuedCertificate out;
  // The chain as a server presents it: its own certificate, then the
  // intermediates up to the root.
  out.CertificatePem = Pem(cert.get()) + impl_->chainAbove;
  out.KeyPem = Pem(key.get());
  return out;
}

TestCa TestCa::Intermediate(const std::string& name) const {
  auto impl = std::make_unique<Impl>();
  impl->key = NewKey(KeyKind::EcP256);
  // Valid from a day ago for 1000 days, and signed with this authority's key.
  impl->cert = Make(name, impl->key.get(), impl_->cert.get(), impl_->key.get(), std::chrono::hours(-24),
                    std::chrono::hours(24 * 1000), true, "");
  // The new authority's own PEM comes before its parent's chain. So an intermediate two levels
  // below the root lists itself first, then its parent.
  impl->chainAbove = Pem(impl->cert.get()) + impl_->chainAbove;
  return TestCa(std::move(impl));
}

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check makes a failed flush show up in the stream state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tarvo::testing
