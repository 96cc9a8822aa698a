/*
 * Tests TTlsContext loading and the listener's start warnings with certificates made on the fly by
 * a test CA and written as PEM files into a fresh directory per test. One test loads a valid chain
 * and reads back its names, end and warning point. A table of nine broken inputs checks both the
 * German and the English text of each TTlsError. A table of key, transport and time checks which
 * warnings ListenerWarnings returns and in what order, and a last test checks the message for
 * unset paths.
 */
#include "server/web/TlsContext.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "common/testing/TestCertificates.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using tarvo::testing::IssuedCertificate;
using tarvo::testing::TestCa;
using tarvo::testing::WriteTextFile;

class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so concurrent runs and separate tests do
    // not share files; remove_all first clears what an interrupted earlier run left.
    dir_ = fs::temp_directory_path() / ("tarvo-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the full path of the written file, ready to pass to Load.
  std::string Write(const std::string& name, const std::string& text) {
    WriteTextFile(dir_ / name, text);
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(TlsContextTest, LoadsAChainWithItsIntermediateAndNamesTheCertificate) {
  TestCa root("Tarvo Root");
  TestCa middle = root.Intermediate("Tarvo Intermediate");
  // Issued by the intermediate, so the expected Issuer below is the intermediate's name, not the
  // root's.
  const IssuedCertificate issued = middle.Issue("bridge.example", hours(-1), hours(24 * 60));
  const auto ctx = TTlsContext::Load(Write("chain.pem", issued.CertificatePem), Write("key.pem", issued.KeyPem));
  ASSERT_NE(ctx->Native(), nullptr);
  EXPECT_EQ(ctx->Certificate().Subject, "CN=bridge.example,O=Tarvo Tests");
  EXPECT_EQ(ctx->Certificate().Issuer, "CN=Tarvo Intermediate,O=Tarvo Tests");
  const auto now = std::chrono::system_clock::now();
  // NotAfter lies about 24 * 60 = 1440 hours ahead; the tolerance of one hour covers the time
  // between issuing and reading the clock.
  EXPECT_NEAR(std::chrono::duration_cast<hours>(ctx->Certificate().NotAfter - now).count(), 24 * 60, 1);
  // Fourteen days before its end it becomes a warning.
  EXPECT_FALSE(ctx->ExpiresSoon(now));
  // With 60 days left, at now + 45 days 15 days remain, more than the 14 of kCertificateWarning,
  // so no warning; at now + 47 days only 13 remain, so it warns.
  EXPECT_FALSE(ctx->ExpiresSoon(now + hours(24 * 45)));
  EXPECT_TRUE(ctx->ExpiresSoon(now + hours(24 * 47)));
  // Only the length is compared, 23 characters of the fixed format, because the date itself moves
  // with the clock.
  EXPECT_EQ(ctx->NotAfterText().size(), std::string("2026-01-01 00:00:00 UTC").size());
}

// Each case writes a chain and a key that must be refused at start, and
// names a piece of the German message the window shows and of the English
// log line.
TEST_F(TlsContextTest, RefusesUnreadableMismatchedExpiredAndBrokenChains) {
  TestCa root("Tarvo Root");
  TestCa middle = root.Intermediate("Tarvo Intermediate");
  TestCa stranger("Fremde CA");
  const IssuedCertificate good = middle.Issue("bridge.example");
  const IssuedCertificate other = middle.Issue("other.example");
  const IssuedCertificate expired = root.Issue("old.example", hours(-24 * 400), hours(-24));
  const IssuedCertificate early = root.Issue("early.example", hours(24), hours(24 * 400));
  // The server's own certificate followed by an intermediate that did not
  // issue it.
  const std::string ownCert = good.CertificatePem.substr(0, good.CertificatePem.find("-----END CERTIFICATE-----") + 26);
  // The key still matches the first certificate, so only the check that each certificate is issued
  // by the next can refuse this chain.
  const std::string wrongChain = ownCert + stranger.Intermediate("Fremde Zwischen-CA").Issue("x").CertificatePem;
  // A valid certificate followed by its intermediate, with the key made
  // unreadable by cutting it.
  const std::string cutKey = good.KeyPem.substr(0, good.KeyPem.size() / 2);

  struct Case {
    const char* name;
    std::string chain;  // file content; empty: the file is missing
    std::string key;
    const char* german;
    const char* english;
  };
  const Case cases[] = {
      {"chain file missing", "", good.KeyPem, "Die Zertifikatsdatei kann nicht gelesen werden",
       "cannot read the certificate file"},
      {"chain file without a certificate", "kein Zertifikat\n", good.KeyPem,
       "Die Zertifikatsdatei enthält kein lesbares Zertifikat", "no readable certificate"},
      {"certificate cut short", good.CertificatePem.substr(0, 200), good.KeyPem, "kein lesbares Zertifikat",
       "no readable certificate"},
      {"key file missing", good.CertificatePem, "", "Die Schlüsseldatei kann nicht gelesen werden",
       "cannot read the private key file"},
      {"key cut short", good.CertificatePem, cutKey, "keinen lesbaren privaten Schlüssel",
       "no readable unencrypted private key"},
      {"key of another certificate", good.CertificatePem, other.KeyPem, "passt nicht zum Zertifikat",
       "does not match the certificate"},
      {"expired", expired.CertificatePem, expired.KeyPem, "\"CN=old.example,O=Tarvo Tests\" ist abgelaufen",
       "expired at"},
      {"not yet valid", early.CertificatePem, early.KeyPem, "ist noch nicht gültig", "is not valid before"},
      {"intermediate that did not issue it", wrongChain, good.KeyPem, "Die Zertifikatskette ist fehlerhaft",
       "broken certificate chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed before each case, so a file written for an earlier case cannot stand
    // in for one this case leaves missing.
    const std::string chain = (dir_ / "chain.pem").string(), key = (dir_ / "key.pem").string();
    fs::remove(chain);
    fs::remove(key);
    if (!c.chain.empty()) Write("chain.pem", c.chain);
    if (!c.key.empty()) Write("key.pem", c.key);
    try {
      TTlsContext::Load(chain, key);
      ADD_FAILURE() << "loaded";
    } catch (const TTlsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.german), std::string::npos) << e.what();
      EXPECT_NE(e.LogText().find(c.english), std::string::npos) << e.LogText();
      // Every window text must begin with "HTTPS: "; rfind at position 0 tests only the start.
      EXPECT_EQ(std::string(e.what()).rfind("HTTPS: ", 0), 0u) << e.what();
    }
  }
}

TEST_F(TlsContextTest, StartWarningsNameAShortKeyPlainHttpAndACertificateNearItsEnd) {
  TestCa ca;
  // The certificate ends in 10 days, inside the 14-day window at now; cases set 30 days earlier
  // see 40 days left and get no certificate warning.
  const IssuedCertificate issued = ca.Issue("bridge.example", hours(-1), hours(24 * 10));
  const auto ctx = TTlsContext::Load(Write("chain.pem", issued.CertificatePem), Write("key.pem", issued.KeyPem));
  const std::string longKey = "k7Rz-93mQ-x1Lw-Pa4v-Tt0c";
  // 19 characters, 22 bytes: the umlauts count once.
  const std::string shortKey =
      "Pr\xC3\xBC"
      "fschl\xC3\xBC"
      "ssel-08150";
  struct Case {
    const char* name;
    std::string key;
    const TTlsContext* tls;
    std::chrono::system_clock::time_point now;
    std::vector<std::string> starts;
  };
  const auto now = std::chrono::system_clock::now();
  const Case cases[] = {
      {"long key over https, far from the end", longKey, ctx.get(), now - hours(24 * 30), {}},
      {"short key",
       shortKey,
       ctx.get(),
       now - hours(24 * 30),
       {"Warning: the security key (SICHERHEITSSCHLUESSEL) has 19 characters"}},
      {"plain http", longKey, nullptr, now, {"Warning: the listener speaks plain HTTP"}},
      {"certificate ends within 14 days",
       longKey,
       ctx.get(),
       now,
       {"Warning: the HTTPS certificate \"CN=bridge.example,O=Tarvo Tests\" expires at"}},
      {"empty key and plain http",
       "",
       nullptr,
       now,
       {"Warning: the security key (SICHERHEITSSCHLUESSEL) has 0 characters", "Warning: the listener speaks plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> warnings = ListenerWarnings(c.key, c.tls, c.now);
    // The count must match exactly and each warning must start with its expected text in the same
    // order, so the key warning comes before the plain HTTP one.
    ASSERT_EQ(warnings.size(), c.starts.size());
    for (size_t i = 0; i < warnings.size(); ++i) EXPECT_EQ(warnings[i].rfind(c.starts[i], 0), 0u) << warnings[i];
  }
  // Exactly 20 characters is not short: the key warning is only for fewer than 20.
  EXPECT_EQ(ListenerWarnings(std::string(20, 'x'), ctx.get(), now - hours(24 * 30)).size(), 0u);
}

TEST_F(TlsContextTest, NoFilesConfiguredIsNamed) {
  try {
    // Empty paths are refused before any file is read, with this exact text rather than the
    // unreadable-file one.
    TTlsContext::Load("", "");
    ADD_FAILURE() << "loaded";
  } catch (const TTlsError& e) {
    EXPECT_STREQ(e.what(), "HTTPS: Die Zertifikatsdatei ist nicht angegeben.");
  }
}

}  // namespace
}  // namespace tarvo::server
