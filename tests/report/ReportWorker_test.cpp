// tarvoreport as the Bridge server runs it: a copy of the program in a
// folder of its own with tarvoserver.ini and a job file, on a throwaway
// database holding the demo content. And the manual window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QLabel>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Codepage.h"
#include "common/IBTarvoDatabase.h"
#include "common/JobFile.h"
#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "report/Haupt.h"
#include "report/testing/ReportTestSupport.h"

namespace tarvo::report {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::TestDatabase;

using reporttest::ReadFile;
using reporttest::Shell;

// A started worker with a data folder of its own.
class Worker : public reporttest::ChildProcess {
 public:
  Worker(const fs::path& program, const std::vector<std::string>& args, const fs::path& home,
         std::vector<std::string> env = {})
      : ChildProcess(program, args, WithHome(std::move(env), home)) {}
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) { return ChildProcess::Wait(limit); }

 private:
  static std::vector<std::string> WithHome(std::vector<std::string> env, const fs::path& home) {
    env.push_back("XDG_DATA_HOME=" + home.string());
    return env;
  }
};

class ReportWorkerDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = new TestDatabase(TestDatabase::Schema::Tarvo);
    database_->ExecuteScript(ReadFile(fs::path(TARVO_SOURCE_DIR) / "scripts/demo/20-report.sql"));
    database_->Execute("CREATE TABLE BILDER (NR INTEGER, BILD BLOB SUB_TYPE 0)");
    database_->Execute("INSERT INTO BILDER VALUES (1, 'GIF89a kein Bild')");
    // A second booking for the parallel workers.
    database_->Execute(
        "INSERT INTO BUCHUNGEN (NR, ANREDE, BRIEFANREDE, NAME, REISE, TEILNEHMER) "
        "VALUES (200141, 'Herr', 'Sehr geehrter Herr Zweitkunde', 'Zweitkunde', 'Nordkap', 1)");
    database_->Execute("INSERT INTO BUCHUNGSPOSITIONEN VALUES (200141, 1, 'Hurtigruten Kabine', 1, 999, 999)");
  }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvoreport-e2e-" + std::to_string(::getpid()));
    reporttest::PrepareProgramFolder(dir_, TARVOREPORT_BIN, database_->ConnectionString());
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteIni(const std::string& database) { reporttest::WriteServerIni(dir_, database); }
  void WriteJob(int slot, const std::string& lines) { reporttest::WriteJobFile(dir_, slot, lines); }
  static std::string Job(const std::string& name, const std::string& nr = "200140",
                         const std::string& art = "BESTAETIGUNG") {
    return reporttest::JobText(art, name, "pdf", nr);
  }
  int RunWorker(const std::vector<std::string>& args) {
    return Worker(dir_ / "tarvoreport", args, dir_ / "home").Wait();
  }
  std::string Log() { return Cp1252ToUtf8(ReadFile(dir_ / "tarvoreport.log")); }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void Store(int nr, const std::string& kind, const std::string& name, const std::string& xml,
             const std::string& doktyp = "F") {
    reporttest::StoreTemplate(database_->ConnectionString(), nr, "T-TOURISTIK", kind, name, xml, doktyp);
  }

  static TestDatabase* database_;
  fs::path dir_;
};
TestDatabase* ReportWorkerDb::database_ = nullptr;

TEST_F(ReportWorkerDb, TheDemoJobBecomesAMultiPagePdf) {
  WriteJob(0, Job("webformular"));
  ASSERT_EQ(RunWorker({"--web", "--pool=0"}), 0);
  const fs::path pdf = dir_ / "tarvoreport0.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << Log();
  const std::string info = Shell("pdfinfo '" + pdf.string() + "'");
  EXPECT_NE(info.find("Author:          RUZIRuruvuvuv"), std::string::npos) << info;
  EXPECT_NE(info.find("Subject:         PDF Dokument"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         FastReport"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("PDF version:     1.7"), std::string::npos) << info;
  EXPECT_NE(info.find("Encrypted:       yes (print:yes copy:yes change:yes addNotes:yes"), std::string::npos) << info;
  const std::string p1 = Shell("pdftotext -f 1 -l 1 '" + pdf.string() + "' -");
  const std::string p2 = Shell("pdftotext -f 2 -l 2 '" + pdf.string() + "' -");
  for (const char* t : {"TARVO Reisen GmbH", "Buchungsbestätigung", "Jürgen und Dörte Weißenbörn",
                        "Große Bergstraße 221", "200140", "14.05.2027 bis 28.05.2027", "578,00 €", "Seite 1 von 2"})
    EXPECT_NE(p1.find(t), std::string::npos) << t << "\n" << p1;
  // Page 2 continues the table under its column header; the prices are
  // gross, so the total names the VAT it contains per rate.
  for (const char* t :
       {"TARVO Reisen GmbH", "Pos.", "Einzelpreis", "Reisepreis gesamt", "9.223,80 €",
        "darin enthaltene MwSt. 7 % auf 3.781,80 €", "247,41 €", "darin enthaltene MwSt. 19 % auf 5.442,00 €",
        "868,89 €", "Seite 2 von 2", "Es gelten unsere Reisebedingungen. Bitte führen Sie"})
    EXPECT_NE(p2.find(t), std::string::npos) << t << "\n" << p2;
  EXPECT_EQ(p2.find("zzgl."), std::string::npos) << p2;
  EXPECT_NE(Log().find("TRACE | Loading Print Parameters: " + (dir_ / "tarvoreport0.ini").string()), std::string::npos);
  EXPECT_NE(Log().find("TRACE | Print and Write PDF-File: " + pdf.string()), std::string::npos);
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();

  // --WEB alone is slot 0; letter case does not matter; other slots use their own files.
  // A temporary left by a worker that was killed while writing is removed.
  fs::remove(pdf);
  std::ofstream(dir_ / "tarvoreport0.pdf.tmp4711") << "halb";
  ASSERT_EQ(RunWorker({"--WEB"}), 0);
  EXPECT_TRUE(fs::exists(pdf));
  EXPECT_FALSE(fs::exists(dir_ / "tarvoreport0.pdf.tmp4711"));
  WriteJob(2, Job("WEBFORMULAR"));
  ASSERT_EQ(RunWorker({"--Web", "--POOL=2"}), 0);
  EXPECT_TRUE(fs::exists(dir_ / "tarvoreport2.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "tarvoreport2.err"));
  // A booking the template cancels for: no file, and the reason in the log
  // and beside the job for the server.
  WriteJob(3, Job("webformular", "1"));
  ASSERT_EQ(RunWorker({"--WEB", "--POOL=3"}), 0);
  EXPECT_FALSE(fs::exists(dir_ / "tarvoreport3.pdf"));
  const std::string reason =
      "Keine Ausgabe: das Skript der Vorlage hat den Druck abgebrochen (z. B. kein Datensatz zu den Parametern "
      "_NR=1, NR=1)";
  EXPECT_NE(Log().find("ERROR | Printing Error: " + reason), std::string::npos) << Log();
  EXPECT_NE(Log().find("ERROR | Formular: bereich=T-TOURISTIK, art=BESTAETIGUNG, name=webformular"), std::string::npos)
      << Log();
  EXPECT_EQ(ReadJobReason((dir_ / "tarvoreport3.err").string()), reason);
}

// The amount in "Übertrag 1.234,56 €" (0 when there is none).
double Carried(const std::string& text, size_t from, size_t to) {
  const size_t at = text.find("Übertrag ", from);
  if (at == std::string::npos || at >= to) return -1;
  std::string n;
  for (size_t i = at + std::string("Übertrag ").size(); i < text.size() && text[i] != ' '; ++i)
    if (text[i] != '.') n += text[i] == ',' ? '.' : text[i];
  return std::stod(n);
}

// Whether an IBAN passes its mod-97 check (blanks ignored).
bool ValidIban(std::string iban) {
  iban.erase(std::remove(iban.begin(), iban.end(), ' '), iban.end());
  if (iban.size() < 5) return false;
  const std::string moved = iban.substr(4) + iban.substr(0, 4);
  int rest = 0;
  for (char c : moved) {
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10;
    rest = (v >= 10 ? rest * 100 + v : rest * 10 + v) % 97;
  }
  return rest == 1;
}

// What zbarimg reads from every page of the PDF at 300 dpi, one string.
std::string CodesIn(const fs::path& pdf, const fs::path& work) {
  std::string all;
  for (const auto& c : reporttest::ScanPdf(pdf, 300, work)) all += c + "\n";
  return all;
}

// The demo invoice as a customer receives it: its own number and date on
// every page, the carried totals above the bank details, the closing block
// with net, VAT and gross per rate and the deposit with its VAT share, the
// GiroCode paying the amount due to the account the footer names.
TEST_F(ReportWorkerDb, TheDemoInvoiceCarriesItsTotalsAndCarriesAGiroCode) {
  WriteJob(6, Job("rechnung", "200140", "RECHNUNG"));
  ASSERT_EQ(RunWorker({"--WEB", "--POOL=6"}), 0);
  const fs::path pdf = dir_ / "tarvoreport6.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << Log();
  const int pages = reporttest::PdfPages(pdf);
  ASSERT_GE(pages, 3);
  double carried = 0;
  std::string all;
  if (std::getenv("KEEP_INVOICE")) fs::copy_file(pdf, "/tmp/rechnung.pdf", fs::copy_options::overwrite_existing);
  for (int p = 1; p <= pages; ++p) {
    SCOPED_TRACE(p);
    const std::string page = "-f " + std::to_string(p) + " -l " + std::to_string(p) + " '" + pdf.string() + "' -";
    const std::string text = Shell("pdftotext " + page);
    // The column header heads every page with positions; the letterhead
    // block only the first; the invoice number is the same everywhere.
    const bool positions = text.find("TARVO-") != std::string::npos || text.find("Landhotel") != std::string::npos;
    EXPECT_EQ(text.find("Einzelpreis") != std::string::npos, positions) << text;
    EXPECT_EQ(text.find("Kundennummer") != std::string::npos, p == 1);
    EXPECT_NE(text.find(p == 1 ? "R-2027-0142" : "Rechnung R-2027-0142 vom 01.04.2027 – Fortsetzung"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("200140 vom"), std::string::npos);
    // What one page's foot carries over, the next page's head takes up;
    // the foot's line stands above the bank details.
    const size_t foot = text.find("Zwischensumme Seite");
    if (p > 1) {
      EXPECT_NEAR(Carried(text, 0, foot), carried, 0.001) << text;
    }
    if (p < pages) {
      ASSERT_NE(foot, std::string::npos) << text;
      const double next = Carried(text, foot, std::string::npos);
      EXPECT_GT(next, carried);
      carried = next;
      const std::string layout = Shell("pdftotext -layout " + page);
      EXPECT_LT(layout.find("Zwischensumme Seite"), layout.find("Hamburger Sparkasse")) << layout;
    } else {
      EXPECT_EQ(foot, std::string::npos);
      // The closing block is whole on the last page, never the totals alone.
      for (const char* t : {"Aufstellung nach Steuersätzen", "Rechnungsbetrag netto", "Zu zahlen", "9.223,90 €"})
        EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
    }
    all += text;
  }
  // Per rate: net (the positions' net amounts, quantity x net unit price),
  // VAT, gross, and the deposit's share with its VAT; the
  // totals add the rounded amounts.
  const std::string layout = Shell("pdftotext -layout '" + pdf.string() + "' -");
  for (const char* row :
       {"Leistungen zu 7 % MwSt.", "3.534,45 €", "247,41 €", "3.781,86 €", "abzüglich Anzahlung, Anteil zu 7 %",
        "-306,55 €", "-21,46 €", "-328,01 €", "Leistungen zu 19 % MwSt.", "4.573,14 €", "868,90 €", "5.442,04 €",
        "abzüglich Anzahlung, Anteil zu 19 %", "-396,63 €", "-75,36 €", "-471,99 €"})
    EXPECT_NE(layout.find(row), std::string::npos) << row << "\n" << layout;
  for (const char* t : {"8.107,59 €", "1.116,31 €", "abzüglich Anzahlung (darin MwSt. 96,82 €)", "-800,00 €",
                        "8.423,90 €", "Leistungszeitraum 14.05.2027 bis 28.05.2027", "bis 14.04.2027"})
    EXPECT_NE(all.find(t), std::string::npos) << t;
  // The footer's IBAN is a valid one, and the GiroCode pays to it the total
  // less the deposit of 800 €; every position line carries its code.
  EXPECT_NE(all.find("IBAN DE34 2005 0550 1234 5678 90"), std::string::npos);
  EXPECT_TRUE(ValidIban("DE34 2005 0550 1234 5678 90"));
  EXPECT_FALSE(ValidIban("DE00 2005 0550 0000 0000 00"));
  const std::string codes = CodesIn(pdf, dir_);
  EXPECT_NE(
      codes.find(
          "BCD\n002\n1\nSCT\nHASPDEHHXXX\nTARVO Reisen GmbH\nDE34200505501234567890\nEUR8423.90\n\n\nR-2027-0142"),
      std::string::npos)
      << codes;
  for (int pos = 1; pos <= 45; ++pos) {
    const std::string code = "TARVO-200140-" + std::to_string(pos) + "\n";
    EXPECT_NE(codes.find(code), std::string::npos) << code;
  }
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

// A booking paid in full with its deposit and without travel dates: the
// invoice says so instead of asking for 0 € through a GiroCode, and no
// sentence ends in a dangling "bis".
TEST_F(ReportWorkerDb, AFullyPaidInvoiceSaysSoInsteadOfAGiroCode) {
  WriteJob(7, Job("rechnung", "200150", "RECHNUNG"));
  ASSERT_EQ(RunWorker({"--WEB", "--POOL=7"}), 0);
  const fs::path pdf = dir_ / "tarvoreport7.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << Log();
  const std::string text = Shell("pdftotext '" + pdf.string() + "' -");
  for (const char* t : {"R-2027-0150", "Bereits bezahlt", "Zu zahlen", "0,00 €", "vollständig beglichen",
                        "Reise „Gutschein Elbphilharmonie“, 1 Teilnehmer"})
    EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
  EXPECT_EQ(text.find("bis ,"), std::string::npos) << text;
  EXPECT_EQ(text.find("Leistungszeitraum"), std::string::npos) << text;
  const std::string codes = CodesIn(pdf, dir_);
  EXPECT_EQ(codes.find("BCD"), std::string::npos) << codes;
  EXPECT_NE(codes.find("TARVO-200150-2\n"), std::string::npos) << codes;
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
  // A booking without an invoice gets none: no file, and the log says why
  // (the template's script cancelled the print for these parameters).
  WriteJob(8, Job("rechnung", "200141", "RECHNUNG"));
  ASSERT_EQ(RunWorker({"--WEB", "--POOL=8"}), 0);
  EXPECT_FALSE(fs::exists(dir_ / "tarvoreport8.pdf"));
  EXPECT_NE(Log().find("Printing Error: Keine Ausgabe: das Skript der Vorlage hat den Druck abgebrochen"),
            std::string::npos)
      << Log();
}

// The invoice opened where its receivers open it: the RTF in LibreOffice
// Writer shows the white column headers on their filled bar and every code
// scans from its PDF; every code scans from the JPEG; the HTML printed
// from Chromium has the PDF's pages.
TEST_F(ReportWorkerDb, TheDemoInvoiceOpensWhereItsReceiversOpenIt) {
  const std::pair<int, const char*> jobs[] = {{10, "pdf"}, {11, "rtf"}, {12, "jpg"}, {13, "html"}, {14, "htm"}};
  for (const auto& [slot, format] : jobs) {
    WriteJob(slot, reporttest::JobText("RECHNUNG", "rechnung", format, "200140"));
    ASSERT_EQ(RunWorker({"--WEB", "--POOL=" + std::to_string(slot)}), 0);
    ASSERT_TRUE(fs::exists(dir_ / ("tarvoreport" + std::to_string(slot) + ".pdf"))) << format << Log();
  }
  const int pages = reporttest::PdfPages(dir_ / "tarvoreport10.pdf");
  ASSERT_GE(pages, 3);
  const fs::path work = dir_ / "readers";
  fs::create_directories(work);
  auto allCodes = [](const std::string& codes) {
    for (int pos = 1; pos <= 45; ++pos) {
      const std::string code = "TARVO-200140-" + std::to_string(pos) + "\n";
      EXPECT_NE(codes.find(code), std::string::npos) << code;
    }
    EXPECT_NE(codes.find("DE34200505501234567890\nEUR8423.90"), std::string::npos) << codes;
  };

  // RTF, as LibreOffice Writer shows and prints it.
  fs::copy_file(dir_ / "tarvoreport11.pdf", work / "rechnung.rtf");
  const fs::path office = reporttest::OfficeToPdf(work / "rechnung.rtf", work);
  ASSERT_FALSE(office.empty());
  EXPECT_EQ(reporttest::PdfPages(office), pages);
  const std::string officeText = Shell("pdftotext '" + office.string() + "' -");
  for (const char* t : {"Pos.", "Leistung", "Einzelpreis", "Betrag", "Zwischensumme Seite", "Zu zahlen"})
    EXPECT_NE(officeText.find(t), std::string::npos) << t;
  // The header bar around "Einzelpreis" on page 1: filled, the word white.
  const std::string bbox = Shell("pdftotext -f 1 -l 1 -bbox '" + office.string() + "' -");
  const size_t word = bbox.find(">Einzelpreis<");
  ASSERT_NE(word, std::string::npos) << bbox;
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  ASSERT_EQ(std::sscanf(bbox.c_str() + bbox.rfind("<word", word),
                        "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &xMin, &yMin, &xMax, &yMax),
            4);
  Shell("pdftoppm -r 72 -f 1 -l 1 -png '" + office.string() + "' '" + (work / "kopf").string() + "'");
  const QImage head((work / "kopf-1.png").string().c_str());
  ASSERT_FALSE(head.isNull());
  const int y = static_cast<int>((yMin + yMax) / 2);
  const QColor bar = head.pixelColor(static_cast<int>(xMin) - 4, y);
  EXPECT_TRUE(bar.blue() > 90 && bar.red() < 60) << bar.name().toStdString();
  int light = 0;
  for (int x = static_cast<int>(xMin); x <= static_cast<int>(xMax); ++x)
    light += head.pixelColor(x, y).lightness() > 200;
  EXPECT_GT(light, 0) << "white letters on the bar";
  allCodes(CodesIn(office, work));

  // JPEG: every code straight from the picture.
  allCodes(Shell("zbarimg -q --raw '" + (dir_ / "tarvoreport12.pdf").string() + "' 2>/dev/null"));

  // HTML and HTM printed from the browser: the PDF's pages.
  for (int slot : {13, 14}) {
    fs::copy_file(dir_ / ("tarvoreport" + std::to_string(slot) + ".pdf"),
                  work / ("rechnung" + std::to_string(slot) + ".html"));
    const fs::path printed = reporttest::BrowserToPdf(work / ("rechnung" + std::to_string(slot) + ".html"), work);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(reporttest::PdfPages(printed), pages) << slot;
    const std::string last = Shell("pdftotext -f " + std::to_string(pages) + " -l " + std::to_string(pages) + " '" +
                                   printed.string() + "' -");
    EXPECT_NE(last.find("Zu zahlen"), std::string::npos) << slot << last;
  }
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST_F(ReportWorkerDb, WebModeRendersOffscreenWhateverDisplayItInherits) {
  // A display nobody serves, and a platform plugin that would need one: the
  // web job still renders, replacing the old result, and exits normally.
  WriteJob(5, Job("webformular"));
  std::ofstream(dir_ / "tarvoreport5.pdf") << "altes Ergebnis";
  Worker w(dir_ / "tarvoreport", {"--WEB", "--POOL=5"}, dir_ / "home",
           {"DISPLAY=:97", "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-97"});
  ASSERT_EQ(w.Wait(), 0);
  const std::string text = Shell("pdftotext '" + (dir_ / "tarvoreport5.pdf").string() + "' -");
  EXPECT_NE(text.find("Buchungsbestätigung"), std::string::npos) << text << Log();
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST_F(ReportWorkerDb, BadInputEndsInTwoErrorLinesAndNoFile) {
  const std::string page =
      "<page><band type=\"masterdata\" dataset=\"B\" height=\"10\">"
      "<picture name=\"Foto\" source=\"B.BILD\" width=\"20\" height=\"10\"/></band></page>";
  Store(901, "FEHLER", "falschertyp", "<report/>", "F ");
  Store(902, "FEHLER", "ohneeltern", "<report parent=\"T-TOURISTIK_BASIS_weg\"/>");
  Store(903, "FEHLER", "kaputt", "<report><page><band type=\"title\"></page></report>");
  Store(904, "FEHLER", "skript", "<report><script>local t = nil; t.x = 1</script></report>");
  Store(905, "FEHLER", "sql", "<report><dataset name=\"D\" sql=\"SELECT * FROM GIBTESNICHT\"/></report>");
  Store(906, "FEHLER", "bild", "<report><dataset name=\"B\" sql=\"SELECT BILD FROM BILDER\"/>" + page + "</report>");
  Store(907, "FEHLER", "param",
        "<report><dataset name=\"D\" sql=\"SELECT * FROM BUCHUNGEN WHERE NR = :NUMMER\"><param "
        "name=\"NUMMER\"/></dataset></report>");
  const struct {
    std::string job;
    std::string message;  // the text after "Printing Error: "
    std::string formular;
    std::string database = {};  // another DATENBANKPFAD for this case
  } cases[] = {
      {"BEREICH=T-TOURISTIK\r\nART=BESTAETIGUNG\r\n",
       "Das Formular BEREICH=T-TOURISTIK , ART=BESTAETIGUNG ,NAME= ist nicht vorhanden",
       "bereich=T-TOURISTIK, art=BESTAETIGUNG, name="},
      {Job("gibtsnicht"), "Das Formular BEREICH=T-TOURISTIK , ART=BESTAETIGUNG ,NAME=gibtsnicht ist nicht vorhanden",
       "bereich=T-TOURISTIK, art=BESTAETIGUNG, name=gibtsnicht"},
      {Job("falschertyp", "1", "FEHLER"),
       "Das Formular BEREICH=T-TOURISTIK , ART=FEHLER ,NAME=falschertyp hat das falsche Format",
       "bereich=T-TOURISTIK, art=FEHLER, name=falschertyp"},
      {Job("ohneeltern", "1", "FEHLER"), "Die zugehörige Vorlage (T-TOURISTIK_BASIS_weg) ist nicht mehr vorhanden.",
       "bereich=T-TOURISTIK, art=FEHLER, name=ohneeltern"},
      {Job("kaputt", "1", "FEHLER"), "Vorlage fehlerhaft (Zeile 1)", "name=kaputt"},
      {Job("skript", "1", "FEHLER"), "Script:1:", "name=skript"},
      {Job("sql", "1", "FEHLER"), "Dynamic SQL Error", "name=sql"},
      {Job("bild", "1", "FEHLER"), "Bild Foto: Die Bilddaten sind kein lesbares Bild", "name=bild"},
      {Job("param", "1", "FEHLER"), "Der erforderliche Parameter NUMMER ist nicht vorhanden", "name=param"},
      {"BEREICH=T-TOURISTIK\r\nART=BESTAETIGUNG\r\nNAME=webformular\r\nFORMAT=pdf\r\n",
       "Der erforderliche Parameter _NR ist nicht vorhanden", "name=webformular"},
      // No such database file; no server behind the port.
      {Job("webformular"), "", "bereich=T-TOURISTIK, art=BESTAETIGUNG, name=webformular",
       "localhost/3050:" + TestDatabase::DataFolder() + "/gibt-es-nicht.fdb"},
      {Job("webformular"), "", "bereich=T-TOURISTIK, art=BESTAETIGUNG, name=webformular",
       "localhost/1:" + TestDatabase::DataFolder() + "/gibt-es-nicht.fdb"},
  };
  int slot = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    ++slot;
    fs::remove(dir_ / "tarvoreport.log");
    if (!c.database.empty()) WriteIni(c.database);
    WriteJob(slot, c.job);
    EXPECT_EQ(RunWorker({"--WEB", "--POOL=" + std::to_string(slot)}), 0);
    EXPECT_FALSE(fs::exists(dir_ / ("tarvoreport" + std::to_string(slot) + ".pdf")));
    const std::string log = Log();
    const size_t e1 = log.find("ERROR | Printing Error: " + c.message);
    ASSERT_NE(e1, std::string::npos) << log;
    const size_t e2 = log.find("ERROR | Formular: ", e1);
    ASSERT_NE(e2, std::string::npos) << log;
    EXPECT_NE(log.find(c.formular, e2), std::string::npos) << log;
    EXPECT_GT(log.size(), e2);
    // The same reason beside the job, for the server's answer.
    const std::string reason = ReadJobReason((dir_ / ("tarvoreport" + std::to_string(slot) + ".err")).string());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.rfind(c.message, 0), 0u) << reason;
  }
  WriteIni(database_->ConnectionString());
  // The job file of a slot that has none: the same two lines.
  fs::remove(dir_ / "tarvoreport.log");
  EXPECT_EQ(RunWorker({"--WEB", "--POOL=99"}), 0);
  EXPECT_NE(Log().find("ERROR | Printing Error: "), std::string::npos);
  EXPECT_NE(Log().find("ERROR | Formular: bereich=, art=, name="), std::string::npos);
  // Nothing half-written anywhere.
  for (const auto& f : Files()) EXPECT_EQ(f.find(".pdf"), std::string::npos) << f;
}

TEST_F(ReportWorkerDb, TwoWorkersOnDifferentSlotsStayApart) {
  WriteJob(1, Job("webformular", "200140"));
  WriteJob(2, Job("webformular", "200141"));
  const int rounds = 4;
  for (int r = 0; r < rounds; ++r) {
    Worker a(dir_ / "tarvoreport", {"--WEB", "--POOL=1"}, dir_ / "home");
    Worker b(dir_ / "tarvoreport", {"--WEB", "--POOL=2"}, dir_ / "home");
    ASSERT_EQ(a.Wait(), 0);
    ASSERT_EQ(b.Wait(), 0);
    const std::string one = Shell("pdftotext '" + (dir_ / "tarvoreport1.pdf").string() + "' -");
    const std::string two = Shell("pdftotext '" + (dir_ / "tarvoreport2.pdf").string() + "' -");
    EXPECT_NE(one.find("Weißenbörn"), std::string::npos);
    EXPECT_EQ(one.find("Zweitkunde"), std::string::npos);
    EXPECT_NE(two.find("Zweitkunde"), std::string::npos);
    EXPECT_NE(two.find("Hurtigruten"), std::string::npos);
    EXPECT_EQ(two.find("Weißenbörn"), std::string::npos);
    fs::remove(dir_ / "tarvoreport1.pdf");
    fs::remove(dir_ / "tarvoreport2.pdf");
  }
  // Every line of every worker reached the shared log, whole.
  std::istringstream lines(Log());
  int count[3] = {0, 0, 0};
  for (std::string line; std::getline(lines, line);) {
    for (int s = 1; s <= 2; ++s) {
      const std::string n = std::to_string(s);
      if (line.find("TRACE | Loading Print Parameters: " + (dir_ / ("tarvoreport" + n + ".ini")).string() + "\r") !=
              std::string::npos ||
          line.find("TRACE | Print and Write PDF-File: " + (dir_ / ("tarvoreport" + n + ".pdf")).string() + "\r") !=
              std::string::npos)
        ++count[s];
    }
  }
  EXPECT_EQ(count[1], 2 * rounds) << Log();
  EXPECT_EQ(count[2], 2 * rounds) << Log();
}

TEST_F(ReportWorkerDb, TheManualWindowExportsWithItsInitialTexts) {
  static int argc = 1;
  static char name[] = "report_e2e_tests";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
  Konfiguration().BasisPfad = dir_.string() + "/";
  ::setenv("XDG_DATA_HOME", (dir_ / "home").c_str(), 1);
  THauptForm form(dir_.string() + "/");
  EXPECT_EQ(form.windowTitle(), "TARVOreport");
  EXPECT_EQ(form.BereichEdit->text(), "T-TOURISTIK");
  EXPECT_EQ(form.ArtEdit->text(), "BESTAETIGUNG");
  EXPECT_EQ(form.FormularEdit->text(), "webformular");
  EXPECT_EQ(form.PdfButton->text(), "PDF speichern");
  auto* version = form.Statuszeile->findChild<QLabel*>("VersionPanel");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->text().toStdString(), "Version " + Konfiguration().GetAppVersion());
  // Pairs with an empty side are skipped; names and values are trimmed.
  form.ParamNameEdits[1]->setText(" LEER ");
  form.ParamWertEdits[1]->setText("   ");
  form.ParamNameEdits[2]->setText(" X ");
  form.ParamWertEdits[2]->setText(" 2024-02-29T10:15:00 ");
  const ExternalParams params = form.ManualParams();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].name, "_NR");
  EXPECT_EQ(params[0].value, Value("200140"));
  EXPECT_EQ(params[1].name, "X");
  EXPECT_EQ(params[1].value, Value("2024-02-29T10:15:00"));  // no date recognition here
  form.ExportManually();
  EXPECT_FALSE(form.Datenbank.Connected());
  const std::string text = Shell("pdftotext '" + (dir_ / "tarvoreport.pdf").string() + "' -");
  EXPECT_NE(text.find("Weißenbörn"), std::string::npos) << text;
  EXPECT_NE(text.find("Seite 2 von 2"), std::string::npos) << text;
  // A failure raises and still closes the connection.
  form.FormularEdit->setText("gibtsnicht");
  EXPECT_THROW(form.ExportManually(), std::runtime_error);
  EXPECT_FALSE(form.Datenbank.Connected());
}

}  // namespace
}  // namespace tarvo::report
