// The <einvoice> declaration read from a template and evaluated on a
// prepared report: rows of data sets become lines, values keep their
// types, and what the page prints through ERECHNUNG() is what the XML
// carries.
#include "report/einvoice/Declaration.h"

#include <gtest/gtest.h>

#include "report/einvoice/CiiWriter.h"
#include "report/engine/Layout.h"
#include "report/engine/TextMeasure.h"

namespace tarvo::report::einvoice {
namespace {

// Answers queries by their text: "POS" yields four item rows, and every other query yields one
// header row with a date and `kunde`, which a test may change before preparing.
class Rows : public IDataProvider {
 public:
  Table Query(const std::string& sql, const std::vector<BoundParam>&) override {
    Table t;
    if (sql == "POS") {
      t.columns = {"POS", "TEXT", "MENGE", "PREIS", "SATZ"};
      // Traced through the template: row 3 has quantity 0 and is dropped by `when`; row 4's rate 0
      // makes its category E; row 2 gives 3 × 132.71 = 398.13, a net of 39813 cents.
      t.rows = {{Value(1), Value("Flug"), Value(2), Value(242.86), Value(19.0)},
                {Value(2), Value("Hotel"), Value(3), Value(132.71), Value(7.0)},
                {Value(3), Value("Storniert"), Value(0), Value(99.0), Value(19.0)},
                {Value(4), Value("Versicherung"), Value(12), Value(24.0), Value(0.0)}};
    } else {
      t.columns = {"DATUM", "KUNDE"};
      t.rows = {{Value(DateTime{2027, 4, 1}), Value(kunde)}};
    }
    return t;
  }
  std::string kunde = "Elbe Logistik GmbH";
};

// Mixes literal and expression text ("R-[1 + 1]" gives "R-2"), a lone expression that keeps a
// date, an XML entity in the note, a lower-case seller country and an IBAN with spaces; the test
// expects the country as "DE" and the IBAN without spaces.
const char* kTemplate = R"(<report name="r">
  <dataset name="Kopf"><sql>KOPF</sql></dataset>
  <dataset name="Pos"><sql>POS</sql></dataset>
  <einvoice number="R-[1 + 1]" issuedate="[Kopf.DATUM]" note="Rechnung &amp; Co">
    <seller name="TARVO Reisen GmbH" street="Hafenstraße 12" postcode="20457" city="Hamburg" country="de" vatid="DE000000000"/>
    <buyer name="[Kopf.KUNDE]" city="Hamburg" country="DE"/>
    <line dataset="Pos" when="[Pos.MENGE > 0]" id="[Pos.POS]" name="[Pos.TEXT]" quantity="[Pos.MENGE]"
          price="[Pos.PREIS]" category="[Pos.SATZ == 0 and 'E' or 'S']" rate="[Pos.SATZ]"/>
    <allowance amount="10" reason="Rabatt" category="S" rate="7"/>
    <exemption category="E" reason="Steuerfrei"/>
    <payment iban="DE34 2005 0550 1234 5678 90" terms="sofort" prepaid="500"/>
  </einvoice>
  <page name="P">
    <band type="masterdata" name="B" dataset="Pos" height="5">
      <text name="Netto" left="0" top="0" width="50" height="5">[FORMAT(ERECHNUNG("BT-131"), "0.00")]</text>
    </band>
    <band type="summary" name="S" height="20">
      <text name="Summen" left="0" top="0" width="150" height="20">[FORMAT(ERECHNUNG("Netto"), "0.00")] [FORMAT(ERECHNUNG("BT-117", 7), "0.00")] [FORMAT(ERECHNUNG("BT-112"), "0.00")] [FORMAT(ERECHNUNG("Zahlbetrag"), "0.00")]</text>
    </band>
  </page>
</report>)";

class DeclarationTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureGuiApplication(); }
  void Prepare(const std::string& xml) {
    report = ReadTemplate(xml, nullptr);
    engine = std::make_unique<ReportEngine>(report, rows, fs, nullptr);
    // Set before Prepare because the builtin can only be registered once the script engine exists,
    // and the page's ERECHNUNG() calls run during preparation.
    engine->OnBeginDoc = [this] { AddInvoiceBuiltin(*engine, fs); };
    ASSERT_TRUE(engine->Prepare());
  }
  FormatSettings fs = FormatSettings::German();
  Rows rows;
  ReportDef report;
  std::unique_ptr<ReportEngine> engine;
};

TEST_F(DeclarationTest, RowsBecomeLinesAndThePagePrintsWhatTheXmlCarries) {
  Prepare(kTemplate);
  // Moves the cursor off the start so that the later check shows BuildInvoice leaves it where it
  // found it.
  engine->DataSet("Pos")->Go(1);
  const Invoice inv = BuildInvoice(*engine, fs);
  EXPECT_EQ(inv.number, "R-2");
  ASSERT_TRUE(inv.issueDate.has_value());
  EXPECT_EQ(inv.issueDate->day, 1);
  EXPECT_EQ(inv.seller.country, "DE");
  EXPECT_EQ(inv.iban, "DE34200505501234567890");
  // The row with quantity 0 is left out by `when`.
  ASSERT_EQ(inv.lines.size(), 3u);
  EXPECT_EQ(inv.lines[0].name, "Flug");
  EXPECT_EQ(inv.lines[2].id, "4");
  EXPECT_EQ(inv.lines[2].category, "E");
  EXPECT_EQ(inv.lines[1].net, 39813);
  // prepaid="500" is 50000 cents taken off the grand total.
  EXPECT_EQ(inv.due, inv.grandTotal - 50000);
  // The data set's cursor is back where it stood.
  EXPECT_EQ(engine->DataSet("Pos")->Pos(), 1u);

  const std::string page = PageText(engine->Prepared().pages.at(0));
  // One net per band row, each ending its text: 485,72, 398,13 and 288,00, plus 0,00 for the row
  // that `when` leaves out of the invoice.
  for (const char* net : {"485,72\n", "398,13\n", "0,00\n", "288,00\n"})
    EXPECT_NE(page.find(net), std::string::npos) << net;
  // vat[0] is the S 7 % row, because S sorts before E and lower rates come first; this matches
  // ERECHNUNG("BT-117", 7). 38813 × 7 % = 2717, so the expected text is 1161.85 27.17 1281.31
  // 781.31.
  const std::string sums = FixedText(inv.taxBasis, kCent, 2) + " " + FixedText(inv.vat[0].tax, kCent, 2) + " " +
                           FixedText(inv.grandTotal, kCent, 2) + " " + FixedText(inv.due, kCent, 2);
  std::string printed = sums;
  // The German format settings print a decimal comma where FixedText writes a point.
  for (char& c : printed)
    if (c == '.') c = ',';
  EXPECT_NE(page.find(printed), std::string::npos) << page << "\n" << sums;

  const std::string xml = WriteCii(inv);
  EXPECT_NE(xml.find("<ram:IncludedNote><ram:Content>Rechnung &amp; Co</ram:Content>"), std::string::npos);
  EXPECT_NE(xml.find("<ram:DuePayableAmount>" + FixedText(inv.due, kCent, 2) + "</ram:DuePayableAmount>"),
            std::string::npos);
  EXPECT_NE(xml.find("<ram:ExemptionReason>Steuerfrei</ram:ExemptionReason>"), std::string::npos);
}

TEST_F(DeclarationTest, BrokenDeclarationsSayWhereAndWhy) {
  // The buyer's name from the data is empty: the rule, in German.
  rows.kunde = "";
  Prepare(kTemplate);
  try {
    BuildInvoice(*engine, fs);
    ADD_FAILURE();
  } catch (const EInvoiceError& e) {
    EXPECT_EQ(e.Rule(), "BR-7");
    EXPECT_STREQ(e.what(), "E-Rechnung ungültig (BR-7): Der Name des Käufers fehlt.");
  }
  // A failing expression names the element, the attribute and its line
  // (here while the page asks for the amounts).
  std::string xml = kTemplate;
  xml.replace(xml.find("[Pos.PREIS]"), 11, "[Pos.PREIS + nil]");
  report = ReadTemplate(xml, nullptr);
  engine = std::make_unique<ReportEngine>(report, rows, fs, nullptr);
  engine->OnBeginDoc = [this] { AddInvoiceBuiltin(*engine, fs); };
  try {
    engine->Prepare();
    ADD_FAILURE();
  } catch (const EScriptError& e) {
    EXPECT_NE(std::string(e.what()).find("E-Rechnung, <line> price (Zeile 8)"), std::string::npos) << e.what();
  }
  // Text that is no number is refused, not read as 0.
  xml = kTemplate;
  // 13 is the length of prepaid="500".
  xml.replace(xml.find("prepaid=\"500\""), 13, "prepaid=\"fünf\"");
  report = ReadTemplate(xml, nullptr);
  engine = std::make_unique<ReportEngine>(report, rows, fs, nullptr);
  engine->OnBeginDoc = [this] { AddInvoiceBuiltin(*engine, fs); };
  try {
    engine->Prepare();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("<payment> prepaid (Zeile 11): \"fünf\" ist keine Zahl"), std::string::npos)
        << e.what();
  }
  // Unknown elements and attributes fail the template with their line.
  for (const char* bad : {"<buyer nmae=\"x\"/>", "<lines/>"}) {
    xml = kTemplate;
    xml.insert(xml.find("<exemption"), bad);
    try {
      ReadTemplate(xml, nullptr);
      ADD_FAILURE() << bad;
    } catch (const ETemplateError& e) {
      EXPECT_NE(std::string(e.what()).find("(Zeile 10)"), std::string::npos) << e.what();
    }
  }
  // A template without a declaration has no e-invoice.
  Prepare(R"(<report name="r"><page name="P"/></report>)");
  // BuildInvoice fails even though preparing a report with no declaration succeeded.
  EXPECT_THROW(BuildInvoice(*engine, fs), ETemplateError);
}

}  // namespace
}  // namespace tarvo::report::einvoice
