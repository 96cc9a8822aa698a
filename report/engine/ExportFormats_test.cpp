// The RTF, CSV, JPEG, HTML and HTM exports of one prepared two-page report,
// read back with independent readers (unrtf, Python's csv and html.parser,
// Qt's JPEG decoder).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "report/engine/Export.h"
#include "report/engine/ExportCsv.h"
#include "report/engine/ExportHtml.h"
#include "report/engine/ExportRtf.h"
#include "report/engine/Layout.h"
#include "report/engine/TextMeasure.h"
#include "report/testing/ReportTestSupport.h"

namespace tarvo::report {
namespace {

namespace fs = std::filesystem;

using reporttest::Check;
using reporttest::ReadFile;
using reporttest::Shell;

// True when `words` occur in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& words) {
  return reporttest::InOrder(text, words, 3000);
}

// Encodes a solid PNG as base64 for the template's picture element. The 60 × 30 logo made here is
// what the HTML tests expect back as image size {60, 30}.
std::string PngBase64(int w, int h, QColor c) {
  return QByteArray::fromStdString(reporttest::SolidImage(w, h, c, "PNG")).toBase64().toStdString();
}

// Data provider for dataset D. It ignores the SQL and parameters and returns 40 rows. Row 2's TEXT
// holds a semicolon and double quotes to exercise CSV quoting. BETRAG is i × 1.5, so row 3 gives
// 4,50 € and row 40 gives 60,00 €, as Words expects.
class Rows : public IDataProvider {
 public:
  Table Query(const std::string&, const std::vector<BoundParam>&) override {
    Table t;
    t.columns = {"POS", "TEXT", "BETRAG"};
    for (int i = 1; i <= 40; ++i)
      t.rows.push_back({Value(i),
                        Value(i == 2 ? std::string("Zimmer; \"Meerblick\"") : "Leistung " + std::to_string(i)),
                        Value(i * 1.5)});
    return t;
  }
};

// Prepares the template once for the whole suite. It shares the engine, its definition and an
// export folder, so each test exports from the same prepared two-page report.
class ExportFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EnsureGuiApplication();
    def_ = new ReportDef(ReadTemplate(R"(<report name="Probe">
      <dataset name="D" sql="x"/>
      <page size="A4" margin="15">
        <band type="pageheader" height="20">
          <text width="120" height="9" size="14" style="bold">Buchungsbestätigung für Jürgen</text>
          <picture name="Logo" left="150" width="30" height="15">)" +
                                          PngBase64(60, 30, QColor(0x1f, 0x4e, 0x79)) +
                                          R"(</picture>
        </band>
        <band type="masterdata" dataset="D" height="7">
          <rect left="0" width="180" height="7" fill="#eef3f8" frame="bottom"/>
          <text left="0" width="15" height="6">[D.POS]</text>
          <text left="20" width="100" height="6">[D.TEXT]</text>
          <text left="140" width="40" height="6" align="right" format="currency:2">[D.BETRAG]</text>
          <line left="0" top="6.8" width="180" height="0"/>
        </band>
        <band type="pagefooter" height="8"><text width="180" height="6" align="right">Seite [PAGE] von [TOTALPAGES]</text></band>
      </page></report>)",
                                      nullptr));
    // Static, so the provider and the format settings stay alive as long as the suite-wide engine
    // built on them.
    static Rows data;
    static const FormatSettings fs = FormatSettings::German();
    engine_ = new ReportEngine(*def_, data, fs, nullptr);
    ASSERT_TRUE(engine_->Prepare());
    // Later checks depend on this split into two pages: header and footer once per page, row 40 on
    // page 2.
    ASSERT_EQ(engine_->Prepared().pages.size(), 2u);
    // Naming the folder after the process id keeps simultaneous runs of the suite from sharing a
    // folder.
    dir_ = fs::temp_directory_path() / ("exportformats-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete def_;
    // Setting KEEP_EXPORTS leaves the exports and the readers' output on disk for inspection.
    if (!std::getenv("KEEP_EXPORTS")) {
      fs::remove_all(dir_);
      fs::remove_all(Readers());
    }
  }

  // Writes the shared report under probe.<format>. The format name is given in lower case, so this
  // also exercises ExporterFor's case-insensitive lookup against the upper-case registrations. A
  // missing exporter fails the test, but the path is still returned.
  static fs::path Export(const std::string& format) {
    const fs::path file = dir_ / ("probe." + format);
    auto exporter = ExporterFor(format);
    EXPECT_TRUE(exporter) << format;
    if (exporter) exporter->Export(engine_->Prepared(), file.string(), DocumentInfo{"Probe", "A", "S", "FastReport"});
    return file;
  }

  // Where the word processor and the browser work, apart from the exports.
  static fs::path Readers() {
    // Created on every call so callers can write into it at once. It sits beside dir_ rather than
    // inside it, so the last test can require that dir_ holds only the exports.
    fs::create_directories(dir_.parent_path() / (dir_.filename().string() + "-readers"));
    return dir_.parent_path() / (dir_.filename().string() + "-readers");
  }

  // The words of the report as they follow each other over both pages.
  static std::vector<std::string> Words() {
    // Page 1 runs from the header through row 3's amount to its footer. Page 2 repeats the header
    // and ends with row 40's amount and its footer.
    return {"Buchungsbestätigung für Jürgen", "Leistung 1",  "Meerblick", "Leistung 3",   "4,50 €", "Seite 1 von 2",
            "Buchungsbestätigung für Jürgen", "Leistung 40", "60,00 €",   "Seite 2 von 2"};
  }

  static ReportDef* def_;
  static ReportEngine* engine_;
  static fs::path dir_;
};
ReportDef* ExportFormats::def_ = nullptr;
ReportEngine* ExportFormats::engine_ = nullptr;
fs::path ExportFormats::dir_;

// The RTF as LibreOffice Writer shows it: its PDF has the words in order on
// two pages, and the text on the rows' fills is not hidden behind white.
TEST_F(ExportFormats, RtfOpensInAWordProcessorAsTheReportsWordsInOrderWithPngPicturesAndPagePositions) {
  const fs::path file = Export("rtf");
  const std::string rtf = ReadFile(file);
  // rfind starting at position 0 works as a prefix test: the file must begin with the RTF header.
  ASSERT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
  const fs::path pdf = reporttest::OfficeToPdf(file, Readers());
  ASSERT_FALSE(pdf.empty());
  EXPECT_EQ(reporttest::PdfPages(pdf), 2);
  EXPECT_TRUE(InOrder(Shell("pdftotext '" + pdf.string() + "' -"), Words()));
  // A row's fill beside its text (x 100 mm, first row 20 mm + 15 mm down)
  // keeps its colour; the text itself is dark.
  Shell("pdftoppm -r 72 -f 1 -l 1 -png '" + pdf.string() + "' '" + (Readers() / "rtfseite").string() + "'");
  const QImage page((Readers() / "rtfseite-1.png").string().c_str());
  ASSERT_FALSE(page.isNull());
  // At 72 dpi, 100 mm gives 283 px and 38 mm gives 107 px. 38 mm is the 15 mm margin plus the 20
  // mm header plus 3 mm into the first 7 mm row.
  const QColor fill = page.pixelColor(static_cast<int>(100 * 72 / 25.4), static_cast<int>(38 * 72 / 25.4));
  EXPECT_NEAR(fill.blue(), 0xf8, 8);
  EXPECT_NEAR(fill.red(), 0xee, 8);
  // One section per page, a PNG logo on each, text placed on the page, no
  // RTF page header or footer.
  size_t sections = 0, pictures = 0;
  // Counts every occurrence by restarting each search one past the previous hit.
  for (size_t p = 0; (p = rtf.find("\\sectd", p)) != std::string::npos; ++p) ++sections;
  for (size_t p = 0; (p = rtf.find("\\pngblip", p)) != std::string::npos; ++p) ++pictures;
  EXPECT_EQ(sections, 2u);
  EXPECT_EQ(pictures, 2u);
  EXPECT_NE(rtf.find("\\pvpg\\phpg\\posx"), std::string::npos) << "text off the fills as frames";
  EXPECT_NE(rtf.find("{\\shptxt"), std::string::npos) << "text on the fills in text boxes";
  EXPECT_EQ(rtf.find("{\\header"), std::string::npos);
  EXPECT_EQ(rtf.find("{\\footer"), std::string::npos);
  EXPECT_NE(rtf.find("{\\*\\generator FastReport;}"), std::string::npos);
}

TEST_F(ExportFormats, RtfEscapesBracesBackslashesAndCharactersBeyondWindows1252) {
  PreparedReport r;
  r.pages.resize(1);
  PreparedItem run;
  run.x = run.y = 10;
  run.w = 80;
  run.h = 5;
  run.text = "{C:\\Reise} \xE2\x86\x92 5 \xE2\x82\xAC \xCE\xA9";  // {C:\Reise} → 5 € Ω
  r.pages[0].items.push_back(run);
  const std::string rtf = RtfExporter::Render(r, DocumentInfo{"T", "", "", "FastReport"});
  EXPECT_NE(rtf.find("\\{C:\\\\Reise\\} \\u8594? 5 \\'80 \\u937?"), std::string::npos) << rtf;
  const fs::path file = dir_ / "probe.escape.rtf";
  std::ofstream(file, std::ios::binary) << rtf;
  // Round trip through the external RTF reader: the text read back must equal the UTF-8 input.
  EXPECT_NE(Check("rtf", file).value("text", "").find("{C:\\Reise} \xE2\x86\x92 5 \xE2\x82\xAC \xCE\xA9"),
            std::string::npos);
  fs::remove(file);
}

TEST_F(ExportFormats, CsvOneLinePerVisualRowInWindows1252) {
  const fs::path file = Export("csv");
  const std::string bytes = ReadFile(file);
  // The raw bytes are checked here because a CSV reader would hide the encoding, the line endings
  // and the quoting.
  EXPECT_NE(bytes.find("1;Leistung 1;1,50 \x80\r\n"), std::string::npos) << "unquoted, Windows-1252, CR LF";
  EXPECT_NE(bytes.find("2;\"Zimmer; \"\"Meerblick\"\"\";3,00 \x80\r\n"), std::string::npos) << "quoted where needed";
  const nlohmann::json r = Check("csv", file);
  const auto rows = r.value("rows", std::vector<std::vector<std::string>>{});
  // Each page adds one header row and one footer row, and each of the 40 positions adds one row: 2
  // × 2 + 40 = 44.
  ASSERT_EQ(rows.size(), 2u * 2 + 40) << "header and footer on both pages, one row per position";
  EXPECT_EQ(rows[0], std::vector<std::string>{"Buchungsbestätigung für Jürgen"});
  EXPECT_EQ(rows[2], (std::vector<std::string>{"2", "Zimmer; \"Meerblick\"", "3,00 €"}));
  std::vector<std::string> positions;
  // Only position rows have three fields, while header and footer rows have one, so this collects
  // POS in order across the page break.
  for (const auto& row : rows)
    if (row.size() == 3) positions.push_back(row[0]);
  ASSERT_EQ(positions.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(positions[static_cast<size_t>(i)], std::to_string(i + 1));
  EXPECT_EQ(rows.back(), std::vector<std::string>{"Seite 2 von 2"});
}

TEST_F(ExportFormats, CsvRowsGroupLinesByTheirVerticalMiddle) {
  PreparedReport r;
  r.pages.resize(1);
  auto run = [](double x, double y, double h, const char* t) {
    PreparedItem i;
    i.x = x;
    i.y = y;
    i.h = h;
    i.text = t;
    return i;
  };
  // A bigger font in the same row sits a little higher; the next row starts
  // more than half a line lower.
  r.pages[0].items = {run(50, 10.4, 4, "b"), run(10, 10, 5, "a"), run(10, 14.2, 4, "c"), run(90, 10.2, 4.5, "\tz")};
  EXPECT_EQ(CsvExporter::Rows(r), (std::vector<std::vector<std::string>>{{"a", "b", "\tz"}, {"c"}}));
  // Rows keeps the tab; only Field strips it when the CSV is rendered.
  EXPECT_EQ(CsvExporter::Render(r), "a;b;z\r\nc\r\n") << "control characters removed";

  // The runs of one formatted line are one field; a stretched blank between
  // two runs (a justified line) is a blank, touching runs are one word.
  auto joined = [&](double x, double w, const char* t) {
    PreparedItem i = run(x, 30, 4, t);
    i.w = w;
    i.joined = true;
    return i;
  };
  PreparedItem first = run(10, 30, 4, "Hallo ");
  first.w = 10;
  // Hallo (x 10, w 10) ends at 20, where fette starts, and fette ends at 28, where s starts, so no
  // blank is added: fettes. s ends at 33 and Wort starts at 36, which gives a blank. rechts is not
  // joined, so it becomes its own field.
  r.pages[0].items = {first, joined(20, 8, "fette"), joined(28, 5, "s"), joined(36, 10, "Wort"),
                      run(80, 30, 4, "rechts")};
  EXPECT_EQ(CsvExporter::Rows(r), (std::vector<std::vector<std::string>>{{"Hallo fettes Wort", "rechts"}}));
}

TEST_F(ExportFormats, JpegDecodesAtThePagesSizePageBelowPage) {
  const fs::path file = Export("jpg");
  QImageReader reader(QString::fromStdString(file.string()));
  EXPECT_EQ(reader.format(), "jpeg");
  const QImage img = reader.read();
  ASSERT_FALSE(img.isNull()) << reader.errorString().toStdString();
  // At 96 dpi, 210 mm is 793.7 px and 297 mm is 1122.5 px, rounded to 794 × 1123. The pages are
  // stacked, so the height doubles.
  EXPECT_EQ(img.size(), QSize(794, 2 * 1123)) << "A4 at 96 dpi, two pages";
  // The logo of the second page (150 mm + margin from the left, 15 mm down).
  const QColor logo = img.pixelColor(static_cast<int>((15 + 165) / 25.4 * 96), 1123 + static_cast<int>(22 / 25.4 * 96));
  EXPECT_NEAR(logo.red(), 0x1f, 12);
  EXPECT_NEAR(logo.blue(), 0x79, 12);
  // A row's fill in the body, white in the margin.
  const QColor fill = img.pixelColor(static_cast<int>(100 / 25.4 * 96), static_cast<int>(38 / 25.4 * 96));
  EXPECT_NEAR(fill.blue(), 0xf8, 8);
  EXPECT_NEAR(fill.red(), 0xee, 8);
  // Pixel (3, 3) is in the top margin, where nothing is drawn.
  EXPECT_EQ(img.pixelColor(3, 3), QColor(Qt::white));
}

TEST_F(ExportFormats, HtmlParsesWithTheWordsInOrderAndEmbeddedPngPictures) {
  const fs::path file = Export("html");
  const nlohmann::json r = Check("html", file);
  std::string all;
  for (const auto& t : r.value("texts", std::vector<std::string>{})) all += t + "\n";
  EXPECT_TRUE(InOrder(all, Words()));
  // Defaults such as {"?"} make a missing key fail the test instead of passing as empty.
  EXPECT_EQ(r.value("unclosed", std::vector<std::string>{"?"}), std::vector<std::string>{});
  // There is one 60 × 30 image per page, because the HTML 4 form embeds every occurrence.
  EXPECT_EQ(r.value("images", std::vector<std::vector<int>>{}), (std::vector<std::vector<int>>{{60, 30}, {60, 30}}));
  EXPECT_EQ(r.value("external", std::vector<std::string>{"?"}), std::vector<std::string>{});
  EXPECT_NE(r.value("doctype", "").find("HTML 4.01"), std::string::npos);
  const std::string html = ReadFile(file);
  // The A4 page size in Px form: 210 mm and 297 mm at 96/25.4 px per mm.
  EXPECT_NE(html.find("width:793.70px;height:1122.52px"), std::string::npos) << "fixed page width";
  EXPECT_EQ(html.find("window.print"), std::string::npos) << "no print button";
}

// Printed from a browser (Chromium's print-to-PDF), both HTML exports give
// the report's pages on sheets of their size, with the words of each page
// on its own sheet and the fills printed.
TEST_F(ExportFormats, HtmlPrintsPageForPageAsTheReport) {
  for (const char* format : {"html", "htm"}) {
    SCOPED_TRACE(format);
    const fs::path pdf = reporttest::BrowserToPdf(Export(format), Readers());
    ASSERT_FALSE(pdf.empty());
    EXPECT_EQ(reporttest::PdfPages(pdf), 2);
    const std::string sizes = Shell("pdfinfo -f 1 -l 2 '" + pdf.string() + "' | grep 'size:'");
    // 594.96 × 841.92 pt is A4 as the PDF reports it. Checking page 2 shows the @page size holds
    // beyond the first sheet.
    EXPECT_NE(sizes.find("Page    2 size:  594.96 x 841.92 pts (A4)"), std::string::npos) << sizes;
    const std::string p1 = Shell("pdftotext -f 1 -l 1 '" + pdf.string() + "' -");
    const std::string p2 = Shell("pdftotext -f 2 -l 2 '" + pdf.string() + "' -");
    EXPECT_NE(p1.find("Seite 1 von 2"), std::string::npos) << p1;
    EXPECT_NE(p2.find("Seite 2 von 2"), std::string::npos) << p2;
    Shell("pdftoppm -r 72 -f 1 -l 1 -png '" + pdf.string() + "' '" + (Readers() / "druck").string() + "'");
    const QImage page((Readers() / "druck-1.png").string().c_str());
    ASSERT_FALSE(page.isNull());
    const QColor fill = page.pixelColor(static_cast<int>(100 * 72 / 25.4), static_cast<int>(38 * 72 / 25.4));
    EXPECT_NEAR(fill.blue(), 0xf8, 8);
    EXPECT_NEAR(fill.red(), 0xee, 8);
  }
  // Pages of different sizes print on sheets of their own size.
  PreparedReport mixed;
  mixed.pages.resize(2);
  // The second page is 210 × 148 mm, so SheetSizes finds two sizes and this page gets its own
  // named @page rule. The first page keeps PreparedPage's default size, which the A4 expectation
  // relies on.
  mixed.pages[1].width = 210, mixed.pages[1].height = 148;
  for (auto& page : mixed.pages) {
    PreparedItem run;
    run.x = run.y = 20, run.w = 60, run.h = 5, run.baseline = 4;
    run.text = "Blatt";
    page.items.push_back(run);
  }
  // Both renders are called directly with an empty DocumentInfo, so no registry lookup and no
  // atomic write are involved.
  for (const std::string& html : {HtmlExporter::Render(mixed, {}), Html5DivExporter::Render(mixed, {})}) {
    const fs::path file = Readers() / "gemischt.html";
    std::ofstream(file) << html;
    const fs::path pdf = reporttest::BrowserToPdf(file, Readers());
    ASSERT_FALSE(pdf.empty());
    EXPECT_EQ(reporttest::PdfPages(pdf), 2);
    const std::string sizes = Shell("pdfinfo -f 1 -l 2 '" + pdf.string() + "' | grep 'size:'");
    EXPECT_NE(sizes.find("Page    1 size:  594.96 x 841.92 pts (A4)"), std::string::npos) << sizes;
    EXPECT_NE(sizes.find("Page    2 size:  594.96 x 420 pts (A5)"), std::string::npos) << sizes;
  }
}

TEST_F(ExportFormats, HtmIsOneSelfContainedHtml5PageWithEmbeddedCssPicturesAndAnchors) {
  const fs::path file = Export("htm");
  const nlohmann::json r = Check("html", file);
  std::string all;
  for (const auto& t : r.value("texts", std::vector<std::string>{})) all += t + "\n";
  EXPECT_TRUE(InOrder(all, Words()));
  EXPECT_EQ(r.value("doctype", ""), "DOCTYPE html");
  EXPECT_EQ(r.value("unclosed", std::vector<std::string>{"?"}), std::vector<std::string>{});
  EXPECT_EQ(r.value("external", std::vector<std::string>{"?"}), std::vector<std::string>{}) << "needs no other file";
  // All text styles and pictures end up as classes in a single style element.
  EXPECT_EQ(r.value("styles", 0), 1);
  // The logo of both pages is embedded once.
  EXPECT_EQ(r.value("images", std::vector<std::vector<int>>{}), (std::vector<std::vector<int>>{{60, 30}}));
  // The ids come from the running page number and serve as anchors within the document.
  EXPECT_EQ(r.value("ids", std::vector<std::string>{}), (std::vector<std::string>{"page1", "page2"}));
  // Readers() lies outside dir_, so only the exports may appear here. Any other file means an
  // exporter wrote something beside its output, such as a leftover temporary or a separate image.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().stem(), "probe") << "no file beside the exports: " << e.path();
}

}  // namespace
}  // namespace tarvo::report
