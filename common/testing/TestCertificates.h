// Certificates for tests of the HTTPS listener: a certificate authority
// made by the test, and server certificates it issues with the validity a
// test needs (expired, not yet valid, valid). Everything is PEM text; the
// keys are never protected by a pass phrase.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tarvo::testing {

enum class KeyKind { EcP256, Rsa2048 };

struct IssuedCertificate {
  std::string CertificatePem;
  std::string KeyPem;
};

class TestCa {
 public:
  // A self-signed root named `name`, valid from a day ago for ten years.
  explicit TestCa(const std::string& name = "Tarvo Test CA");
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  std::string CertificatePem() const;
  // A server certificate for `host` (a DNS name, or an IPv4 literal that
  // goes into the subject's alternative names as an address), valid from
  // now + `from` to now + `until`.
  IssuedCertificate Issue(const std::string& host, std::chrono::seconds from = std::chrono::hours(-24),
                          std::chrono::seconds until = std::chrono::hours(24 * 90),
                          KeyKind kind = KeyKind::EcP256) const;
  // A certificate authority signed by this one.
  TestCa Intermediate(const std::string& name) const;

 private:
  struct Impl;
  explicit TestCa(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes `text` to `path`, replacing it; throws std::runtime_error.
void WriteTextFile(const std::filesystem::path& path, const std::string& text);

}  // namespace tarvo::testing
