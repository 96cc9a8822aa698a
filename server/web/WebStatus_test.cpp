/*
 * Tests the status page's standalone parts with no server, database or network. It checks the
 * access rule against Host and peer pairs, the escaping, and whole pages built from hand-filled
 * StatusPageContent values, which are searched for exact fragments.
 */
#include "server/web/WebStatus.h"

#include <gtest/gtest.h>

namespace tarvo::server {
namespace {

// Each case runs twice: with the page private, only the listed outcome holds; with it public,
// every case is allowed.
TEST(WebStatusTest, AccessNeedsTheHostRuleAndALoopbackPeer) {
  struct Case {
    const char* host;
    const char* peer;
    bool allowed;
  };
  // A Host port need not be numeric, any 127.x peer counts, and an IPv4-mapped loopback peer is
  // accepted while a mapped private address is not.
  const Case cases[] = {
      {"localhost:50600", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"localhost:abc", "127.4.5.6", true},
      {"localhost", "::1", true},
      {"localhost", "::ffff:127.0.0.1", true},
      // A forged Host header from elsewhere.
      {"localhost:50600", "10.200.1.2", false},
      {"127.0.0.1", "::ffff:192.168.1.10", false},
      {"localhost", "", false},
      {"localhost", "fe80::1", false},
      // Host shapes that do not name the machine.
      {"", "127.0.0.1", false},
      {"LOCALHOST", "127.0.0.1", false},
      {"[::1]:50600", "::1", false},
      {"192.168.1.10:50600", "127.0.0.1", false},
      {" localhost", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StatusPageAllowed(c.host, c.peer, false), c.allowed) << c.host << " from " << c.peer;
  for (const auto& c : cases) EXPECT_TRUE(StatusPageAllowed(c.host, c.peer, true)) << c.host << " from " << c.peer;
}

TEST(WebStatusTest, EscapesMarkupAndQuotes) {
  // The last two bytes form one multi-byte UTF-8 character, which must come through unchanged.
  EXPECT_EQ(HtmlEscape("a<b>&\"c'\xC3\xBC"), "a&lt;b&gt;&amp;&quot;c&#39;\xC3\xBC");
  // Text without markup characters is returned as is, ':' and '/' included.
  EXPECT_EQ(HtmlEscape("localhost/3050:/data/x.fdb : DATAVERS 4711"), "localhost/3050:/data/x.fdb : DATAVERS 4711");
}

// The platform address can be set from outside (live reconfiguration):
// in the download links and the platform link it stays inside its
// attribute and its text.
TEST(WebStatusTest, ThePlatformAddressIsEscapedInEveryLink) {
  StatusPageContent c;
  c.Version = "1.0";
  // Left unescaped, this address would close the href attribute and open a script element.
  c.PlatformUrl = "https://p.example/a?b=1&c=\"><script>x</script>";
  c.Port = "50600";
  c.LocalAddresses = {"localhost"};
  c.PingResult = "OK";
  const std::string page = BuildStatusPage(c);
  const std::string escaped = "https://p.example/a?b=1&amp;c=&quot;&gt;&lt;script&gt;x&lt;/script&gt;";
  for (const std::string& part : {"<a href=\"" + escaped + "/platform/download/tarvoserver-setup.exe\">",
                                  "<a href=\"" + escaped + "/platform/download/tarvoserver-setup.zip\">",
                                  "<p><a href=\"" + escaped + "\">" + escaped + "</a></p>"})
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
  // Neither a raw script tag nor an unescaped quote after "c=" may appear anywhere on the page.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_EQ(page.find("c=\""), std::string::npos) << page;
}

TEST(WebStatusTest, FailedChecksShowTheirMarksAndTheUnusedPartsStayOut) {
  StatusPageContent c;
  c.Version = "1.0";
  c.PlatformUrl = "http://p";
  c.Port = "50600";
  c.LocalAddresses = {"localhost"};
  c.DatabaseText = "I/O error for file \"x\"";
  c.DatabaseFailed = true;
  c.DatabasePath = "db/3050:/x<y>.fdb";
  c.PingResult = "Fehlercode 500 [<h1>]";
  const std::string page = BuildStatusPage(c);
  // Without PublicIp the public section is its heading alone, so one exact fragment checks order,
  // marks and the escaping of the database text, path and ping body, with nothing in between.
  EXPECT_NE(page.find("<h2>\xC3\x96"
                      "ffentliche URL</h2><h2>Datenbank (<span class=\"error\">X</span>)</h2>"
                      "<p><span class=\"error\">I/O error for file &quot;x&quot;</span></p>"
                      "<p class=\"muted\">Datenbankpfad: db/3050:/x&lt;y&gt;.fdb</p>"
                      "<h2>Webplattform (<span class=\"error\">X</span>)</h2><p><a href=\"http://p\">http://p</a></p>"
                      "<p><span class=\"error\">[ERROR] Fehlercode 500 [&lt;h1&gt;]</span></p></body></html>"),
            std::string::npos)
      << page;
  // DevMode is false here, so the notice must be absent; the page contains no newline anywhere.
  EXPECT_EQ(page.find("Entwicklermodus"), std::string::npos);
  EXPECT_EQ(page.find('\n'), std::string::npos);
}

TEST(WebStatusTest, OverHttpsTheAddressesAreHttpsAndTheCertificateIsShown) {
  StatusPageContent c;
  c.Version = "1.0";
  c.PlatformUrl = "http://p";
  c.Port = "50600";
  c.LocalAddresses = {"localhost"};
  c.PublicIp = "203.0.113.7";
  c.PingResult = "OK";
  c.Https = StatusPageContent::Certificate{"CN=bridge.example,O=<Firma>", "2027-01-31 12:00:00 UTC", false};
  std::string page = BuildStatusPage(c);
  EXPECT_NE(page.find("<a href=\"https://localhost:50600\">https://localhost:50600</a>"), std::string::npos) << page;
  // The public address link uses https too.
  EXPECT_NE(page.find("<a href=\"https://203.0.113.7:50600\">https://203.0.113.7:50600</a>"), std::string::npos);
  EXPECT_EQ(page.find("http://localhost"), std::string::npos) << page;
  EXPECT_NE(page.find("<h2>HTTPS (<span class=\"success\">ok</span>)</h2><p>Zertifikat: CN=bridge.example,O=&lt;"
                      "Firma&gt;</p><p>G\xC3\xBCltig bis: 2027-01-31 12:00:00 UTC</p></body></html>"),
            std::string::npos)
      << page;

  // Within fourteen days of its end the certificate is a warning.
  c.Https->ExpiresSoon = true;
  // The same content rebuilt with ExpiresSoon set turns the mark into a warning and adds the
  // renewal notice.
  page = BuildStatusPage(c);
  EXPECT_NE(page.find("<h2>HTTPS (<span class=\"warning\">ok</span>)</h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("weniger als 14 Tagen"), std::string::npos) << page;
}

}  // namespace
}  // namespace tarvo::server
