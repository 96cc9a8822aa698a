// The Watchdog's registration from the server: which names may reach the
// elevated tool, how the start through pkexec ends in each case, and the
// real tarvodienst writing its unit.
#include "server/host/ServiceInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/HostTestSupport.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using hosttest::ReadFile;
using hosttest::ScopedEnv;
using hosttest::TempFolder;
using hosttest::WriteScript;

TEST(ServiceName, OnlyCharactersAUnitNameMayHoldAreAccepted) {
  EXPECT_EQ(ServiceNameForMandant("m1"), "TARVOserverM1");
  EXPECT_EQ(ServiceNameForMandant("Nord-2.b_x"), "TARVOserverNORD-2.B_X");
  struct Case {
    std::string mandant;
    bool valid;
  };
  const Case cases[] = {
      {"m1", true},
      {"nord-2.b_x", true},
      {std::string(189, 'x'), true},  // 200 characters with the prefix
      {std::string(190, 'x'), false},
      {std::string(300, 'x'), false},
      {"m 1", false},
      {" m1", false},
      {"a/b", false},
      {"..", true},  // "TARVOserver..": a plain file name, no path
      {"a\\b", false},
      {"a\"b", false},
      {"a'b", false},
      {"a;b", false},
      {"a@b", false},        // a template instance in systemd
      {"m\xC3\xBC", false},  // "mü"
      {"a\nb", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mandant);
    EXPECT_EQ(IsValidServiceName(ServiceNameForMandant(c.mandant)), c.valid);
  }
  EXPECT_FALSE(IsValidServiceName(""));
  EXPECT_FALSE(IsValidServiceName(".hidden"));
}

// A program folder with a tool that records its arguments, and a folder on
// PATH with a pkexec that records its own and then does what it is told.
class ServiceInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Says what it was asked and ends with the code in the file "code"
    // (shell built-ins only: PATH holds just the test's folder).
    WriteScript(Tool(), "echo \"$@\" >> '" + Calls("tool") + "'\necho \"asked: $*\"\necho trouble >&2\ncode=0\n[ -f '" +
                            bin.Path() + "code' ] && read code < '" + bin.Path() + "code'\nexit $code\n");
    options.ProgramFolder = program.Path();
    options.Start.ThroughPkexec = true;
  }
  std::string Tool() const { return program.Path() + "tarvodienst"; }
  std::string Calls(const std::string& who) const { return bin.Path() + who + ".calls"; }
  void Pkexec(const std::string& then) {
    WriteScript(bin.Path() + "pkexec", "echo \"$@\" >> '" + Calls("pkexec") + "'\n" + then);
  }

  TempFolder program;
  TempFolder bin;
  ScopedEnv path{"PATH", bin.Path().c_str()};
  TServiceInstaller::Options options;
};

// "OK" only when the tool ran with the rights and succeeded; its output
// comes back either way.
TEST_F(ServiceInstallerTest, OkMeansTheToolRanWithTheRightsAndSucceeded) {
  const std::string denied = "The operating system denied access to the specified file.";
  const std::string missing = "The specified file was not found.";
  const std::vector<std::string> said = {"asked: TARVOserverM1 -INSTALL", "trouble"};
  struct Case {
    const char* what;
    const char* pkexec;  // nullptr: none on PATH
    bool toolThere;
    int toolCode;
    std::string text;
    const char* detail;  // part of Result::Detail
    bool toolRan;
  };
  const Case cases[] = {
      {"granted", "exec \"$@\"\n", true, 0, "OK", "", true},
      {"granted, the tool fails", "exec \"$@\"\n", true, 1, "The service tool ended with exit code 1", "", true},
      {"dismissed", "exit 126\n", true, 0, denied, "pkexec refused the elevation (exit code 126)", false},
      {"wrong password or no agent", "exit 127\n", true, 0, denied, "exit code 127", false},
      {"pkexec missing", nullptr, true, 0, missing, "pkexec: not found on PATH", false},
      {"tarvodienst missing", "exec \"$@\"\n", false, 0, missing, "tarvodienst: No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Calls("tool"));
    fs::remove(Calls("pkexec"));
    fs::remove(bin.Path() + "pkexec");
    hosttest::WriteFile(bin.Path() + "code", std::to_string(c.toolCode) + "\n");
    if (c.pkexec) Pkexec(c.pkexec);
    TServiceInstaller::Options o = options;
    if (!c.toolThere) o.ProgramFolder = program.Path() + "nowhere/";
    TServiceInstaller installer(o);
    const auto result = installer.Install("TARVOserverM1");
    EXPECT_EQ(result.Text, c.text);
    EXPECT_NE(result.Detail.find(c.detail), std::string::npos) << result.Detail;
    EXPECT_EQ(ReadFile(Calls("tool")), c.toolRan ? "TARVOserverM1 -INSTALL\n" : "");
    EXPECT_EQ(result.Output, c.toolRan ? said : std::vector<std::string>{});
    // pkexec is given the tool's full path and nothing is started without it.
    EXPECT_EQ(ReadFile(Calls("pkexec")),
              c.pkexec && c.toolThere ? installer.ToolPath() + " TARVOserverM1 -INSTALL\n" : "");
  }
}

TEST_F(ServiceInstallerTest, RemovalAndAnAdministratorStartTheToolDirectly) {
  Pkexec("exec \"$@\"\n");
  TServiceInstaller installer(options);
  EXPECT_EQ(installer.Uninstall("TARVOserverM1").Text, "OK");
  EXPECT_EQ(ReadFile(Calls("pkexec")), installer.ToolPath() + " TARVOserverM1 -UNINSTALL\n");

  options.Start.ThroughPkexec = false;
  TServiceInstaller asRoot(options);
  EXPECT_EQ(asRoot.Install("TARVOserverM2").Text, "OK");
  EXPECT_EQ(ReadFile(Calls("tool")), "TARVOserverM1 -UNINSTALL\nTARVOserverM2 -INSTALL\n");
  EXPECT_EQ(ReadFile(Calls("pkexec")), installer.ToolPath() + " TARVOserverM1 -UNINSTALL\n");
}

// Nobody answers the prompt: pkexec is ended at the bound, the start counts
// as refused and the tool never runs.
TEST_F(ServiceInstallerTest, AnUnansweredPromptEndsAtTheBound) {
  const std::string fifo = bin.Path() + "never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Pkexec("read x < '" + fifo + "'\nexec \"$@\"\n");
  options.Start.Bound = std::chrono::milliseconds(300);
  int waits = 0;
  options.Start.WhileWaiting = [&] { ++waits; };
  TServiceInstaller installer(options);
  const auto result = installer.Install("TARVOserverM1");
  EXPECT_EQ(result.Text, "The operating system denied access to the specified file.");
  EXPECT_NE(result.Detail.find("no answer to the elevation request"), std::string::npos) << result.Detail;
  EXPECT_GT(waits, 0);
  EXPECT_EQ(ReadFile(Calls("tool")), "");
}

// Names that could be taken apart by the tool, systemd or a file path never
// reach pkexec. Without a name the tool would remove its default service.
TEST_F(ServiceInstallerTest, RefusedNamesStartNothing) {
  Pkexec("exec \"$@\"\n");
  TServiceInstaller installer(options);
  for (const std::string& name : std::vector<std::string>{"", "TARVOserverM 1", "TARVOserver../../etc/x",
                                                          "TARVOserver\"M1", "TARVOserver" + std::string(300, 'X')}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(installer.Install(name), EServiceName);
    EXPECT_THROW(installer.Uninstall(name), EServiceName);
  }
  EXPECT_FALSE(fs::exists(Calls("pkexec")));
  EXPECT_FALSE(fs::exists(Calls("tool")));
}

#ifdef TARVODIENST_BIN
// The real tarvodienst, started through pkexec from the program folder,
// writes and enables its unit, and removes it again.
TEST_F(ServiceInstallerTest, TheWatchdogWritesAndRemovesItsUnit) {
  fs::copy_file(TARVODIENST_BIN, Tool(), fs::copy_options::overwrite_existing);
  const std::string units = program.Path() + "units";
  fs::create_directories(units);
  WriteScript(bin.Path() + "systemctl", "echo \"$@\" >> '" + Calls("systemctl") + "'\n");
  ScopedEnv unitDir("TARVO_SYSTEMD_UNIT_DIR", units.c_str());
  ScopedEnv systemctl("TARVO_SYSTEMCTL", (bin.Path() + "systemctl").c_str());
  Pkexec("exec \"$@\"\n");

  TServiceInstaller installer(options);
  ASSERT_EQ(installer.Install("TARVOserverM1").Text, "OK");
  const std::string unit = ReadFile(units + "/TARVOserverM1.service");
  EXPECT_NE(unit.find("ExecStart=\"" + Tool() + "\" TARVOserverM1\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("SyslogIdentifier=TARVOserverM1\n"), std::string::npos) << unit;
  // Enabled to start with the machine, and started now.
  EXPECT_EQ(ReadFile(Calls("systemctl")), "daemon-reload\nenable --now TARVOserverM1.service\n");

  ASSERT_EQ(installer.Uninstall("TARVOserverM1").Text, "OK");
  EXPECT_FALSE(fs::exists(units + "/TARVOserverM1.service"));

  // systemd refuses: the tool's failure and its reason reach the caller.
  WriteScript(bin.Path() + "systemctl", "echo \"$@\" >> '" + Calls("systemctl") + "'\nexit 1\n");
  const auto failed = installer.Install("TARVOserverM1");
  EXPECT_EQ(failed.Text, "The service tool ended with exit code 1");
  ASSERT_FALSE(failed.Output.empty());
  EXPECT_EQ(failed.Output[0], "Service TARVOserverM1 could not be installed: systemctl daemon-reload failed (1)");
  EXPECT_FALSE(fs::exists(units + "/TARVOserverM1.service"));
}
#endif

}  // namespace
}  // namespace tarvo::server
