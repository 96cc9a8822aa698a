/*
 * Tests the PDF exporter end to end. Each fixture test reads a template from an inline string,
 * prepares it with ReportEngine over a fake data provider and exports to a temporary directory for
 * this process. The result is then inspected with poppler's command-line tools (pdfinfo, pdffonts,
 * pdftotext, pdftoppm) through Shell, and with qpdf in memory. The checks cover the document
 * information, page count and sizes, embedded fonts, word boxes and colours, text search without
 * ligatures, and the AES-256 protection with its empty-password hashes. The last tests cover a
 * failed write, FinishPdf on input that is not a PDF, and ExporterFor's format names.
 */
#include "report/engine/PdfExport.h"

// qpdf: its own shared pointers only, no PointerHolder compatibility.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "report/engine/Layout.h"
#include "report/engine/TextMeasure.h"
#include "report/testing/ReportTestSupport.h"

namespace tarvo::report {
namespace {

using reporttest::Shell;

// Ignores the query text and parameters and returns the same table for every dataset: NR 1 to 90
// and NAME "Größe Nr. 1" to "Größe Nr. 90". The non-ASCII letters test glyphs beyond ASCII, and 90
// rows of a 7 mm band need more than one A4 page.
class NoData : public IDataProvider {
 public:
  Table Query(const std::string&, const std::vector<BoundParam>&) override {
    Table t;
    t.columns = {"NR", "NAME"};
    for (int i = 1; i <= 90; ++i) t.rows.push_back({Value(i), Value("Größe Nr. " + std::to_string(i))});
    return t;
  }
};

class PdfExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureGuiApplication();
    // The process id keeps test processes running side by side apart; each test of this process
    // reuses the same directory, and TearDown removes it again.
    dir = std::filesystem::temp_directory_path() / ("pdfexport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // With KEEP_PDF set in the environment, the output stays on disk for inspection.
    if (!std::getenv("KEEP_PDF")) std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

// The first page definition repeats its masterdata band over all 90 rows, so it fills several A4
// pages, each with header and footer; the second adds an A5 landscape page. The expected page
// count comes from the prepared report, not from a fixed number.
TEST_F(PdfExportTest, WritesTextFontsPagesAndDocumentInformation) {
  ReportDef def = ReadTemplate(R"X(<report name="Probe">
    <dataset name="D" sql="x"/>
    <page size="A4" margin="15">
      <band type="pageheader" height="12"><text width="180" height="8" size="14" style="bold">Buchungsbestätigung</text></band>
      <band type="masterdata" dataset="D" height="7">
        <text width="100" height="6">[D.NAME]</text>
        <line top="6.5" width="180" height="0"/>
      </band>
      <band type="pagefooter" height="8"><text width="180" height="6" align="right">Seite [PAGE] von [TOTALPAGES]</text></band>
    </page>
    <page name="Zwei" size="A5" orientation="landscape">
      <band type="title" height="10"><text width="100" height="6" style="italic">Anhang</text></band>
    </page></report>)X",
                               nullptr);
  NoData data;
  FormatSettings fs = FormatSettings::German();
  ReportEngine engine(def, data, fs, nullptr);
  ASSERT_TRUE(engine.Prepare());
  const size_t pages = engine.Prepared().pages.size();
  ASSERT_GE(pages, 3u);
  const std::string path = (dir / "out.pdf").string();
  // Fields in the order title, author, subject, creator, as the pdfinfo checks below and the qpdf
  // test show.
  DocumentInfo info{"Probe", "RUZIRuruvuvuv", "PDF Dokument", "FastReport"};
  PdfExporter().Export(engine.Prepared(), path, info);

  // 2>&1 brings poppler's error messages into the captured text, so the "Syntax Error" check below
  // can see them.
  const std::string pdfinfo = Shell("pdfinfo '" + path + "' 2>&1");
  EXPECT_NE(pdfinfo.find("Author:          RUZIRuruvuvuv"), std::string::npos) << pdfinfo;
  EXPECT_NE(pdfinfo.find("Subject:         PDF Dokument"), std::string::npos) << pdfinfo;
  EXPECT_NE(pdfinfo.find("Creator:         FastReport"), std::string::npos) << pdfinfo;
  EXPECT_NE(pdfinfo.find("Pages:           " + std::to_string(pages)), std::string::npos) << pdfinfo;
  EXPECT_NE(pdfinfo.find("PDF version:     1.7"), std::string::npos) << pdfinfo;
  // Protected, yet opened without a password and allowing the four actions.
  EXPECT_NE(pdfinfo.find("Encrypted:       yes (print:yes copy:yes change:yes addNotes:yes"), std::string::npos)
      << pdfinfo;
  EXPECT_EQ(pdfinfo.find("Syntax Error"), std::string::npos) << pdfinfo;  // offsets still right

  // Every page size as laid out: A4 portrait, then A5 landscape.
  const std::string sizes = Shell("pdfinfo -f 1 -l " + std::to_string(pages) + " '" + path + "' | grep 'size:'");
  // A4 is 210 by 297 mm, and 210 × 72 / 25.4 gives 595.3 pt. A5 landscape is 210 by 148 mm, so its
  // height is 148 × 72 / 25.4 ≈ 419.5, shown as 420.
  EXPECT_NE(sizes.find("Page    1 size:  595 x 842 pts"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("size:  595 x 420 pts"), std::string::npos) << sizes;

  const std::string fonts = Shell("pdffonts '" + path + "'");
  EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
  // Columns: name type encoding emb sub uni object ID; every font embedded.
  std::istringstream lines(fonts);
  std::string line;
  int fontLines = 0;
  // The first two lines of pdffonts are the column titles and a rule of dashes.
  for (int n = 0; std::getline(lines, line); ++n) {
    if (n < 2 || line.empty()) continue;
    std::istringstream cols(line);
    std::vector<std::string> c;
    for (std::string w; cols >> w;) c.push_back(w);
    ASSERT_GE(c.size(), 5u) << line;
    // Counted from the end because the type column can hold more than one word. The last four
    // words are sub, uni and the two numbers of the object ID, so the fifth from the end is "emb".
    EXPECT_EQ(c[c.size() - 5], "yes") << "not embedded: " << line;
    ++fontLines;
  }
  EXPECT_EQ(fontLines, 3) << fonts;  // regular, bold, italic

  // -layout keeps the lines apart, so the "\n" after "Größe Nr. 1" matches row 1 only, and not
  // rows 10 to 19.
  const std::string first = Shell("pdftotext -f 1 -l 1 -layout '" + path + "' -");
  EXPECT_NE(first.find("Buchungsbestätigung"), std::string::npos) << first;
  EXPECT_NE(first.find("Größe Nr. 1\n"), std::string::npos) << first;
  // The footer's [PAGE] and [TOTALPAGES] are resolved per page, so page 1 reads "Seite 1 von" and
  // then the full page count.
  EXPECT_NE(first.find("Seite 1 von " + std::to_string(pages)), std::string::npos) << first;
  const std::string last =
      Shell("pdftotext -f " + std::to_string(pages) + " -l " + std::to_string(pages) + " '" + path + "' -");
  EXPECT_NE(last.find("Anhang"), std::string::npos) << last;
  const std::string all = Shell("pdftotext '" + path + "' -");
  // The last data row may land on any A4 page, so it is looked for in the text of the whole
  // document.
  EXPECT_NE(all.find("Größe Nr. 90"), std::string::npos);
  // No temporary file remains beside the output.
  int files = 0;
  // (void)e only marks the loop variable as used. The single expected entry is out.pdf, so Export
  // must leave no other file behind.
  for (const auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

// A word of `pdftotext -bbox` output: its box in points.
struct Word {
  std::string text;
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};

// Scans for each "<word xMin=" and reads its four coordinates with sscanf; entries whose
// attributes do not parse are skipped. The text is what stands between the tag's '>' and the next
// "</word>", with HTML entities left as written. The search goes on one character after each
// match.
std::vector<Word> Words(const std::string& bboxHtml) {
  std::vector<Word> out;
  const std::string open = "<word xMin=\"";
  for (size_t at = bboxHtml.find(open); at != std::string::npos; at = bboxHtml.find(open, at + 1)) {
    Word w;
    if (std::sscanf(bboxHtml.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &w.xMin,
                    &w.yMin, &w.xMax, &w.yMax) != 4)
      continue;
    const size_t start = bboxHtml.find('>', at) + 1;
    w.text = bboxHtml.substr(start, bboxHtml.find("</word>", start) - start);
    out.push_back(w);
  }
  return out;
}

// Formatted text as a reader sees it in the PDF: the faces embedded, sizes
// and places of the words, and the colours on a rendered page.
TEST_F(PdfExportTest, FormattedTextKeepsFacesSizesPlacesAndColours) {
  // In RTF, \fs40 is 40 half-points, or 20 pt, and \fs20 is 10 pt. Colour table entry 0 is the
  // automatic colour, so \cf1 picks red and \cf2 blue; \f0 and \f1 select Arial and Times New
  // Roman.
  ReportDef def = ReadTemplate(R"X(<report name="Format"><page size="A4" margin="10">
    <band type="title" height="80">
      <rich width="190" height="40">{\rtf1{\fonttbl{\f0 Arial;}{\f1 Times New Roman;}}{\colortbl;\red220\green0\blue0;\red0\green0\blue200;}
\pard\qc\b\fs40 Titel\b0\fs20\par
\pard normal \b fett\b0  \i kursiv\i0  \ul unter\ulnone  \cf1 ROTROT\cf0  \f0 arial \f1 times\par
\pard\qr\cf2 BLAUBLAU\par}</rich>
      <text top="45" width="190" height="10" html="true"><![CDATA[<font color="#00a000">GRUENGRUEN</font> <b>html</b>]]></text>
    </band></page></report>)X",
                               nullptr);
  NoData data;
  FormatSettings fs = FormatSettings::German();
  ReportEngine engine(def, data, fs, nullptr);
  ASSERT_TRUE(engine.Prepare());
  const std::string path = (dir / "format.pdf").string();
  PdfExporter().Export(engine.Prepared(), path, {});

  const std::string fonts = Shell("pdffonts '" + path + "'");
  for (const char* face : {"DejaVuSans-Bold", "DejaVuSans-Oblique", "LiberationSans", "LiberationSerif"})
    EXPECT_NE(fonts.find(face), std::string::npos) << face << "\n" << fonts;

  std::map<std::string, Word> words;
  // emplace keeps the first occurrence when a word appears more than once.
  for (const auto& w : Words(Shell("pdftotext -bbox '" + path + "' -"))) words.emplace(w.text, w);
  for (const char* w :
       {"Titel", "normal", "fett", "kursiv", "unter", "ROTROT", "arial", "times", "BLAUBLAU", "GRUENGRUEN", "html"})
    ASSERT_TRUE(words.count(w)) << w;
  // Points per millimetre, about 2.835, so 105 mm is about 297.6 pt.
  const double mm = 72 / 25.4;
  // 20 pt title, centred on the page; body text 10 pt on one line.
  EXPECT_GT(words["Titel"].yMax - words["Titel"].yMin, 1.7 * (words["normal"].yMax - words["normal"].yMin));
  // Half of the 210 mm A4 width, 105 mm, is the page centre; a tolerance of 2 pt.
  EXPECT_NEAR((words["Titel"].xMin + words["Titel"].xMax) / 2, 105 * mm, 2);
  EXPECT_NEAR(words["fett"].yMax, words["normal"].yMax, 0.5);
  EXPECT_LT(words["normal"].xMax, words["fett"].xMin);
  EXPECT_LT(words["arial"].xMax, words["times"].xMin);
  // The right-aligned paragraph ends at the object's right edge.
  EXPECT_NEAR(words["BLAUBLAU"].xMax, 200 * mm - 0.5 * mm, 2);

  // Colours: the middle of each coloured word on the page rendered at 72 dpi.
  ASSERT_EQ(std::system(("pdftoppm -r 72 -f 1 -l 1 -png '" + path + "' '" + (dir / "seite").string() + "'").c_str()),
            0);
  QImage page;
  // Only page 1 is rendered, so the directory holds one PNG, whatever suffix pdftoppm adds to the
  // name.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png") page.load(QString::fromStdString(e.path().string()));
  ASSERT_FALSE(page.isNull());
  // Darkness is judged by QColor lightness. Starting from white means a box without ink returns
  // white, which fails every colour check below.
  auto inkOf = [&](const Word& w) {
    // The darkest pixel inside the word's box: a stroke of a letter.
    QColor darkest(Qt::white);
    for (int y = static_cast<int>(w.yMin); y <= static_cast<int>(w.yMax); ++y)
      for (int x = static_cast<int>(w.xMin); x <= static_cast<int>(w.xMax); ++x) {
        const QColor c = page.pixelColor(x, y);
        if (c.lightness() < darkest.lightness()) darkest = c;
      }
    return darkest;
  };
  const QColor red = inkOf(words["ROTROT"]), blue = inkOf(words["BLAUBLAU"]), green = inkOf(words["GRUENGRUEN"]),
               black = inkOf(words["normal"]);
  // Loose bounds allow for anti-aliased edges and colour conversion in rendering.
  EXPECT_TRUE(red.red() > 150 && red.green() < 90 && red.blue() < 90) << red.name().toStdString();
  EXPECT_TRUE(blue.blue() > 150 && blue.red() < 90 && blue.green() < 90) << blue.name().toStdString();
  EXPECT_TRUE(green.green() > 120 && green.red() < 90 && green.blue() < 90) << green.name().toStdString();
  EXPECT_TRUE(black.red() < 90 && black.green() < 90 && black.blue() < 90) << black.name().toStdString();
}

// Copied or searched text is the text as written: words that fonts would
// set with a ligature ("fl", "ff", "ffi", "fi") reach the PDF letter by
// letter, in every face the engine draws and in formatted text.
TEST_F(PdfExportTest, TextSearchesAsWrittenWithoutLigatures) {
  // The same three words appear in six objects: plain, bold, Arial italic, Times New Roman, RTF
  // and HTML; hence the counts of 6 below. The HTML markup is written as XML entities, so the
  // template reader hands the object real tags.
  ReportDef def = ReadTemplate(R"X(<report name="Suche"><page size="A4" margin="10">
    <band type="title" height="60">
      <text width="190" height="6">Tagesausflug Schifffahrt offiziell Kaffee finden</text>
      <text top="7" width="190" height="6" style="bold">Tagesausflug Schifffahrt offiziell</text>
      <text top="14" width="190" height="6" font="Arial" style="italic">Tagesausflug Schifffahrt offiziell</text>
      <text top="21" width="190" height="6" font="Times New Roman">Tagesausflug Schifffahrt offiziell</text>
      <rich top="28" width="190" height="8">{\rtf1 \b Tagesausflug\b0  Schifffahrt offiziell\par}</rich>
      <text top="40" width="190" height="6" html="true">&lt;i&gt;Tagesausflug&lt;/i&gt; Schifffahrt offiziell</text>
    </band></page></report>)X",
                               nullptr);
  NoData data;
  FormatSettings fs = FormatSettings::German();
  ReportEngine engine(def, data, fs, nullptr);
  ASSERT_TRUE(engine.Prepare());
  const std::string path = (dir / "suche.pdf").string();
  PdfExporter().Export(engine.Prepared(), path, {});
  const std::string text = Shell("pdftotext '" + path + "' -");
  // U+FB00 to U+FB06 in UTF-8: EF AC 80 to EF AC 86.
  EXPECT_EQ(text.find("\xEF\xAC"), std::string::npos) << text;
  auto count = [&](const std::string& word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Tagesausflug"), 6) << text;
  EXPECT_EQ(count("Schifffahrt"), 6) << text;
  EXPECT_EQ(count("offiziell"), 6) << text;
  // Only the first object holds "Kaffee finden"; the check also needs the blank between the two
  // words to survive.
  EXPECT_EQ(count("Kaffee finden"), 1) << text;
}

// The protection read back by qpdf, a reader of its own beside poppler:
// revision 6 (AES-256) opened without a password, the permissions, the
// document information and every page's content decrypted. Each file has
// new keys and salts, so several are checked.
TEST_F(PdfExportTest, ProtectedFilesOpenInQpdfAndPoppler) {
  // Parentheses and the backslash must be escaped in PDF literal strings, in the page text as well
  // as in the document information below.
  ReportDef def = ReadTemplate(R"X(<report name="Probe"><page>
    <band type="title" height="10"><text width="100" height="6">Geschützt (mit Klammern) \ und Schrägstrich</text></band>
    </page></report>)X",
                               nullptr);
  NoData data;
  FormatSettings fs = FormatSettings::German();
  ReportEngine engine(def, data, fs, nullptr);
  ASSERT_TRUE(engine.Prepare());
  const DocumentInfo info{"Titel (1) \\ zwei", "Müller & Söhne (Autor)", "Bestätigung", "FastReport"};
  // Each render draws new random keys and salts, so twelve runs check more than one set of them.
  for (int run = 0; run < 12; ++run) {
    // Render returns the bytes in memory, so qpdf can read them without a file.
    const std::string pdf = PdfExporter::Render(engine.Prepared(), info);
    QPDF q;
    q.setSuppressWarnings(true);
    // processMemoryFile throws when it cannot read the file or decrypt it without a password.
    ASSERT_NO_THROW(q.processMemoryFile("probe.pdf", pdf.data(), pdf.size())) << run;
    int r = 0, p = 0, v = 0;
    QPDF::encryption_method_e streams, strings, files;
    // Fills in the revision R, the permission bits P, V, and the methods for streams, strings and
    // embedded files.
    ASSERT_TRUE(q.isEncrypted(r, p, v, streams, strings, files));
    EXPECT_EQ(r, 6);
    EXPECT_EQ(streams, QPDF::e_aesv3);
    EXPECT_EQ(strings, QPDF::e_aesv3);
    EXPECT_EQ(q.getPDFVersion(), "1.7");
    EXPECT_TRUE(q.allowPrintHighRes() && q.allowModifyOther() && q.allowExtractAll() && q.allowModifyAnnotation());
    // Assembly (inserting, rotating, deleting pages) is not among the four permitted actions, so
    // it must be refused.
    EXPECT_FALSE(q.allowModifyAssembly());
    // The stored password hashes are those of the empty password.
    QPDFObjectHandle encrypt = q.getTrailer().getKey("/Encrypt");
    const std::string u = encrypt.getKey("/U").getStringValue(), o = encrypt.getKey("/O").getStringValue();
    // In revision 6, /U and /O are each a 32-byte hash, an 8-byte validation salt and an 8-byte
    // key salt. The validation salt, bytes 32 to 39, is what the hashes below are built from.
    ASSERT_EQ(u.size(), 48u);
    ASSERT_EQ(o.size(), 48u);
    EXPECT_EQ(u.substr(0, 32), PdfPasswordHashR6("", u.substr(32, 8), ""));
    // The owner hash takes the whole 48-byte /U as its user data, as the header describes for
    // algorithm 2.B.
    EXPECT_EQ(o.substr(0, 32), PdfPasswordHashR6("", o.substr(32, 8), u));
    QPDFObjectHandle docInfo = q.getTrailer().getKey("/Info");
    EXPECT_EQ(docInfo.getKey("/Author").getUTF8Value(), info.author);
    EXPECT_EQ(docInfo.getKey("/Subject").getUTF8Value(), info.subject);
    EXPECT_EQ(docInfo.getKey("/Title").getUTF8Value(), info.title);
    EXPECT_EQ(docInfo.getKey("/Creator").getUTF8Value(), info.creator);
    auto pages = q.getAllPages();
    ASSERT_EQ(pages.size(), 1u);
    Pl_Buffer content("content");
    // qpdf decrypts and decodes the page's content streams, so a text operator can be found in
    // plain form.
    pages[0].pipePageContents(&content);
    const auto bytes = content.getBufferSharedPointer();
    const std::string text(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
    EXPECT_NE(text.find("BT"), std::string::npos);  // decrypted and inflated: a text object

    const std::string path = (dir / ("probe" + std::to_string(run) + ".pdf")).string();
    // poppler's tools read files, so each rendered PDF is written out under its own name.
    std::ofstream(path, std::ios::binary) << pdf;
    const std::string pdfinfo = Shell("pdfinfo '" + path + "' 2>&1");
    EXPECT_NE(pdfinfo.find("Encrypted:       yes (print:yes copy:yes change:yes addNotes:yes algorithm:AES-256)"),
              std::string::npos)
        << pdfinfo;
    EXPECT_NE(pdfinfo.find("Author:          Müller & Söhne (Autor)"), std::string::npos) << pdfinfo;
    // Any error message from poppler, captured through 2>&1, fails the run.
    EXPECT_EQ(pdfinfo.find("Error"), std::string::npos) << pdfinfo;
    EXPECT_NE(Shell("pdftotext '" + path + "' -").find("Geschützt (mit Klammern) \\ und Schrägstrich"),
              std::string::npos);
  }
}

// The directory "fehlt" is never created, so writing must fail with EExportError without creating
// the directory or the file.
TEST_F(PdfExportTest, AFailedWriteLeavesNoFileBehind) {
  PreparedReport r;
  r.pages.resize(1);
  const std::string path = (dir / "fehlt" / "out.pdf").string();
  EXPECT_THROW(PdfExporter().Export(r, path, {}), EExportError);
  EXPECT_FALSE(std::filesystem::exists(dir / "fehlt"));
}

// Three inputs: text that is not a PDF, an empty string, and a header with an end marker but no
// objects or cross-reference table.
TEST(FinishPdf, RefusesWhatIsNoPdf) {
  for (const std::string& bad : {std::string("kein pdf"), std::string(), std::string("%PDF-1.6\n%%EOF")})
    EXPECT_THROW(FinishPdf(bad, "a", "b"), EExportError) << bad;
}

// "pdf" is matched in any case, while an unknown format, an empty name and a longer name
// containing "PDF" give nullptr.
TEST(Exporters, FormatNamesInAnyCaseAndUnsupportedOnes) {
  for (const char* f : {"pdf", "Pdf", "PDF"}) EXPECT_NE(ExporterFor(f), nullptr) << f;
  for (const char* f : {"xlsx", "", "PDFX"}) EXPECT_EQ(ExporterFor(f), nullptr) << f;
}

}  // namespace
}  // namespace tarvo::report
