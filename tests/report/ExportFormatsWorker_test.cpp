// Every export format through the real tarvoreport in web print mode, on a
// throwaway database with the demo content: the job's FORMAT picks the
// format, the result is always tarvoreportN.pdf, and each file reads back
// with an independent reader. Also the script functions of the demo and a
// function error that fails the job.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Codepage.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/JobFile.h"
#include "common/testing/TestDatabase.h"
#include "report/testing/ReportTestSupport.h"

namespace {

namespace fs = std::filesystem;
using tarvo::testing::TestDatabase;

using tarvo::reporttest::Check;
using tarvo::reporttest::InOrder;
using tarvo::reporttest::ReadFile;
using tarvo::reporttest::Shell;

// Runs the program headless in `folder` and returns its exit code (-1 when
// it had to be killed after 60 s).
int RunProgram(const fs::path& program, const std::vector<std::string>& args) {
  // The ChildProcess is a temporary, so the wait of at most 60 s is over before this returns and
  // the exit code is the only result; no extra environment is passed, unlike the e-invoice runs
  // that set XDG_DATA_HOME.
  return tarvo::reporttest::ChildProcess(program, args).Wait(std::chrono::seconds(60));
}

// A uniform grey of 200 in every channel at quality 95; the seat-map test tells a free seat from a
// marked one by this grey.
std::string Jpeg(int w, int h) { return tarvo::reporttest::SolidImage(w, h, QColor(200, 200, 200), "JPEG", 95); }

// One throwaway database serves the whole suite: the demo content plus the GERAET and BELEGT
// tables and the two templates stored below. Each test gets a fresh program folder, which TearDown
// removes.
class ExportFormatsWorkerDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = new TestDatabase(TestDatabase::Schema::Tarvo);
    database_->ExecuteScript(ReadFile(fs::path(TARVO_SOURCE_DIR) / "scripts/demo/20-report.sql"));
    // Only seat '12' is occupied, so the seat map must mark seat 12 and leave seat 11 in the
    // picture's grey.
    database_->Execute("CREATE TABLE GERAET (NR INTEGER, BILD BLOB SUB_TYPE 0, DEFINITION BLOB SUB_TYPE 1)");
    database_->Execute("CREATE TABLE BELEGT (PLATZNUMMER VARCHAR(10))");
    database_->Execute("INSERT INTO BELEGT VALUES ('12')");
    // The row goes through bound parameters because BILD takes binary picture bytes. The Commit
    // makes it visible to the worker, a separate process with its own connection.
    tarvo::db::TIBRDATABASE d;
    d.SetDatabaseName(database_->ConnectionString());
    tarvo::db::TIBRQuery q(d);
    q.SetSQL("INSERT INTO GERAET VALUES (1, :B, :D)");
    q.SetParamBlob("B", Jpeg(400, 200));
    // Seats 11 and 12 with their positions in pixels of the 400 x 200 picture; the seat-map test's
    // arithmetic depends on these numbers.
    q.SetParamText("D", "[Bus]\r\n\"TXT=11\"^X=200^Y=100\r\n\"TXT=12\"^X=50^Y=50");
    q.ExecSQL();
    d.Commit();
    // A precision of 21 lies outside -20..20, so this template exists only to make the job fail.
    Store(9001, "RUNDUNG", "zugenau", R"(<report name="zugenau"><page><band type="title" height="10">
        <text width="50" height="6">[Aufrunden(1.5, 21)]</text></band></page></report>)");
    // Each GERAET row draws its picture as "Plan". Zeigebelegt gets that picture's name, the row's
    // seat definition and the name of the dataset holding the occupied seats.
    Store(9002, "SITZPLAN", "bus", R"(<report name="bus">
        <dataset name="Geraet" sql="SELECT * FROM GERAET"/><dataset name="Belegt" sql="SELECT * FROM BELEGT"/>
        <page margin="10"><band type="masterdata" dataset="Geraet" height="60">
          <picture name="Plan" width="100" height="50" source="Geraet.BILD"/>
          <text name="Mark" top="52" width="100" height="6">[Zeigebelegt("Plan", Geraet.DEFINITION, "Belegt")]</text>
        </band></page></report>)");
  }
  static void Store(int nr, const std::string& kind, const std::string& name, const std::string& xml) {
    tarvo::reporttest::StoreTemplate(database_->ConnectionString(), nr, "T-TOURISTIK", kind, name, xml);
  }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
  }
  void SetUp() override {
    // The pid in the name keeps test processes running at once apart; within one process each test
    // reuses and then removes the same folder.
    dir_ = fs::temp_directory_path() / ("tarvoreport-formats-" + std::to_string(::getpid()));
    tarvo::reporttest::PrepareProgramFolder(dir_, TARVOREPORT_BIN, database_->ConnectionString());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the job in slot 3; returns the output file.
  fs::path RunJob(const std::string& format, const std::string& kind = "BESTAETIGUNG",
                  const std::string& name = "webformular") {
    // Every job here runs in slot 3 for booking 200140, so the result is tarvoreport3.pdf whatever
    // the format.
    tarvo::reporttest::WriteJobFile(dir_, 3, tarvo::reporttest::JobText(kind, name, format, "200140"));
    EXPECT_EQ(RunProgram(dir_ / "tarvoreport", {"--WEB", "--POOL=3"}), 0);
    return dir_ / "tarvoreport3.pdf";
  }
  std::string Log() { return tarvo::Cp1252ToUtf8(ReadFile(dir_ / "tarvoreport.log")); }
  // Files of the folder besides the program, its configuration, job and log.
  std::vector<std::string> Extra() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      // Any other name, such as a leftover temporary or a second output beside the result, makes
      // the first test's empty-list check fail.
      if (n != "tarvoreport" && n != "tarvoserver.ini" && n != "tarvoreport3.ini" && n != "tarvoreport.log" &&
          n != "tarvoreport3.pdf")
        out.push_back(n);
    }
    return out;
  }

  // What the demo's functions put on its first page, in reading order.
  static std::vector<std::string> DemoWords() {
    // InOrder checks these as a sequence, so a reader that reorders the address block fails even
    // when every word is present.
    return {"Frau",   "Jürgen und Dörte Weißenbörn",      "Große Bergstraße 221", "22767 Hamburg",
            "200140", "14.05.2027 bis 28.05.2027 (KW 19)"};
  }

  static TestDatabase* database_;
  fs::path dir_;
};
TestDatabase* ExportFormatsWorkerDb::database_ = nullptr;

TEST_F(ExportFormatsWorkerDb, EveryFormatIsWrittenToTheResultFileAndReadsBack) {
  struct Case {
    const char* format;
    const char* magic;
  } cases[] = {{"pdf", "%PDF-"},
               {"RTF", "{\\rtf1"},
               {"Csv", "TARVO Reisen GmbH"},
               {"jpg", "\xFF\xD8\xFF"},
               {"html", "<!DOCTYPE HTML PUBLIC"},
               {"htm", "<!DOCTYPE html>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // Removing the previous result ensures the check below sees this format's output, not the last
    // one's.
    fs::remove(dir_ / "tarvoreport3.pdf");
    const fs::path out = RunJob(c.format);
    ASSERT_TRUE(fs::exists(out)) << Log();
    // rfind with position 0 only matches at the start, so this is a prefix test. For Csv the
    // prefix is the first field, the company name; "html" and "htm" differ in their doctype.
    EXPECT_EQ(ReadFile(out).rfind(c.magic, 0), 0u);
    EXPECT_EQ(Extra(), std::vector<std::string>{});
  }
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST_F(ExportFormatsWorkerDb, TheDemoShowsItsFunctionsInEveryReader) {
  // Words that only the demo's script functions produce: an amount spelled out and a rounded-up
  // total.
  const std::string words[] = {"Achthundert Euro", "aufgerundet: 4.212,00 €"};
  {
    // The RTF as LibreOffice Writer opens it (text on the fills and beside
    // the table's lines stands in text boxes that plain RTF readers skip).
    const fs::path work = dir_.string() + "-readers";
    // The work folder is a sibling of dir_, so TearDown does not remove it; it is removed
    // explicitly after the text is taken.
    fs::create_directories(work);
    fs::copy_file(RunJob("rtf"), work / "bestaetigung.rtf", fs::copy_options::overwrite_existing);
    const fs::path pdf = tarvo::reporttest::OfficeToPdf(work / "bestaetigung.rtf", work);
    // When the conversion gives no file, the text stays empty and the checks below fail instead of
    // pdftotext running on nothing.
    const std::string text = pdf.empty() ? "" : Shell("pdftotext '" + pdf.string() + "' -");
    fs::remove_all(work);
    EXPECT_TRUE(InOrder(text, DemoWords()));
    for (const auto& w : words) EXPECT_NE(text.find(w), std::string::npos) << w;
    EXPECT_TRUE(InOrder(text, {"Seite 1 von 2", "Reisepreis gesamt", "Seite 2 von 2"}));
  }
  {
    const nlohmann::json r = Check("csv", RunJob("csv"));
    const auto rows = r.value("rows", std::vector<std::vector<std::string>>{});
    std::string all;
    for (const auto& row : rows) {
      for (const auto& f : row) all += f + "|";
      all += "\n";
    }
    // The address block and the info box beside it share their rows.
    EXPECT_TRUE(InOrder(
        all, {"\nFrau|Buchung|200140|\n", "Jürgen und Dörte Weißenbörn|Datum|11.01.2027|\n",
              "Große Bergstraße 221|Berater|", "\n22767 Hamburg|\n", "Zeitraum|14.05.2027 bis 28.05.2027 (KW 19)|\n"}))
        << all;
    EXPECT_NE(all.find("\n1|Flug Hamburg – Lissabon, Economy, inkl. 23 kg Freigepäck|2|289,00 €|578,00 €|\n"),
              std::string::npos)
        << all;
  }
  for (const char* format : {"html", "htm"}) {
    const nlohmann::json r = Check("html", RunJob(format));
    std::string all;
    for (const auto& t : r.value("texts", std::vector<std::string>{})) all += t + "\n";
    EXPECT_TRUE(InOrder(all, DemoWords())) << format;
    for (const auto& w : words) EXPECT_NE(all.find(w), std::string::npos) << format << " " << w;
    // The default of {"?"} makes a missing key fail rather than pass as an empty list.
    EXPECT_EQ(r.value("external", std::vector<std::string>{"?"}), std::vector<std::string>{}) << format;
    EXPECT_EQ(r.value("unclosed", std::vector<std::string>{"?"}), std::vector<std::string>{}) << format;
    EXPECT_FALSE(r.value("images", std::vector<std::vector<int>>{}).empty()) << format << ": the letterhead logo";
  }
  {
    const fs::path out = RunJob("jpg");
    QImageReader reader(QString::fromStdString(out.string()), "jpeg");
    const QImage img = reader.read();
    // 210 x 297 mm at 96 dpi is 793.7 x 1122.5 pixels, so both pages stand one above the other in
    // a single 794 x 2246 image.
    EXPECT_EQ(img.size(), QSize(794, 2 * 1123)) << reader.errorString().toStdString();
  }
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST_F(ExportFormatsWorkerDb, UnsupportedFormatWritesNothingAndSaysWhy) {
  EXPECT_FALSE(fs::exists(RunJob("xlsx")));
  // The reason lists the accepted formats; the .err file beside the job must carry exactly the
  // text the log shows.
  const std::string reason = "Unbekanntes Ausgabeformat \"xlsx\" (pdf, rtf, csv, jpg, html, htm, zugferd, cii)";
  EXPECT_NE(Log().find("ERROR | Printing Error: " + reason), std::string::npos) << Log();
  EXPECT_EQ(tarvo::ReadJobReason((dir_ / "tarvoreport3.err").string()), reason);
}

TEST_F(ExportFormatsWorkerDb, RoundingOutOfRangeFailsTheJobWithItsMessage) {
  EXPECT_FALSE(fs::exists(RunJob("pdf", "RUNDUNG", "zugenau")));
  const std::string log = Log();
  EXPECT_NE(log.find("ERROR | Printing Error: "), std::string::npos) << log;
  EXPECT_NE(log.find("Aufrunden: Fehler bei Bereichsprüfung (genauigkeit 21 liegt nicht zwischen -20 und 20)"),
            std::string::npos)
      << log;
  // The second error line names the template, so a failing job can be traced to its BEREICH, ART
  // and NAME.
  EXPECT_NE(log.find("ERROR | Formular: bereich=T-TOURISTIK, art=RUNDUNG, name=zugenau"), std::string::npos) << log;
}

TEST_F(ExportFormatsWorkerDb, SeatMapFromTheDatabaseIsMarkedInTheJpeg) {
  const fs::path out = RunJob("jpg", "SITZPLAN", "bus");
  ASSERT_TRUE(fs::exists(out)) << Log();
  const QImage img(QString::fromStdString(out.string()), "jpeg");
  ASSERT_FALSE(img.isNull());
  // The 400 x 200 picture fills 100 x 50 mm from the 10 mm margin: seat 12
  // at (50, 50) lands near pixel (85, 85) at 96 dpi, seat 11 (free) at
  // (227, 132).
  const double scale = 100.0 / 400 * 96 / 25.4, origin = 10 * 96 / 25.4;
  // A corner of the red square (its middle holds the number in white).
  const QColor seat = img.pixelColor(static_cast<int>(origin + 38 * scale), static_cast<int>(origin + 38 * scale));
  EXPECT_GT(seat.red(), 200);
  EXPECT_LT(seat.green(), 60);
  // Seat 11 at (200, 100) gives 226.8 and 132.3, truncated to pixel (226, 132). It must show the
  // unchanged grey within the JPEG tolerance of 15.
  const QColor free = img.pixelColor(static_cast<int>(origin + 200 * scale), static_cast<int>(origin + 100 * scale));
  EXPECT_NEAR(free.red(), 200, 15);
  EXPECT_NEAR(free.green(), 200, 15);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The last argument 0 keeps a QT_QPA_PLATFORM the caller set. It has to be set before
  // QGuiApplication is built, because the platform is chosen at construction.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
