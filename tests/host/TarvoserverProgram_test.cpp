// The tarvoserver program as a process without a graphical session: a copy
// of the binary in a throwaway folder with its tarvoserver.ini, started the
// way the watchdog starts it, ended by SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/testing/TestCertificates.h"
#include "common/testing/TlsClient.h"
#include "support/HostTestSupport.h"

extern char** environ;

namespace {

using tarvo::hosttest::LogText;
using tarvo::hosttest::ReadLines;
using tarvo::hosttest::TempFolder;
using ::testing::Contains;
using ::testing::ElementsAreArray;

#ifdef TARVOSERVER_BIN

// A started program without a display; killed if a test leaves it running.
class Program : public tarvo::hosttest::StartedProgram {
 public:
  Program(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile)
      : StartedProgram(exe, args, outFile, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}) {}
};

class TarvoserverProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = folder.Path() + "tarvoserver";
    std::filesystem::copy_file(TARVOSERVER_BIN, exe);
    port = tarvo::hosttest::FreePort();
    tarvo::hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                               // No report worker is copied beside the program, so no worker is
                               // started ahead of a job (REPORT-VORSTART=NEIN).
                               "TARVO-SERVER-PORT=" + std::to_string(port) +
                                   "\r\nSICHERHEITSSCHLUESSEL=e2e\r\nTRACELOG=JA\r\nREPORT-VORSTART=NEIN\r\n");
  }

  std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const auto& l : ReadLines(folder.Path() + "tarvoserver.log")) texts.push_back(LogText(l));
    return texts;
  }
  bool Logged(const std::string& text) {
    const auto t = LogTexts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }

  TempFolder folder;
  std::string exe;
  int port = 0;
};

TEST_F(TarvoserverProgramTest, AutostartWithoutDisplayListensUnattendedAndEndsOnSigterm) {
  Program program(exe, {"--autostart"}, folder.Path() + "output.txt");
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] { return tarvo::hosttest::PortAnswers(port); }))
      << tarvo::hosttest::ReadFile(folder.Path() + "output.txt");
  EXPECT_GT(tarvo::hosttest::HttpGetStatus(port), 0);
  const std::string listening = "INFO  | Listening on Port " + std::to_string(port);
  // The event listener comes last; EVENTS is off by default.
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] { return Logged("INFO  | Ignoring Database Events"); }));

  // The database check runs beside the start; the default path names no
  // database here, so its failure is logged, wherever it falls in the order.
  const auto isDatabaseCheck = [](const std::string& t) { return t.rfind("ERROR | Database check failed [", 0) == 0; };
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] {
    const auto t = LogTexts();
    return std::any_of(t.begin(), t.end(), isDatabaseCheck);
  }));
  auto texts = LogTexts();
  texts.erase(std::remove_if(texts.begin(), texts.end(), isDatabaseCheck), texts.end());
  ASSERT_EQ(texts.size(), 12u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "INFO  | Starting Application...");
  EXPECT_EQ(texts[1], "INFO  | Windows Session ID [0]");
  EXPECT_THAT(texts[2], ::testing::MatchesRegex("INFO  \\| Hauptfenster: HWND \\[[0-9]+\\]"));
  EXPECT_EQ(texts[3], "INFO  | CM_REFRESH_UI: MSG [32769]");
  EXPECT_EQ(texts[4], "INFO  | Ready");
  // The report spooler starts first.
  EXPECT_EQ(texts[5], "INFO  | Starting Spooler...");
  EXPECT_THAT(texts[6], ::testing::MatchesRegex("INFO  \\| Spooler Started: Pool=[0-9]+"));
  EXPECT_EQ(texts[7], "INFO  | Starting Server...");
  EXPECT_EQ(texts[8], listening);
  // The key "e2e" is short, and the listener speaks plain HTTP.
  EXPECT_THAT(texts[9], ::testing::StartsWith("ERROR | Warning: the security key (SICHERHEITSSCHLUESSEL) has 3 "));
  EXPECT_THAT(texts[10], ::testing::StartsWith("ERROR | Warning: the listener speaks plain HTTP"));
  EXPECT_EQ(texts[11], "INFO  | Ignoring Database Events");
  // The settings were taken over into the file when the listener started.
  EXPECT_THAT(ReadLines(folder.Path() + "tarvoserver.ini"), Contains("SICHERHEITSSCHLUESSEL=e2e"));

  EXPECT_EQ(program.Terminate(SIGTERM), 0);
  EXPECT_FALSE(tarvo::hosttest::PortAnswers(port));
  texts = LogTexts();
  texts.erase(std::remove_if(texts.begin(), texts.end(), isDatabaseCheck), texts.end());
  std::vector<std::string> ending;  // the spooler's lock lines are trace lines
  for (auto it = texts.begin() + 12; it != texts.end(); ++it)
    if (it->rfind("TRACE | ", 0) != 0) ending.push_back(*it);
  EXPECT_THAT(ending,
              ElementsAreArray({"INFO  | Ending session [SIGTERM]", "INFO  | Stopping Server...",
                                "INFO  | Server Stopped", "INFO  | Stopping Spooler...", "INFO  | Spooler Stopped"}));
}

TEST_F(TarvoserverProgramTest, WithoutAutostartTheListenerStaysStoppedUntilSigint) {
  Program program(exe, {"--autostart=nein", "autostart"}, folder.Path() + "output.txt");
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] { return Logged("INFO  | Ready"); }));
  // Give a wrongly started listener the time it would need.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(tarvo::hosttest::PortAnswers(port));
  EXPECT_TRUE(program.Running());
  EXPECT_EQ(program.Terminate(SIGINT), 0);
  EXPECT_FALSE(Logged("INFO  | Starting Server..."));
  EXPECT_TRUE(Logged("INFO  | Ending session [SIGINT]"));
}

// Started unattended on a port another program holds: the reason in the
// log, then the end with a non-zero code instead of an idle process.
TEST_F(TarvoserverProgramTest, UnattendedAutostartOnAUsedPortEndsWithAnErrorCode) {
  tarvo::hosttest::PortOccupant occupant(port);
  Program program(exe, {"--AUTOSTART"}, folder.Path() + "output.txt");
  int code = -1;
  ASSERT_TRUE(tarvo::hosttest::WaitFor(
      [&] {
        code = program.ExitCode();
        return code >= 0;
      },
      std::chrono::seconds(30)))
      << tarvo::hosttest::ReadFile(folder.Path() + "output.txt");
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(Logged("ERROR | Unattended start failed: no listener on port " + std::to_string(port) +
                     "; the program ends with exit code 2"))
      << ::testing::PrintToString(LogTexts());
  EXPECT_TRUE(Logged("INFO  | Spooler Stopped"));
}

// HTTPS through tarvoserver.ini; SIGHUP (a renewal tool's deploy hook)
// hands over a new certificate without a restart, and a broken one leaves
// the old one in use.
TEST_F(TarvoserverProgramTest, SighupReadsTheCertificateAgain) {
  tarvo::testing::TestCa first("Erste CA"), second("Zweite CA");
  auto use = [&](const tarvo::testing::IssuedCertificate& c) {
    tarvo::testing::WriteTextFile(folder.Path() + "chain.pem", c.CertificatePem);
    tarvo::testing::WriteTextFile(folder.Path() + "key.pem", c.KeyPem);
  };
  use(first.Issue("127.0.0.1"));
  tarvo::hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                             "TARVO-SERVER-PORT=" + std::to_string(port) +
                                 "\r\nSICHERHEITSSCHLUESSEL=ein-langer-zufaelliger-schluessel\r\nTRACELOG=JA\r\n"
                                 "REPORT-VORSTART=NEIN\r\nHTTPS-ZERTIFIKAT=" +
                                 folder.Path() + "chain.pem\r\nHTTPS-SCHLUESSEL=" + folder.Path() + "key.pem\r\n");
  auto issuer = [&] {
    tarvo::testing::TlsClient c(port, {});
    return c.Handshake() ? c.PeerIssuer() : "handshake failed: " + c.Error();
  };
  Program program(exe, {"--AUTOSTART"}, folder.Path() + "output.txt");
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] { return tarvo::hosttest::PortAnswers(port); }))
      << tarvo::hosttest::ReadFile(folder.Path() + "output.txt");
  EXPECT_EQ(issuer(), "CN=Erste CA,O=Tarvo Tests");
  // The log writer appends every 100 ms.
  EXPECT_TRUE(tarvo::hosttest::WaitFor([&] {
    for (const auto& t : LogTexts())
      if (t.rfind("INFO  | HTTPS: certificate \"CN=127.0.0.1,O=Tarvo Tests\"", 0) == 0) return true;
    return false;
  })) << ::testing::PrintToString(LogTexts());
  // Neither a short key nor plain HTTP to warn of.
  EXPECT_THAT(LogTexts(), ::testing::Not(Contains(::testing::HasSubstr("Warning"))));

  use(second.Issue("127.0.0.1"));
  program.Signal(SIGHUP);
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] { return issuer() == "CN=Zweite CA,O=Tarvo Tests"; })) << issuer();
  EXPECT_TRUE(program.Running());

  // A key of another certificate: refused, logged, the second stays.
  tarvo::testing::WriteTextFile(folder.Path() + "key.pem", first.Issue("127.0.0.1").KeyPem);
  program.Signal(SIGHUP);
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] {
    for (const auto& t : LogTexts())
      if (t.find("does not match the certificate") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(issuer(), "CN=Zweite CA,O=Tarvo Tests");
  EXPECT_EQ(program.Terminate(SIGTERM), 0);
}

// A certificate that cannot be used refuses the start: unattended, the
// program ends with its code instead of serving plain HTTP.
TEST_F(TarvoserverProgramTest, AnExpiredCertificateRefusesTheUnattendedStart) {
  tarvo::testing::TestCa ca;
  const auto expired = ca.Issue("127.0.0.1", std::chrono::hours(-48), std::chrono::hours(-1));
  tarvo::testing::WriteTextFile(folder.Path() + "chain.pem", expired.CertificatePem);
  tarvo::testing::WriteTextFile(folder.Path() + "key.pem", expired.KeyPem);
  tarvo::hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                             "TARVO-SERVER-PORT=" + std::to_string(port) +
                                 "\r\nSICHERHEITSSCHLUESSEL=e2e\r\nTRACELOG=JA\r\nREPORT-VORSTART=NEIN\r\n"
                                 "HTTPS-ZERTIFIKAT=" +
                                 folder.Path() + "chain.pem\r\nHTTPS-SCHLUESSEL=" + folder.Path() + "key.pem\r\n");
  Program program(exe, {"--AUTOSTART"}, folder.Path() + "output.txt");
  int code = -1;
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] { return (code = program.ExitCode()) >= 0; }));
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(tarvo::hosttest::PortAnswers(port));
  EXPECT_THAT(LogTexts(), Contains(::testing::MatchesRegex("ERROR \\| HTTPS: the certificate .* expired at .*")));
  // The window's German message, in the log's code page (Windows-1252).
  EXPECT_THAT(LogTexts(), Contains(::testing::HasSubstr("ist abgelaufen (g\xFC"
                                                        "ltig bis ")));
}

#endif  // TARVOSERVER_BIN

}  // namespace
