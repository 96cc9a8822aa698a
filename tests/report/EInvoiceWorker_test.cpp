// The e-invoice formats through tarvoreport as the Bridge server runs it,
// judged by the official EN 16931 artefacts (validate-cii, check-facturx
// from TARVO_EINVOICE_TOOLS): every demo invoice in both formats, the
// printed page against its XML, and templates that break a rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "common/Codepage.h"
#include "common/JobFile.h"
#include "common/testing/TestDatabase.h"
#include "report/testing/ReportTestSupport.h"

namespace tarvo::report {
namespace {

namespace fs = std::filesystem;
using reporttest::ReadFile;
using reporttest::Shell;
using tarvo::testing::TestDatabase;

const fs::path kTools = TARVO_EINVOICE_TOOLS;

// The demo bookings with an invoice: the 45-position invoice with its
// deposit, the one paid in full, the one with a discount, a charge, an
// exempt position and three rates, and the credit note.
const char* const kCases[] = {"200140", "200150", "200160", "200170"};

class EInvoiceWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = new TestDatabase(TestDatabase::Schema::Tarvo);
    database_->ExecuteScript(ReadFile(fs::path(TARVO_SOURCE_DIR) / "scripts/demo/20-report.sql"));
  }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTools / "validate-cii"))
        << "the EN 16931 artefacts are missing: " << kTools << " (cmake -DTARVO_EINVOICE_TOOLS=...)";
    dir_ = fs::temp_directory_path() / ("tarvoreport-einvoice-" + std::to_string(::getpid()));
    reporttest::PrepareProgramFolder(dir_, TARVOREPORT_BIN, database_->ConnectionString());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one job; the path of its result (absent when the job failed).
  fs::path Run(int slot, const std::string& format, const std::string& nr, const std::string& name = "rechnung") {
    reporttest::WriteJobFile(dir_, slot, reporttest::JobText("RECHNUNG", name, format, nr));
    reporttest::ChildProcess worker(dir_ / "tarvoreport", {"--WEB", "--POOL=" + std::to_string(slot)},
                                    {"XDG_DATA_HOME=" + (dir_ / "home").string()});
    EXPECT_EQ(worker.Wait(std::chrono::seconds(60)), 0);
    return dir_ / ("tarvoreport" + std::to_string(slot) + ".pdf");
  }
  std::string Log() { return Cp1252ToUtf8(ReadFile(dir_ / "tarvoreport.log")); }

  static TestDatabase* database_;
  fs::path dir_;
};
TestDatabase* EInvoiceWorker::database_ = nullptr;

// "1234.5" as the page prints it: "1.234,50 €".
std::string Printed(const std::string& amount) {
  const double v = std::stod(amount);
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v < 0 ? -v : v);
  std::string s = b;
  std::string whole = s.substr(0, s.find('.')), out;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += '.';
    out += whole[i];
  }
  return out + "," + s.substr(s.find('.') + 1) + " €";
}

TEST_F(EInvoiceWorker, EveryDemoInvoicePassesTheOfficialChecksInBothFormats) {
  int slot = 0;
  std::string pdfs, xmls;
  for (const char* nr : kCases) {
    SCOPED_TRACE(nr);
    const fs::path pdf = Run(++slot, "zugferd", nr), xml = Run(++slot, "cii", nr);
    ASSERT_TRUE(fs::exists(pdf) && fs::exists(xml)) << Log();
    fs::copy_file(pdf, dir_ / "out" / (std::string(nr) + ".pdf"));
    fs::copy_file(xml, dir_ / "out" / (std::string(nr) + ".xml"));
    pdfs += " '" + (dir_ / "out" / (std::string(nr) + ".pdf")).string() + "'";
    xmls += " '" + (dir_ / "out" / (std::string(nr) + ".xml")).string() + "'";
    // The hybrid carries exactly the XML the cii format gives.
    const fs::path embedded = dir_ / "out" / (std::string(nr) + "-embedded.xml");
    Shell("pdfdetach -save 1 -o '" + embedded.string() + "' '" + pdf.string() + "'");
    EXPECT_EQ(ReadFile(embedded), ReadFile(xml));
    const std::string info = Shell("pdfinfo '" + pdf.string() + "'");
    EXPECT_NE(info.find("Encrypted:       no"), std::string::npos) << info;
    EXPECT_NE(info.find("PDF version:     1.7"), std::string::npos) << info;
    // No transparency: no transparency group, no soft mask.
    const fs::path flat = dir_ / "out" / (std::string(nr) + "-flat.pdf");
    Shell("qpdf --qdf --object-streams=disable '" + pdf.string() + "' '" + flat.string() + "'");
    const std::string raw = ReadFile(flat);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.find("/Transparency"), std::string::npos);
    EXPECT_FALSE(std::regex_search(raw, std::regex("/SMask\\s*(\\d|<<)")));
  }
  const std::string cii = Shell("'" + (kTools / "validate-cii").string() + "'" + xmls + " 2>&1");
  EXPECT_NE(cii.find("4 passed, 0 failed"), std::string::npos) << cii;
  EXPECT_EQ(cii.find("fatal"), std::string::npos) << cii;
  const std::string hybrid = Shell("'" + (kTools / "check-facturx").string() + "'" + pdfs + " 2>&1");
  EXPECT_NE(hybrid.find("4 passed, 0 failed"), std::string::npos) << hybrid;

  // What each case is there for.
  const auto xml = [&](const char* nr) { return ReadFile(dir_ / "out" / (std::string(nr) + ".xml")); };
  EXPECT_NE(xml("200140").find("<ram:TotalPrepaidAmount>800.00</ram:TotalPrepaidAmount>"), std::string::npos);
  EXPECT_NE(xml("200150").find("<ram:DuePayableAmount>0.00</ram:DuePayableAmount>"), std::string::npos);
  const std::string mixed = xml("200160");
  for (const char* t : {"<ram:CategoryCode>E</ram:CategoryCode>", "<ram:ExemptionReason>Steuerfrei nach",
                        "false</udt:Indicator></ram:ChargeIndicator><ram:ActualAmount>120.00</ram:ActualAmount>",
                        "true</udt:Indicator></ram:ChargeIndicator><ram:ActualAmount>25.00</ram:ActualAmount>",
                        "<ram:RateApplicablePercent>7</ram:RateApplicablePercent>",
                        "<ram:RateApplicablePercent>19</ram:RateApplicablePercent>"})
    EXPECT_NE(mixed.find(t), std::string::npos) << t;
  EXPECT_NE(xml("200170").find("<ram:TypeCode>381</ram:TypeCode>"), std::string::npos);
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

// Every amount of the XML stands on the printed page: the page prints what
// the declaration computed, never figures of its own.
TEST_F(EInvoiceWorker, ThePrintedPageAndTheXmlAgreeOnEveryAmount) {
  static const std::regex amount(
      "<ram:(LineTotalAmount|ChargeTotalAmount|AllowanceTotalAmount|TaxBasisTotalAmount|TaxTotalAmount|"
      "GrandTotalAmount|TotalPrepaidAmount|DuePayableAmount|CalculatedAmount|BasisAmount|ActualAmount|ChargeAmount)"
      "[^>]*>([-0-9.]+)<");
  int slot = 20;
  for (const char* nr : kCases) {
    SCOPED_TRACE(nr);
    const fs::path pdf = Run(++slot, "zugferd", nr);
    ASSERT_TRUE(fs::exists(pdf)) << Log();
    const std::string page = Shell("pdftotext '" + pdf.string() + "' -");
    const fs::path embedded = dir_ / "out" / (std::string(nr) + ".xml");
    Shell("pdfdetach -save 1 -o '" + embedded.string() + "' '" + pdf.string() + "'");
    const std::string xml = ReadFile(embedded);
    std::set<std::string> seen;
    for (auto m = std::sregex_iterator(xml.begin(), xml.end(), amount); m != std::sregex_iterator(); ++m) {
      const std::string shown = Printed((*m)[2]);
      seen.insert((*m)[1]);
      EXPECT_NE(page.find(shown), std::string::npos) << (*m)[1] << " " << (*m)[2] << " as " << shown;
    }
    EXPECT_GE(seen.size(), 8u);
    // The page's own figures of the closing block are the XML's.
    for (const char* element : {"GrandTotalAmount", "DuePayableAmount", "TaxBasisTotalAmount"}) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(xml, m, std::regex(std::string("<ram:") + element + ">([-0-9.]+)<")));
      EXPECT_NE(page.find(Printed(m[1])), std::string::npos) << element;
    }
  }
}

// A template whose invoice breaks a rule gives no e-invoice: the job fails
// with the rule's number and a German sentence in the log and in the
// reason the server answers with (the 950 text); its plain PDF still prints.
TEST_F(EInvoiceWorker, ABrokenRuleFailsTheJobWithTheRuleNamed) {
  const std::string demo = ReadFile(fs::path(TARVO_SOURCE_DIR) / "scripts/demo/20-report-rechnung.xml");
  struct Case {
    const char* from;
    const char* to;
    const char* reason;
  } cases[] = {
      {"category=\"[Kategorie(Positionen.SATZ)]\"",
       "category=\"[Positionen.POS == 2 and '' or Kategorie(Positionen.SATZ)]\"",
       "E-Rechnung ungültig (BR-CO-4): Position 2: Die Umsatzsteuerkategorie fehlt."},
      {"<buyer name=\"[Anschrift.NAME1 .. ' ' .. Anschrift.NAME2]\"", "<buyer name=\"\"",
       "E-Rechnung ungültig (BR-7): Der Name des Käufers fehlt."},
      {"</einvoice>", "<expect due=\"8423.91\"/></einvoice>",
       "E-Rechnung ungültig (BR-CO-16): Der Zahlbetrag der Vorlage (8423.91) weicht vom berechneten Betrag "
       "(8423.90) ab."},
  };
  int slot = 40, nr = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string xml = demo;
    ASSERT_NE(xml.find(c.from), std::string::npos);
    xml.replace(xml.find(c.from), std::string(c.from).size(), c.to);
    const std::string name = "rechnung-fehler" + std::to_string(++nr);
    reporttest::StoreTemplate(database_->ConnectionString(), nr, "T-TOURISTIK", "RECHNUNG", name, xml);
    for (const char* format : {"zugferd", "cii"}) {
      const fs::path out = Run(++slot, format, "200140", name);
      EXPECT_FALSE(fs::exists(out)) << format;
      EXPECT_NE(Log().find("ERROR | Printing Error: " + std::string(c.reason)), std::string::npos) << Log();
      EXPECT_EQ(ReadJobReason((dir_ / JobReasonName(slot)).string()), c.reason);
    }
    EXPECT_TRUE(fs::exists(Run(++slot, "pdf", "200140", name))) << Log();
  }
}

}  // namespace
}  // namespace tarvo::report
