#include "report/engine/Barcode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/TextUtil.h"
#include "report/engine/ExportHtml.h"
#include "report/engine/ExportJpeg.h"
#include "report/engine/ExportRtf.h"
#include "report/engine/Layout.h"
#include "report/engine/PagePainter.h"
#include "report/engine/PdfExport.h"
#include "report/engine/TextMeasure.h"
#include "report/testing/ReportTestSupport.h"

namespace tarvo::report {
namespace {

using reporttest::Shell;

class Rows : public IDataProvider {
 public:
  Table table;
  Table Query(const std::string&, const std::vector<BoundParam>&) override { return table; }
};

class BarcodeReport : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureGuiApplication();
    dir = std::filesystem::temp_directory_path() / ("barcode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  PreparedReport Prepare(const std::string& bands) {
    report = ReadTemplate("<report><dataset name=\"D\" sql=\"D\"/><page>" + bands + "</page></report>", nullptr);
    ReportEngine engine(report, data, fs, nullptr);
    engine.Prepare();
    return engine.Prepared();
  }
  // What a bar-code reader finds on page 1 of the PDF rendered at `dpi`.
  std::multiset<std::string> ReadBack(const PreparedReport& r, int dpi) {
    const std::string pdf = (dir / "codes.pdf").string();
    PdfExporter().Export(r, pdf, {});
    Shell("pdftoppm -r " + std::to_string(dpi) + " -f 1 -l 1 -png '" + pdf + "' '" + (dir / "seite").string() + "'");
    const std::string out = Shell("zbarimg -q --raw '" + (dir / "seite-1.png").string() + "' 2>/dev/null");
    std::multiset<std::string> found;
    // --raw prints each symbol's bytes followed by a line feed; the
    // GiroCode itself holds line feeds, so symbols are split at "BCD".
    std::string rest = out;
    for (std::string line; !rest.empty();) {
      const size_t nl = rest.find('\n');
      line = rest.substr(0, nl);
      rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
      if (line == "BCD") {
        const size_t end = rest.find("\n\n\n");
        const size_t stop = end == std::string::npos ? rest.size() : rest.find('\n', end + 3);
        line += "\n" + rest.substr(0, stop);
        rest = stop == std::string::npos ? "" : rest.substr(stop + 1);
      }
      if (!line.empty()) found.insert(line);
    }
    return found;
  }
  FormatSettings fs = FormatSettings::German();
  Rows data;
  ReportDef report;
  std::filesystem::path dir;
};

TEST_F(BarcodeReport, CodesFromFieldsAndExpressionsReadBackFromThePdf) {
  data.table.columns = {"ART", "EAN", "IBAN", "LEER"};
  data.table.rows.push_back(
      {Value("Reise-4711/A"), Value("400638133393"), Value("DE02 1203 0000 0000 2020 51"), Value()});
  const std::string giro =
      "BCD\n002\n1\nSCT\nBYLADEM1001\nTARVO Reisen GmbH\nDE02120300000000202051\nEUR1234.50\n\n\n"
      "Rechnung 200140 Weißenbörn";
  PreparedReport r = Prepare(R"X(<band type="masterdata" dataset="D" height="200">
      <barcode name="C128" left="10" top="5" width="80" height="20">[D.ART]</barcode>
      <barcode name="EAN" type="ean13" left="10" top="35" width="50" height="25">[D.EAN]</barcode>
      <barcode name="QR" type="qr" left="10" top="70" width="35" height="35">Buchung [200000 + 140]</barcode>
      <barcode name="GIRO" type="girocode" left="60" top="70" width="45" height="45">
        [GIROCODE(D.IBAN, "BYLADEM1001", "TARVO Reisen GmbH", 1234.5, "Rechnung 200140 Weißenbörn")]
      </barcode>
      <barcode name="DM" type="datamatrix" left="10" top="130" width="30" height="30">Platz 12A</barcode>
      <barcode name="LEER" type="qr" left="60" top="130" width="30" height="30">[D.LEER]</barcode>
    </band>)X");
  ASSERT_EQ(r.pages.size(), 1u);
  // One item per code over its object's box on the page (inside margins of
  // 10 mm; the empty one draws nothing), every module a rectangle inside
  // that box (vectors in the PDF).
  const struct {
    double x, y, w, h;
  } boxes[] = {{20, 15, 80, 20}, {20, 45, 50, 25}, {20, 80, 35, 35}, {70, 80, 45, 45}, {20, 140, 30, 30}};
  ASSERT_EQ(r.pages[0].items.size(), std::size(boxes));
  size_t modules = 0;
  for (size_t i = 0; i < std::size(boxes); ++i) {
    const PreparedItem& it = r.pages[0].items[i];
    ASSERT_EQ(it.kind, PreparedItem::Kind::Bars);
    EXPECT_EQ(it.color, "#000000");
    EXPECT_DOUBLE_EQ(it.x, boxes[i].x);
    EXPECT_DOUBLE_EQ(it.y, boxes[i].y);
    EXPECT_DOUBLE_EQ(it.w, boxes[i].w);
    EXPECT_DOUBLE_EQ(it.h, boxes[i].h);
    EXPECT_GT(it.bars.size(), 10u) << i;
    for (const BarRect& bar : it.bars) {
      const BarRect b = BarInMm(it, bar);
      EXPECT_GE(b.x, -1e-9);
      EXPECT_GE(b.y, -1e-9);
      EXPECT_LE(b.x + b.w, it.w + 1e-9);
      EXPECT_LE(b.y + b.h, it.h + 1e-9);
    }
    modules += it.bars.size();
  }
  EXPECT_GT(modules, 200u);
  // The EAN-13 gets its check digit; the reader sees all four readable codes.
  const std::multiset<std::string> want = {"Reise-4711/A", "4006381333931", "Buchung 200140", giro};
  EXPECT_EQ(ReadBack(r, 150), want);
  EXPECT_EQ(ReadBack(r, 300), want);
}

TEST_F(BarcodeReport, EveryFormatDrawsEachModuleOfACode) {
  data.table.columns = {"ART"};
  data.table.rows.push_back({Value("Reise-4711/A")});
  PreparedReport r = Prepare(R"X(<band type="masterdata" dataset="D" height="120">
      <barcode name="C128" left="10" top="5" width="80" height="20" color="#102030">[D.ART]</barcode>
      <barcode name="QR" type="qr" left="10" top="40" width="40" height="40">Buchung 200140</barcode>
    </band>)X");
  ASSERT_EQ(r.pages.size(), 1u);
  ASSERT_EQ(r.pages[0].items.size(), 2u);
  const size_t modules = r.pages[0].items[0].bars.size() + r.pages[0].items[1].bars.size();
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  // HTML: one SVG path per code, one closed rectangle per module, in the code's colour.
  for (const std::string& html : {HtmlExporter::Render(r, {}), Html5DivExporter::Render(r, {})}) {
    EXPECT_EQ(count(html, "<svg"), 2u);
    EXPECT_EQ(count(html, "h-"), modules);
    EXPECT_EQ(count(html, "fill=\"#102030\""), 1u);
  }
  // RTF: one picture per code, whatever its number of modules.
  const std::string rtf = RtfExporter::Render(r, {});
  EXPECT_EQ(count(rtf, "{\\shp{"), 2u);
  EXPECT_EQ(count(rtf, "\\pngblip"), 2u);
  // JPEG: the modules are whole pixels, and a reader finds both codes.
  const std::string jpg = (dir / "codes.jpg").string();
  std::ofstream(jpg, std::ios::binary) << JpegExporter::Render(r, 300);
  const std::string out = Shell("zbarimg -q --raw '" + jpg + "' 2>/dev/null");
  EXPECT_NE(out.find("Reise-4711/A\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Buchung 200140\n"), std::string::npos) << out;
}

// Codes sized like an invoice's position codes (55 mm for 15 characters,
// about 0.3 mm per module) scan from the JPEG at its default resolution:
// the picture is drawn with at least two whole pixels per module.
TEST_F(BarcodeReport, JpegCodesScanAtTheDefaultResolution) {
  data.table.columns = {"NR"};
  for (int i = 1; i <= 45; ++i) data.table.rows.push_back({Value(i)});
  PreparedReport r = Prepare(R"X(<band type="masterdata" dataset="D" height="11">
      <barcode name="C" left="10" top="0.5" width="55" height="5">TARVO-200140-[D.NR]</barcode>
    </band>
    <band type="summary" height="40">
      <barcode name="Q" type="girocode" left="130" top="2" width="32" height="32">[GIROCODE("DE02120300000000202051", "", "TARVO Reisen GmbH", 1234.5, "R-2027-0001")]</barcode>
    </band>)X");
  ASSERT_GE(r.pages.size(), 2u);
  const JpegPlan plan = JpegExporter::Plan(r.pages, 96);
  // Two pixels per module (about 0.3 mm): 170 dpi, no more.
  EXPECT_NEAR(NarrowestModule(r.pages), 0.3, 0.05);
  EXPECT_GE(plan.dpi * NarrowestModule(r.pages) / 25.4, 2.0);
  EXPECT_LT(plan.dpi, 200);
  const std::string jpg = (dir / "rechnung.jpg").string();
  std::ofstream(jpg, std::ios::binary) << JpegExporter::Render(r);
  const std::string out = Shell("zbarimg -q --raw '" + jpg + "' 2>/dev/null");
  for (int i = 1; i <= 45; ++i) {
    const std::string code = "TARVO-200140-" + std::to_string(i) + "\n";
    EXPECT_NE(out.find(code), std::string::npos) << code;
  }
  EXPECT_NE(out.find("EUR1234.5"), std::string::npos) << out;
}

TEST_F(BarcodeReport, ABandBrokenAcrossPagesNeverCutsACode) {
  data.table.columns = {"X"};
  data.table.rows.push_back({Value("1")});
  // The band is taller than the page; its break (277 mm below the top
  // margin) would run through the QR code's rows.
  PreparedReport r = Prepare(R"X(<band type="masterdata" dataset="D" height="300">
      <barcode name="QR" type="qr" left="10" top="260" width="30" height="30">Buchung 200140</barcode>
    </band>)X");
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_TRUE(r.pages[0].items.empty());
  ASSERT_EQ(r.pages[1].items.size(), 1u);
  const PreparedItem& code = r.pages[1].items[0];
  EXPECT_EQ(code.kind, PreparedItem::Kind::Bars);
  EXPECT_DOUBLE_EQ(code.y, 10);  // at the top of the next page, whole
  EXPECT_DOUBLE_EQ(code.h, 30);
}

TEST_F(BarcodeReport, DataTheSymbologyCannotEncodeIsTheTemplatesError) {
  data.table.columns = {"X"};
  data.table.rows.push_back({Value("1")});
  const struct {
    std::string type, data, part;
  } cases[] = {
      {"ean13", "40063813339A", "12 oder 13 Ziffern"},
      {"ean13", "4006381333932", "Strichcode B:"},  // wrong check digit
      {"ean13", "123", "12 oder 13 Ziffern"},
      {"qr", std::string(5000, 'a'), "Strichcode B:"},
      {"datamatrix", std::string(5000, 'a'), "Strichcode B:"},
      {"code128", std::string(300, '1'), "Strichcode B:"},
      {"girocode", "[GIROCODE(\"DE02\", \"\", \"Empfänger\", 10, \"\")]", "keine IBAN"},
      {"girocode", "[GIROCODE(\"DE02120300000000202051\", \"\", \"\", 10, \"\")]", "Empfänger"},
      {"girocode", "[GIROCODE(\"DE02120300000000202051\", \"\", \"E\", 0, \"\")]", "Betrag"},
      {"girocode", "[GIROCODE(\"DE02120300000000202051\", \"BIC\", \"E\", 1, \"\")]", "keine BIC"},
      {"girocode", "[GIROCODE(\"DE02120300000000202051\", \"\", \"E\", 1, string.rep(\"x\", 141))]", "140"},
  };
  for (const auto& c : cases) {
    const std::string band = "<band type=\"masterdata\" dataset=\"D\" height=\"40\"><barcode name=\"B\" type=\"" +
                             c.type + "\" width=\"40\" height=\"40\">" + c.data + "</barcode></band>";
    try {
      Prepare(band);
      ADD_FAILURE() << "accepted: " << c.type << " " << c.data.substr(0, 40);
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << c.type << " -> " << e.what();
    }
  }
}

TEST(GiroCodeText, TheEpcLinesInTheirOrder) {
  EXPECT_EQ(GiroCodeText("de02 1203 0000 0000 2020 51", "", "Empfänger", 0.01, ""),
            "BCD\n002\n1\nSCT\n\nEmpfänger\nDE02120300000000202051\nEUR0.01\n\n\n");
  EXPECT_EQ(GiroCodeText("DE02120300000000202051", "bylademm", "E", 999999999.99, "R 1"),
            "BCD\n002\n1\nSCT\nBYLADEMM\nE\nDE02120300000000202051\nEUR999999999.99\n\n\nR 1");
  EXPECT_THROW(GiroCodeText("DE02120300000000202051", "", "E", 1, "Zeile\nzwei"), std::invalid_argument);
}

// Amounts that have no exact binary value (times 100 they lie just below
// the whole cent) ask for exactly that cent, not one less.
TEST(GiroCodeText, TheAmountIsTheNearestCent) {
  const struct {
    double amount;
    const char* line;
  } cases[] = {
      {0.29, "EUR0.29"}, {19.99, "EUR19.99"},   {8423.8, "EUR8423.80"},
      {0.57, "EUR0.57"}, {10.0049, "EUR10.00"}, {10.0051, "EUR10.01"},
  };
  for (const auto& c : cases) {
    const std::string text = GiroCodeText("DE02120300000000202051", "", "E", c.amount, "");
    EXPECT_EQ(text, "BCD\n002\n1\nSCT\n\nE\nDE02120300000000202051\n" + std::string(c.line) + "\n\n\n") << c.amount;
  }
}

}  // namespace
}  // namespace tarvo::report
