// The template store, the parameters and the export against a real server.
#include "report/DruckEngineFastReport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/testing/TestDatabase.h"
#include "report/engine/TextMeasure.h"
#include "report/testing/ReportTestSupport.h"

namespace tarvo::report {
namespace {

using tarvo::testing::TestDatabase;
namespace fs = std::filesystem;

using reporttest::Shell;

// Wraps a body in a report root element. Every call passes attrs with its own leading space, so
// Report("", " name=\"eins\"") gives <report name="eins"></report>.
std::string Report(const std::string& body, const std::string& attrs = "") {
  return "<report" + attrs + ">" + body + "</report>";
}

// The whole suite shares one test database. The KUNDEN table and its two rows are created once,
// while each test starts with the template and configuration tables emptied and its own temporary
// folder.
class EngineDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once per suite and deleted in TearDownTestSuite. Every test reaches it only through
    // its connection string.
    database_ = new TestDatabase(TestDatabase::Schema::Tarvo);
    database_->Execute("CREATE TABLE KUNDEN (NR INTEGER, NAME VARCHAR(40), SEIT DATE)");
    db::TIBRDATABASE d;
    d.SetDatabaseName(database_->ConnectionString());
    db::TIBRQuery q(d);
    // The two customer rows go in through a separate connection. The same query object is reused,
    // and its parameters are set again before each ExecSQL.
    q.SetSQL("INSERT INTO KUNDEN VALUES (:NR, :NAME, :SEIT)");
    q.SetParamInteger("NR", 4711);
    q.SetParamText("NAME", "Müller");
    // The first customer has a time of day on a leap day. The export test expects "29.02.2024
    // 10:15:00" from this row, and only the second row, 1 March at midnight, passes the SEIT >=
    // :AB filter.
    q.SetParamDateTime("SEIT", DateTime{2024, 2, 29, 10, 15, 0, 0});
    q.ExecSQL();
    q.SetParamInteger("NR", 4712);
    q.SetParamText("NAME", "Schmidt");
    q.SetParamDateTime("SEIT", DateTime{2024, 3, 1});
    q.ExecSQL();
    // Commits before the tests read the rows through their own connection db_.
    d.Commit();
  }
  static void TearDownTestSuite() {
    // Runs after the last test of the suite, so no test may keep database_ past that point.
    delete database_;
    database_ = nullptr;
  }
  void SetUp() override {
    // A GUI application object exists before any form is built. The folder name carries the
    // process id, so two test processes never share a folder.
    EnsureGuiApplication();
    db_.SetDatabaseName(database_->ConnectionString());
    dir_ = fs::temp_directory_path() / ("engine-db-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Templates and configuration rows from an earlier test are cleared, so the Store numbers 1,
    // 2, ... used in each test are free again.
    database_->Execute("DELETE FROM VORLAGEN");
    database_->Execute("DELETE FROM T_KONFIGURATION");
  }
  void TearDown() override {
    // The connection is closed before the folder is removed.
    db_.Close();
    fs::remove_all(dir_);
  }
  void Store(int nr, const std::string& area, const std::string& kind, const std::string& name, const std::string& xml,
             const std::string& doktyp = "F") {
    // DOKTYP defaults to "F", which a direct lookup accepts. Rows with "W" or "F " are stored
    // below to show which lookups skip them.
    reporttest::StoreTemplate(database_->ConnectionString(), nr, area, kind, name, xml, doktyp);
  }
  // Runs f and returns the std::exception message. It returns the marker "(kein Fehler)" when
  // nothing was thrown, and anything not derived from std::exception is not caught.
  std::string Failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(kein Fehler)";
  }
  // A path inside the per-test folder, out.pdf unless another name is given.
  std::string Out(const char* name = "out.pdf") { return (dir_ / name).string(); }

  // Static, so the suite setup and every test of the fixture reach the same database.
  static TestDatabase* database_;
  db::TIBRDATABASE db_;
  fs::path dir_;
};
TestDatabase* EngineDb::database_ = nullptr;

// The name is matched without regard to letter case but as a whole: "ANGEBOT" finds row 1,
// "angebot zusatz" finds row 2, the prefix "Angebot Z" finds nothing, and a "W" row is not found
// directly.
TEST_F(EngineDb, LookupByAreaKindAndWholeNameWithTheStoresMessages) {
  Store(1, "T-TOURISTIK", "BRIEF", "Angebot", Report("", " name=\"eins\""));
  Store(2, "T-TOURISTIK", "BRIEF", "Angebot Zusatz", Report("", " name=\"zwei\""));
  Store(3, "T-TOURISTIK", "BRIEF", "Alt", Report("", " name=\"alt\""), "W");
  Store(4, "T-TOURISTIK", "BRIEF", "Blank", Report("", " name=\"blank\""), "F ");
  const struct {
    const char* area;
    const char* kind;
    const char* name;
    // Holds the expected report name when loading succeeds, otherwise the expected message. When
    // no row matches area and kind at all, the message lacks the NAME part, as the RECHNUNG and
    // empty cases show.
    const char* loaded;  // or the message
  } cases[] = {
      {"T-TOURISTIK", "BRIEF", "ANGEBOT", "eins"},
      {"T-TOURISTIK", "BRIEF", "angebot zusatz", "zwei"},
      {"T-TOURISTIK", "BRIEF", "Angebot Z",
       "Das Formular BEREICH=T-TOURISTIK , ART=BRIEF ,NAME=Angebot Z ist nicht vorhanden"},
      {"T-TOURISTIK", "BRIEF", "Alt", "Das Formular BEREICH=T-TOURISTIK , ART=BRIEF ,NAME=Alt ist nicht vorhanden"},
      {"T-TOURISTIK", "BRIEF", "", "Das Formular BEREICH=T-TOURISTIK , ART=BRIEF ,NAME= ist nicht vorhanden"},
      {"T-TOURISTIK", "RECHNUNG", "Angebot", "Das Formular BEREICH=T-TOURISTIK , ART=RECHNUNG ist nicht vorhanden"},
      {"", "", "", "Das Formular BEREICH= , ART= ist nicht vorhanden"},
      // The database finds "F " for 'F'; the program's own check does not.
      {"T-TOURISTIK", "BRIEF", "Blank",
       "Das Formular BEREICH=T-TOURISTIK , ART=BRIEF ,NAME=Blank hat das falsche Format"},
  };
  for (const auto& c : cases) {
    // A fresh form for each case, so no template from an earlier case stays loaded.
    TDruckEngineFastReportForm form;
    form.SetDatabase(db_);
    const std::string msg = Failure([&] { form.LoadJobTemplate(c.area, c.kind, c.name); });
    // The "(kein Fehler)" marker decides whether the loaded name or the message is compared.
    if (msg == "(kein Fehler)")
      EXPECT_EQ(form.FastReport().name, c.loaded) << c.name;
    else
      EXPECT_EQ(msg, c.loaded) << c.name;
  }
  // Two matching configuration rows make the template query itself fail.
  database_->Execute("INSERT INTO T_KONFIGURATION VALUES ('VORSCHAUDRUCKEN', 'System', 'JA')");
  // Only the word "singleton" is looked for in the message; the rest of its text is not checked.
  database_->Execute("INSERT INTO T_KONFIGURATION VALUES ('VORSCHAUDRUCKEN', 'System', 'NEIN')");
  TDruckEngineFastReportForm form;
  form.SetDatabase(db_);
  EXPECT_NE(Failure([&] { form.LoadJobTemplate("T-TOURISTIK", "BRIEF", "Angebot"); }).find("singleton"),
            std::string::npos);
}

// The child's parent T-TOURISTIK_BASIS_Firmen_Kopf_2 splits into area T-TOURISTIK, kind BASIS and
// name Firmen_Kopf_2. That row's parent X_Y_z names row 3, so the chain has three levels.
TEST_F(EngineDb, ParentsComeFromTheUserFolderOrTheParentQuery) {
  Store(1, "T-TOURISTIK", "BRIEF", "kind",
        Report("<script>kind=1</script>", " name=\"kind\" parent=\"T-TOURISTIK_BASIS_Firmen_Kopf_2\""));
  // Stored as "W" to show that a parent is found even though a direct lookup skips "W" rows.
  Store(2, "T-TOURISTIK", "BASIS", "Firmen_Kopf_2", Report("<script>db=1</script>", " parent=\"X_Y_z\""), "W");
  Store(3, "X", "Y", "z", Report("<script>wurzel=1</script>"));
  {
    // The name after the second underscore keeps its underscores; no DOKTYP condition.
    TDruckEngineFastReportForm form;
    form.SetDatabase(db_);
    // The folder leer/ is never created, so no file can take the place of a database row.
    form.SetUserTemplateFolder((dir_ / "leer/").string());
    form.LoadJobTemplate("T-TOURISTIK", "BRIEF", "kind");
    // Scripts are joined with "\n", with the root first and the loaded template last.
    EXPECT_EQ(form.FastReport().script, "wurzel=1\ndb=1\nkind=1");
  }
  {
    // A file in the per-user folder wins over the database row.
    std::ofstream(dir_ / "T-TOURISTIK_BASIS_Firmen_Kopf_2.fr3") << Report("<script>datei=1</script>");
    // The file itself has no parent attribute, so the chain ends there: row 2 and row 3 are never
    // read, and the script becomes "datei=1\nkind=1".
    TDruckEngineFastReportForm form;
    form.SetDatabase(db_);
    form.SetUserTemplateFolder(dir_.string() + "/");
    form.LoadJobTemplate("T-TOURISTIK", "BRIEF", "kind");
    EXPECT_EQ(form.FastReport().script, "datei=1\nkind=1");
  }
  // With the root row gone, loading the child fails on the grandparent, and the missing name X_Y_z
  // appears in the message.
  database_->Execute("DELETE FROM VORLAGEN WHERE NR = 3");
  TDruckEngineFastReportForm form;
  form.SetDatabase(db_);
  form.SetUserTemplateFolder((dir_ / "leer/").string());
  EXPECT_EQ(Failure([&] { form.LoadJobTemplate("T-TOURISTIK", "BRIEF", "kind"); }),
            "Die zugehörige Vorlage (X_Y_z) ist nicht mehr vorhanden.");
  // A parent name without any underscore fails with the same message.
  EXPECT_EQ(Failure([&] { form.FastReportLoadTemplate("ohneTrenner"); }),
            "Die zugehörige Vorlage (ohneTrenner) ist nicht mehr vorhanden.");
  // One underscore: the area before it, no kind, the rest is the name.
  Store(4, "X", "", "Kopf", Report("<script>eins=1</script>"));
  // This row would be chosen if the single underscore split into area X and kind Kopf. The result
  // holding eins=1 shows that row 4 was taken instead.
  Store(5, "X", "Kopf", "", Report("<script>falsch=1</script>"));
  // FastReportLoadTemplate returns the template text, so the script content can be searched in it
  // directly.
  EXPECT_NE(form.FastReportLoadTemplate("X_Kopf").find("eins=1"), std::string::npos);
}

// Covers how the external parameters fill the data-set parameters, which missing values raise, and
// the text of the PARAMS variable.
TEST(AssignParams, MatchingCompletenessAndThePARAMSText) {
  const DateTime when{2024, 2, 29, 10, 15, 0, 0};
  // AssignParams writes into the definition it is given, so each check starts from a freshly read
  // template.
  auto def = [] {
    return ReadTemplate(Report(R"X(
      <dataset name="A"><param name="NR"/><param name="_nr"/><param name="UserName" value="alt"/></dataset>
      <dataset name="B"><param name="AB" type="datetime"/><param name="X" expression="A.NR"/>
                        <param name="FEST" value="7"/></dataset>)X"),
                        nullptr);
  };
  TDruckEngineFastReportForm form;
  ReportDef r = def();
  // "X" is passed on purpose: its data-set parameter has an expression, so the value "nie" must
  // not reach it.
  ExternalParams job = {{"_NR", Value("4711")}, {"NR", Value("4711")}, {"AB", Value(when)}, {"X", Value("nie")}};
  // Returns true when every required parameter got a value.
  ASSERT_TRUE(form.AssignParams(job, r));
  const auto& a = r.dataSets[0].params;
  const auto& b = r.dataSets[1].params;
  EXPECT_EQ(a[0].value, Value("4711"));
  EXPECT_EQ(a[1].value, Value("4711"));
  EXPECT_EQ(a[2].value, Value("?"));  // no signed-in user in the worker
  EXPECT_EQ(b[0].value, Value(when));
  EXPECT_EQ(b[0].type, DataType::DateTime);
  EXPECT_TRUE(b[1].value.IsNull());  // an expression is left alone
  EXPECT_EQ(b[1].expression, "A.NR");
  EXPECT_EQ(b[2].value, Value("7"));  // stored value kept
  // The first report variable holds the PARAMS text.
  const std::string params = r.variables.at(0).second.Text();
  // Each job parameter appears as "name=value\r" in job order, with the date-time in dd.mm.yyyy
  // hh:mm:ss form, followed by empty USERNAME and LOGINNAME entries. This is the same layout
  // ParamByName builds for an empty name.
  EXPECT_EQ(params, "_NR=4711\rNR=4711\rAB=29.02.2024 10:15:00\rX=nie\rUSERNAME=\rLOGINNAME=\r");

  // The last match wins.
  r = def();
  // For the parameter _nr the matches are NR=1, _NR=x and NR=2, so the last one, 2, is kept. AB
  // takes the text "y" without raising, so the datetime type is not checked against the value.
  form.AssignParams({{"NR", Value("1")}, {"_NR", Value("x")}, {"NR", Value("2")}, {"AB", Value("y")}}, r);
  EXPECT_EQ(r.dataSets[0].params[0].value, Value("2"));
  EXPECT_EQ(r.dataSets[0].params[1].value, Value("2"));  // _NR matches NR too

  // Missing values: the first one in data-set and parameter order is named;
  // with an empty list USERNAME keeps its stored value.
  const struct {
    ExternalParams params;
    // The exact message expected from the std::runtime_error.
    const char* message;
  } failing[] = {
      {{}, "Der erforderliche Parameter NR ist nicht vorhanden"},
      {{{"NR", Value("1")}}, "Der erforderliche Parameter AB ist nicht vorhanden"},
      {{{"NR", Value("")}, {"AB", Value("x")}}, "Der erforderliche Parameter NR ist nicht vorhanden"},
  };
  // Every case must raise; ADD_FAILURE marks a case that returned normally.
  for (const auto& f : failing) {
    r = def();
    try {
      form.AssignParams(f.params, r);
      ADD_FAILURE() << f.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), f.message);
    }
  }
  r = ReadTemplate(Report("<dataset name=\"A\"><param name=\"USERNAME\"/></dataset>"), nullptr);
  // A USERNAME parameter without a stored value and without a signed-in user raises.
  EXPECT_THROW(form.AssignParams({}, r), std::runtime_error);
  r = ReadTemplate(Report(""), nullptr);
  form.AssignParams({}, r);
  // Without any external parameter, the fixed sentence stands directly in front of the USERNAME
  // entry, with no separator between them.
  EXPECT_EQ(r.variables.at(0).second.Text(), "Es wurden keine externen Parameter übergebenUSERNAME=\rLOGINNAME=\r");
}

// The template prints each customer of data set K and the count from data set P. Its script
// cancels the print when K holds the customer Schmidt.
TEST_F(EngineDb, ExportsPreparedDataAndHonoursFormatAndCancellation) {
  // [PARAMS:sub(1, 8)] takes the first eight characters of the PARAMS text. The job lists _NR
  // first, so they are "_NR=4711".
  const std::string body = R"X(
    <dataset name="K"><sql>SELECT NR, NAME, SEIT FROM KUNDEN WHERE NR = :NR</sql><param name="NR"/></dataset>
    <dataset name="P"><sql>SELECT COUNT(*) AS N FROM KUNDEN WHERE SEIT >= :AB</sql><param name="AB" type="datetime"/></dataset>
    <script>if K.NAME == "Schmidt" then Cancel() end</script>
    <dialog name="Abfrage"><edit name="E"/></dialog>
    <page><band type="masterdata" dataset="K" height="8">
      <text width="150" height="6">Kunde [K.NR] [K.NAME] seit [K.SEIT] ([P.N]) [PARAMS:sub(1, 8)]</text>
    </band></page>)X";
  Store(1, "T-TOURISTIK", "BRIEF", "Kunde", Report(body, " name=\"Kunde\""));
  const ExternalParams job = {{"_NR", Value("4711")}, {"NR", Value("4711")}, {"AB", Value(DateTime{2024, 3, 1})}};
  // The format is matched in any letter case, and the name "kunde" finds the row stored as
  // "Kunde".
  for (const char* format : {"pdf", "Pdf", "PDF"}) {
    const std::string out = Out();
    ExportReportToFile(db_, "T-TOURISTIK", "BRIEF", "kunde", job, format, out);
    // The text is extracted from the written PDF by a shell command and searched for the whole
    // printed line.
    const std::string text = Shell("pdftotext '" + out + "' -");
    // (1) is P's count: only the 1 March row satisfies SEIT >= 2024-03-01.
    EXPECT_NE(text.find("Kunde 4711 Müller seit 29.02.2024 10:15:00 (1) _NR=4711"), std::string::npos) << text;
    fs::remove(out);
  }
  for (const char* format : {"xlsx", ""}) {
    // An unknown or empty format writes no file and raises nothing, since a throw would fail the
    // test.
    ExportReportToFile(db_, "T-TOURISTIK", "BRIEF", "kunde", job, format, Out());
    EXPECT_FALSE(fs::exists(Out())) << format;
  }
  // Cancelled by the script: no file, no error.
  ExportReportToFile(db_, "T-TOURISTIK", "BRIEF", "Kunde", {{"NR", Value("4712")}, {"AB", Value("01.01.2000")}}, "pdf",
                     Out());
  // NR 4712 loads Schmidt, so the script cancels. The AB value here is plain date text rather than
  // a DateTime.
  EXPECT_FALSE(fs::exists(Out()));

  // Errors of the data sets and scripts arrive with their own message.
  Store(2, "T-TOURISTIK", "BRIEF", "Kaputt", Report("<dataset name=\"K\" sql=\"SELECT NIX FROM KUNDEN\"/>"));
  // The database's error for the unknown column NIX reaches the caller with its column name.
  EXPECT_NE(Failure([&] { ExportReportToFile(db_, "T-TOURISTIK", "BRIEF", "Kaputt", {}, "pdf", Out()); }).find("NIX"),
            std::string::npos);
  Store(3, "T-TOURISTIK", "BRIEF", "Skript", Report("<script>local x = nil; return x.y</script>"));
  // A script runtime error carries the chunk name and line number "Script:1:".
  EXPECT_NE(
      Failure([&] { ExportReportToFile(db_, "T-TOURISTIK", "BRIEF", "Skript", {}, "pdf", Out()); }).find("Script:1:"),
      std::string::npos);
  // No file is left behind after either failing export.
  EXPECT_FALSE(fs::exists(Out()));
}

}  // namespace
}  // namespace tarvo::report
