// The database layer against the real server: text forms of every column
// kind, parameters, transactions, errors, blobs and the validation hook.
#include "common/DatabaseError.h"
#include "common/IBTarvoAttachment.h"
#include "common/IBTarvoAttachmentSource.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/NamedParameters.h"
#include "common/Validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/IBTarvoDetail.h"

#include "common/testing/TestDatabase.h"

namespace tarvo::db {
namespace {

using tarvo::testing::TestDatabase;
using ::testing::HasSubstr;

// German settings use ',' as the decimal separator and day.month.year dates, as the expected texts
// below show.
FormatSettings German() { return FormatSettings::German(); }

// One database for the suite; each test works in tables of its own.
class IBTarvoDb : public ::testing::Test {
 protected:
  // The database is created once for the whole suite and deleted after its last test. Each test
  // still gets its own fixture, and so its own db_ connection.
  static void SetUpTestSuite() { database_ = new TestDatabase(TestDatabase::Schema::Tarvo); }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
  }

  void SetUp() override {
    db_.SetDatabaseName(database_->ConnectionString());
    // The connection opens before each test body. Tests create their own tables, so none depends
    // on another's data.
    db_.Open();
  }

  // Runs one statement on the suite's own connection and commits.
  void Exec(const std::string& sql) {
    // Each call commits, so later statements on this connection, and other connections, see the
    // new tables and rows.
    TIBRQuery q(db_);
    q.SetSQL(sql);
    q.ExecSQL();
    db_.Commit();
  }

  // The first column of the first row as text.
  std::string Scalar(const std::string& sql) {
    // If there is no row the EXPECT reports the SQL, and AsText then returns an empty string,
    // because every column reads as NULL without a current row.
    TIBRQuery q(db_);
    q.SetFormatSettings(German());
    q.SetSQL(sql);
    q.Open();
    EXPECT_FALSE(q.Eof()) << sql;
    return q.AsText(0);
  }

  static TestDatabase* database_;
  TIBRDATABASE db_;
};
TestDatabase* IBTarvoDb::database_ = nullptr;

TEST_F(IBTarvoDb, EveryColumnKindHasItsTextForm) {
  Exec(
      "CREATE TABLE KINDS (I16 SMALLINT, I32 INTEGER, N152 NUMERIC(15,2), N184 NUMERIC(18,4),"
      " N92 NUMERIC(9,2), DP DOUBLE PRECISION, FL FLOAT, DT DATE, VC VARCHAR(40), CH CHAR(5),"
      " TB BLOB SUB_TYPE 1, BB BLOB SUB_TYPE 0)");
  // The connection runs dialect 1, where a DATE keeps its time of day. That is why the stored
  // value reads back with 14:30:05.
  Exec(
      "INSERT INTO KINDS VALUES (-12, 2147483647, 1234567.5, -12.3456, 0.05, 0.1, 1.1,"
      " '15.03.2025 14:30:05', 'Grüße aus Köln', 'ab', 'Straße übermorgen', NULL)");
  {
    // All 256 byte values into the binary blob.
    std::string bytes;
    // All 256 byte values show that a binary blob round-trips with no code-page conversion.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    TIBRQuery q(db_);
    q.SetSQL("UPDATE KINDS SET BB = :B");
    q.SetParamBlob("B", bytes);
    q.ExecSQL();
    db_.Commit();
  }

  TIBRQuery q(db_);
  q.SetFormatSettings(German());
  q.SetSQL("SELECT * FROM KINDS");
  q.Open();
  ASSERT_FALSE(q.Eof());

  struct Expect {
    const char* field;
    FieldKind kind;
    const char* text;
  };
  // CH comes back padded to its declared 5 characters. The NUMERIC values lose their trailing
  // zeros in text form.
  const Expect expected[] = {
      {"I16", FieldKind::Integer, "-12"},
      {"I32", FieldKind::Integer, "2147483647"},
      {"N152", FieldKind::ScaledNumeric, "1234567,5"},
      {"N184", FieldKind::ScaledNumeric, "-12,3456"},
      {"N92", FieldKind::ScaledNumeric, "0,05"},
      {"DP", FieldKind::Float, "0,1"},
      {"FL", FieldKind::Float, "1,1"},
      {"DT", FieldKind::DateTime, "15.03.2025 14:30:05"},
      {"VC", FieldKind::Character, "Grüße aus Köln"},
      {"CH", FieldKind::Character, "ab   "},
      {"TB", FieldKind::TextBlob, "Straße übermorgen"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.field);
    const int i = q.FieldIndex(e.field);
    ASSERT_GE(i, 0);
    EXPECT_EQ(q.Kind(i), e.kind);
    EXPECT_FALSE(q.IsNull(i));
    EXPECT_EQ(q.AsText(i), e.text);
  }

  // A lower-case name finds the upper-case column.
  const int bb = q.FieldIndex("bb");
  EXPECT_EQ(q.Kind(bb), FieldKind::BinaryBlob);
  const std::string bytes = q.AsBytes(bb);
  ASSERT_EQ(bytes.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[i]), i);
  // AsText on a binary blob gives the same raw bytes, since only text blobs are converted.
  EXPECT_EQ(q.AsText(bb), bytes);

  EXPECT_EQ(q.AsInteger(q.FieldIndex("I32")), 2147483647);
  EXPECT_DOUBLE_EQ(q.AsDouble(q.FieldIndex("N152")), 1234567.5);
  EXPECT_DOUBLE_EQ(q.AsDouble(q.FieldIndex("N184")), -12.3456);
  // The DATE column keeps its time, and milliseconds are 0.
  EXPECT_EQ(q.AsDateTime(q.FieldIndex("DT")), (DateTime{2025, 3, 15, 14, 30, 5, 0}));
  // A text blob's raw bytes are the stored code page, its text is UTF-8.
  EXPECT_EQ(q.AsBytes(q.FieldIndex("TB")),
            "Stra\xDF"
            "e \xFC"
            "bermorgen");

  q.Next();
  // Only one row was inserted, so one Next reaches the end.
  EXPECT_TRUE(q.Eof());
}

TEST_F(IBTarvoDb, NullValuesReadAsEmptyAndZero) {
  Exec("CREATE TABLE NULLS (I INTEGER, N NUMERIC(15,2), D DATE, V VARCHAR(5), B BLOB SUB_TYPE 0)");
  Exec("INSERT INTO NULLS VALUES (NULL, NULL, NULL, NULL, NULL)");
  TIBRQuery q(db_);
  q.SetSQL("SELECT * FROM NULLS");
  q.Open();
  ASSERT_FALSE(q.Eof());
  // Every kind of NULL column reads as empty text and as 0.
  for (int i = 0; i < q.FieldCount(); ++i) {
    SCOPED_TRACE(q.FieldName(i));
    EXPECT_TRUE(q.IsNull(i));
    EXPECT_EQ(q.AsText(i), "");
    EXPECT_EQ(q.AsBytes(i), "");
    EXPECT_EQ(q.AsInteger(i), 0);
    EXPECT_EQ(q.AsDouble(i), 0);
  }
  int calls = 0;
  // ReadBlob on a NULL blob never calls its callback.
  q.ReadBlob(q.FieldIndex("B"), [&](std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST_F(IBTarvoDb, NumbersAreWrittenLikeTheLocale) {
  struct Case {
    const char* expr;
    const char* text;
  };
  // Computed in dialect 1: literals with a decimal point are doubles.
  const Case cases[] = {
      {"CAST(123456789012345 AS DOUBLE PRECISION)", "123456789012345"},
      {"CAST(1234567890123456 AS DOUBLE PRECISION)", "1,23456789012346E15"},
      {"CAST(0.0001 AS DOUBLE PRECISION)", "0,0001"},
      {"CAST(0.00001 AS DOUBLE PRECISION)", "1E-5"},
      {"CAST(-2.5 AS DOUBLE PRECISION)", "-2,5"},
      {"CAST(0.1 AS DOUBLE PRECISION) + CAST(0.2 AS DOUBLE PRECISION)", "0,3"},
      {"CAST(0 AS NUMERIC(15,2))", "0"},
      {"CAST(100 AS NUMERIC(9,2))", "100"},
      {"CAST(-0.5 AS NUMERIC(4,1))", "-0,5"},
  };
  // Doubles print up to 15 significant digits and switch to an exponent beyond them or below
  // 0.0001. For example, 1234567890123456 prints as 1,23456789012346E15. Scaled NUMERICs drop
  // trailing zeros, so 0.00 prints "0".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Scalar(std::string("SELECT ") + c.expr + " FROM RDB$DATABASE"), c.text);
  }
  // Another locale's decimal separator.
  FormatSettings us = German();
  // Only the separator changes. 1234.50 then prints as "1234.5".
  us.DecimalSeparator = '.';
  TIBRQuery q(db_);
  q.SetFormatSettings(us);
  q.SetSQL("SELECT CAST(1234.5 AS NUMERIC(9,2)) FROM RDB$DATABASE");
  q.Open();
  EXPECT_EQ(q.AsText(0), "1234.5");
}

// Thirty parameters and thirty columns in one statement. Column i is P_i + i with P_i = 100 * i,
// so C3 reads 300 + 3 = 303.
TEST_F(IBTarvoDb, WideResultsAndManyParameters) {
  std::string sql = "SELECT ";
  for (int i = 0; i < 30; ++i)
    sql += (i ? ", " : "") + std::string("CAST(:P") + std::to_string(i) + " AS INTEGER) + " + std::to_string(i) +
           " AS C" + std::to_string(i);
  sql += " FROM RDB$DATABASE";
  TIBRQuery q(db_);
  q.SetSQL(sql);
  for (int i = 0; i < 30; ++i) q.SetParamInteger("P" + std::to_string(i), 100 * i);
  q.Open();
  ASSERT_EQ(q.FieldCount(), 30);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(q.FieldName(i), "C" + std::to_string(i));
    EXPECT_EQ(q.AsInteger(i), 101 * i);
  }
}

// A date at midnight prints as the date alone. One second past midnight brings the time into the
// text.
TEST_F(IBTarvoDb, DateTimeTextLeavesOutMidnight) {
  EXPECT_EQ(Scalar("SELECT CAST('01.02.2024' AS DATE) FROM RDB$DATABASE"), "01.02.2024");
  EXPECT_EQ(Scalar("SELECT CAST('01.02.2024 00:00:01' AS DATE) FROM RDB$DATABASE"), "01.02.2024 00:00:01");
}

// Checks the named-parameter parser. positionalSql replaces each name with '?'. positions gives
// the upper-cased name for each '?', with an empty entry for a plain '?'. names lists each
// distinct spelling in first-seen order. Quoted text, comments, a colon followed by a space, and
// PSQL bodies are left untouched. An EXECUTE BLOCK yields parameters only from its header.
TEST(ParseNamedParameters, NamesOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* positional;
    std::vector<std::string> positions;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SELECT * FROM T WHERE A=:A AND B=:b OR C=:a",
       "SELECT * FROM T WHERE A=? AND B=? OR C=?",
       {"A", "B", "A"},
       {"A", "b"}},
      {"SELECT ':X', \":Y\" FROM T WHERE Z = :Z", "SELECT ':X', \":Y\" FROM T WHERE Z = ?", {"Z"}, {"Z"}},
      {"-- :C\nSELECT /* :D */ :E_1$ FROM T", "-- :C\nSELECT /* :D */ ? FROM T", {"E_1$"}, {"E_1$"}},
      {"SELECT 'it''s :NO' || :YES FROM T", "SELECT 'it''s :NO' || ? FROM T", {"YES"}, {"YES"}},
      {"SELECT \"say \"\":NO\"\"\" FROM T WHERE X=:YES",
       "SELECT \"say \"\":NO\"\"\" FROM T WHERE X=?",
       {"YES"},
       {"YES"}},
      {"SELECT ':OPEN FROM T", "SELECT ':OPEN FROM T", {}, {}},
      {"SELECT * FROM T WHERE A = ? AND B = :B", "SELECT * FROM T WHERE A = ? AND B = ?", {"", "B"}, {"B"}},
      {"SELECT a - -1, x FROM T WHERE D > '12:30' AND :P>0",
       "SELECT a - -1, x FROM T WHERE D > '12:30' AND ?>0",
       {"P"},
       {"P"}},
      {"SELECT 1 FROM T WHERE A = : B", "SELECT 1 FROM T WHERE A = : B", {}, {}},
      // PSQL bodies name their variables with a colon.
      {"CREATE TRIGGER X FOR T BEFORE INSERT AS BEGIN NEW.A = :B; END",
       "CREATE TRIGGER X FOR T BEFORE INSERT AS BEGIN NEW.A = :B; END",
       {},
       {}},
      {" -- neu\nrecreate procedure P AS BEGIN :x = 1; END",
       " -- neu\nrecreate procedure P AS BEGIN :x = 1; END",
       {},
       {}},
      {"EXECUTE BLOCK (N INTEGER = :N, \"AS\" VARCHAR(2) = :AS_TEXT) RETURNS (R INTEGER) AS "
       "DECLARE I INTEGER = 0; BEGIN WHILE (I < :N) DO I = I + 1; R = :I; SUSPEND; END",
       "EXECUTE BLOCK (N INTEGER = ?, \"AS\" VARCHAR(2) = ?) RETURNS (R INTEGER) AS "
       "DECLARE I INTEGER = 0; BEGIN WHILE (I < :N) DO I = I + 1; R = :I; SUSPEND; END",
       {"N", "AS_TEXT"},
       {"N", "AS_TEXT"}},
      {"execute block as begin post_event :x; end", "execute block as begin post_event :x; end", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The parser runs alone, with no connection, so this test needs no database.
    const ParsedStatement p = ParseNamedParameters(c.sql);
    EXPECT_EQ(p.positionalSql, c.positional);
    EXPECT_EQ(p.positions, c.positions);
    EXPECT_EQ(p.names, c.names);
  }
}

TEST_F(IBTarvoDb, RepeatedNamesAndQuotedLookalikesBindCorrectly) {
  Exec("CREATE TABLE P (A VARCHAR(20), B VARCHAR(20), C VARCHAR(40), N INTEGER)");
  TIBRQuery q(db_);
  q.SetSQL("INSERT INTO P (A, B, C, N) VALUES (:x, ':X', \":Y -- /* kein Kommentar\", :N) -- :Z");
  // :x and :N are the only names. ':X' is quoted text, and the rest sits in a quoted identifier
  // and a trailing comment. ParamNames keeps the spelling first written.
  EXPECT_EQ(q.ParamNames(), (std::vector<std::string>{"x", "N"}));
  EXPECT_TRUE(q.HasParam("X"));
  EXPECT_FALSE(q.HasParam("Y"));
  // "X" sets the parameter written :x, and "n" sets :N.
  q.SetParamText("X", "eins");
  q.SetParamInteger("n", 7);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 1);

  // :V and :v are one parameter, set once, so both comparisons use "eins".
  q.SetSQL("SELECT A, B, C, N FROM P WHERE A = :V AND C CONTAINING :V2 OR A = :v AND N = :v3");
  q.SetParamText("V", "eins");
  q.SetParamText("V2", "Kommentar");
  q.SetParamInteger("V3", 7);
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.AsText(0), "eins");
  // The quoted lookalikes came back as plain text.
  EXPECT_EQ(q.AsText(1), ":X");
  EXPECT_EQ(q.AsText(2), ":Y -- /* kein Kommentar");
  EXPECT_EQ(q.AsInteger(3), 7);
}

TEST_F(IBTarvoDb, ExecuteBlockTakesParametersOnlyInItsHeader) {
  TIBRQuery q(db_);
  q.SetSQL(
      "EXECUTE BLOCK (N INTEGER = :N) RETURNS (R INTEGER) AS DECLARE I INTEGER = 0; "
      "BEGIN WHILE (I < :N) DO BEGIN I = I + 1; R = :I * 10; SUSPEND; END END");
  EXPECT_EQ(q.ParamNames(), (std::vector<std::string>{"N"}));
  q.SetParamInteger("N", 3);
  std::string rows;
  for (q.Open(); !q.Eof(); q.Next()) rows += q.AsText(0) + ";";
  // With N = 3 the block loops three times and returns I * 10 each time.
  EXPECT_EQ(rows, "10;20;30;");
}

TEST_F(IBTarvoDb, UnknownParameterNameIsAnError) {
  TIBRQuery q(db_);
  q.SetSQL("SELECT 1 FROM RDB$DATABASE WHERE 1 = :ONE");
  // Each setter throws for an unknown name with the same message, and nothing is stored.
  for (auto set : std::vector<std::function<void()>>{
           [&] { q.SetParamText("TWO", "x"); }, [&] { q.SetParamInteger("TWO", 1); }, [&] { q.SetParamNull("TWO"); },
           [&] { q.SetParamBlob("TWO", "x"); }, [&] { q.SetParamDouble("TWO", 1); },
           [&] { q.SetParamDateTime("TWO", {}); }}) {
    try {
      set();
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Parameter TWO not found");
    }
  }
  // SetSQL forgets the old names and values.
  q.SetParamInteger("ONE", 1);
  // After SetSQL the old name ONE is gone, so setting it throws.
  q.SetSQL("SELECT 1 FROM RDB$DATABASE WHERE 1 = :TWO");
  EXPECT_THROW(q.SetParamInteger("ONE", 1), EDatabaseError);
  q.Open();
  // TWO was never set and binds as NULL. 1 = NULL is not true, so no row comes back.
  EXPECT_TRUE(q.Eof());  // TWO was never set: NULL
}

TEST_F(IBTarvoDb, EveryParameterKindReachesItsColumn) {
  Exec(
      "CREATE TABLE PK (I INTEGER, BI NUMERIC(9,2), N NUMERIC(15,2), D DATE, V VARCHAR(20),"
      " U VARCHAR(20) CHARACTER SET UTF8, TB BLOB SUB_TYPE 1, BB BLOB SUB_TYPE 0, Z INTEGER)");
  TIBRQuery q(db_);
  // One parameter of each kind, each feeding a column of a different type.
  q.SetSQL("INSERT INTO PK VALUES (:I, :BI, :N, :D, :V, :U, :TB, :BB, :Z)");
  q.SetParamInteger("I", -42);
  q.SetParamInteger("BI", 1234567);  // the server scales the integer
  q.SetParamText("N", "1234.56");    // the server casts the text
  q.SetParamDateTime("D", DateTime{2024, 2, 29, 23, 59, 58, 0});
  q.SetParamText("V", "Äpfel & Öl");
  q.SetParamText("U", "Grüße €");
  q.SetParamText("TB", "Text-Blob: ß");
  // The embedded zero and high bytes show blob parameters are sent unconverted.
  q.SetParamBlob("BB", std::string("\0\xFF\x80", 3));
  q.SetParamNull("Z");
  q.ExecSQL();

  q.SetSQL("SELECT * FROM PK");
  q.SetFormatSettings(German());
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.AsInteger(0), -42);
  EXPECT_EQ(q.AsText(1), "1234567");
  EXPECT_EQ(q.AsText(2), "1234,56");
  EXPECT_EQ(q.AsDateTime(3), (DateTime{2024, 2, 29, 23, 59, 58, 0}));
  EXPECT_EQ(q.AsText(4), "Äpfel & Öl");
  // The UTF8 column receives the text through the connection's code page and gives the same text
  // back.
  EXPECT_EQ(q.AsText(5), "Grüße €");
  EXPECT_EQ(q.AsText(6), "Text-Blob: ß");
  EXPECT_EQ(q.AsBytes(7), std::string("\0\xFF\x80", 3));
  EXPECT_TRUE(q.IsNull(8));

  // A long text into a text blob crosses several segments intact.
  std::string longText;
  while (longText.size() < 100000) longText += "Grüße aus Köln, Straße ";
  // The text is far longer than the 32767 bytes a text parameter may hold. Bound to a blob input
  // it still goes through, written as a blob.
  q.SetSQL("UPDATE PK SET TB = :TB");
  q.SetParamText("TB", longText);
  q.ExecSQL();
  q.SetSQL("SELECT TB FROM PK");
  q.Open();
  std::string streamed;
  // ReadBlob hands the blob over in chunks, and the chunks joined give the whole text back.
  q.ReadBlob(0, [&](std::string_view chunk) { streamed.append(chunk); });
  EXPECT_TRUE(streamed == longText);
  EXPECT_TRUE(q.AsText(0) == longText);

  // A double parameter, and a text the server cannot cast.
  q.SetSQL("SELECT CAST(:X AS DOUBLE PRECISION) * 2 FROM RDB$DATABASE");
  // A double parameter is bound as a double and cast by the server.
  q.SetParamDouble("X", 0.25);
  q.Open();
  EXPECT_DOUBLE_EQ(q.AsDouble(0), 0.5);
  q.SetSQL("INSERT INTO PK (I) VALUES (:I)");
  q.SetParamText("I", "keine Zahl");
  // The server, not the binding, rejects a text it cannot cast, and it fails when the statement
  // runs.
  EXPECT_THROW(q.ExecSQL(), EDatabaseError);
}

TEST_F(IBTarvoDb, DateTextsAreNormalisedOnlyWhenOpeningAndOnlyForDateInputs) {
  Exec("CREATE TABLE DTX (D DATE, V VARCHAR(20))");
  // The current year is used because this test expects the short entry "1503" to be read as 15
  // March of the current year when normalised.
  const int year = DateTime::Now().year;
  {
    TIBRQuery ins(db_);
    ins.SetSQL("INSERT INTO DTX (D, V) VALUES (:D, :V)");
    ins.SetParamDateTime("D", DateTime{year, 3, 15, 0, 0, 0, 0});
    ins.SetParamText("V", "1503");
    ins.ExecSQL();
    ins.SetParamDateTime("D", DateTime{2025, 3, 15, 14, 30, 0, 0});
    ins.SetParamText("V", "15.3.25 14.30");
    ins.ExecSQL();
    // ExecSQL passes the text as it is: the server cannot read "1503".
    ins.SetParamText("D", "1503");
    // Commit follows the failed statement, so the two inserted rows stay in the table.
    EXPECT_THROW(ins.ExecSQL(), EDatabaseError);
    db_.Commit();
  }
  struct Case {
    const char* entry;
    int count;
  };
  // "15.3.25 14:31" finds nothing because the stored row has minute 30.
  const Case cases[] = {{"1503", 1}, {"15.3.25 14.30", 1}, {"15.3.25 14:31", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TIBRQuery q(db_);
    q.SetFormatSettings(German());
    q.SetSQL("SELECT COUNT(*) FROM DTX WHERE D = :D");
    // Open normalises the date text before binding it to the DATE input.
    q.SetParamText("D", c.entry);
    q.Open();
    EXPECT_EQ(q.AsInteger(0), c.count);
  }
  // The same entries feeding the VARCHAR column stay untouched.
  for (const char* entry : {"1503", "15.3.25 14.30"}) {
    SCOPED_TRACE(entry);
    TIBRQuery q(db_);
    q.SetSQL("SELECT COUNT(*) FROM DTX WHERE V = :V");
    // The same entries bound to the VARCHAR input are compared exactly as written.
    q.SetParamText("V", entry);
    q.Open();
    EXPECT_EQ(q.AsInteger(0), 1);
  }
  // An unreadable date: the German message, the query stays closed.
  TIBRQuery q(db_);
  q.SetSQL("SELECT COUNT(*) FROM DTX WHERE D = :D OR V = :V");
  // "32.13" is not a readable date. The error comes from normalisation before the statement runs,
  // which is why the query stays inactive.
  q.SetParamText("D", "32.13");
  q.SetParamText("V", "x");
  try {
    q.Open();
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Bitte geben Sie ein gültiges Datum ein, oder drücken Sie die [ESC]-Taste");
  }
  EXPECT_FALSE(q.Active());
  // A NULL date parameter is left alone.
  q.SetParamNull("D");
  // D is now NULL and no V equals 'x', so the count is 0.
  q.Open();
  EXPECT_EQ(q.AsInteger(0), 0);
}

TEST_F(IBTarvoDb, RetainingCommitAndRollbackAsSeenFromASecondConnection) {
  Exec("CREATE TABLE TX (N INTEGER)");
  TIBRDATABASE other;
  other.SetDatabaseName(database_->ConnectionString());
  // The second connection sees only committed rows. It commits after each count, so its next count
  // reads a fresh view.
  auto countSeenByOther = [&] {
    TIBRQuery q(other);
    q.SetSQL("SELECT COUNT(*) FROM TX");
    q.Open();
    const int64_t n = q.AsInteger(0);
    other.Commit();
    return n;
  };
  TIBRQuery q(db_);
  q.SetSQL("INSERT INTO TX VALUES (1)");
  q.ExecSQL();
  EXPECT_EQ(countSeenByOther(), 0);
  // CommitRetaining makes the row visible while the transaction stays open.
  db_.CommitRetaining();
  EXPECT_TRUE(db_.InTransaction());
  EXPECT_EQ(countSeenByOther(), 1);

  q.ExecSQL();
  db_.RollbackRetaining();
  EXPECT_TRUE(db_.InTransaction());
  q.ExecSQL();
  db_.Commit();
  EXPECT_FALSE(db_.InTransaction());
  // The rolled-back insert is not counted: the first row plus the one committed here gives 2.
  EXPECT_EQ(countSeenByOther(), 2);

  q.ExecSQL();
  db_.Rollback();
  EXPECT_EQ(countSeenByOther(), 2);
  // Closing the connection rolls back what was not committed.
  q.ExecSQL();
  db_.Close();
  // Closing without a commit leaves the count at 2.
  EXPECT_EQ(countSeenByOther(), 2);
  // The query prepares again on the reopened connection.
  db_.Open();
  q.ExecSQL();
  db_.Commit();
  EXPECT_EQ(countSeenByOther(), 3);
}

// A source that keeps what it is given back and hands it out again.
class KeepingSource : public IAttachmentSource {
 public:
  // Returns the kept attachment while it is attached, otherwise attaches anew. acquired counts
  // every call.
  TAttachment Acquire(const std::string& connection) override {
    ++acquired;
    if (kept.Attached()) return std::move(kept);
    return TAttachment::Attach(connection, 5);
  }
  void Release(TAttachment attachment) noexcept override {
    ++released;
    // Keeps whatever is handed back, dead or alive, so the test can inspect it.
    kept = std::move(attachment);
  }
  TAttachment kept;
  int acquired = 0, released = 0;
};

TEST_F(IBTarvoDb, ASourcedConnectionGivesItsAttachmentBackWithNothingOpenOnIt) {
  Exec("CREATE TABLE SRC (N INTEGER)");
  auto source = std::make_shared<KeepingSource>();
  TIBRDATABASE pooled;
  pooled.SetDatabaseName(database_->ConnectionString());
  pooled.SetAttachmentSource(source);
  // Commit as the close action means the row inserted below must survive Close.
  pooled.SetCloseAction(TIBRDATABASE::CloseAction::Commit);
  // The server's view of an attachment's transactions and statements.
  auto openOn = [&](int64_t id, const char* table) {
    TIBRQuery q(db_);
    q.SetSQL(std::string("SELECT COUNT(*) FROM ") + table + " WHERE MON$ATTACHMENT_ID = :ID");
    q.SetParamInteger("ID", id);
    q.Open();
    const int64_t n = q.AsInteger(0);
    db_.Commit();
    return n;
  };

  pooled.Open();
  const int64_t id = pooled.AttachmentId();
  TIBRQuery insert(pooled);
  insert.SetSQL("INSERT INTO SRC (N) VALUES (1) RETURNING N");
  // An INSERT with RETURNING runs as a cursor, yet it writes a row that must be committed.
  insert.Open();  // a read that writes
  TIBRQuery cursor(pooled);
  cursor.SetSQL("SELECT N FROM SRC");
  cursor.Open();  // left open
  // The server shows exactly one transaction on that attachment while the cursors are open.
  EXPECT_EQ(openOn(id, "MON$TRANSACTIONS"), 1);
  pooled.Close();
  EXPECT_EQ(source->released, 1);
  ASSERT_TRUE(source->kept.Attached());
  // The attachment handed back is the same one the connection used.
  EXPECT_EQ(source->kept.Id(), id);
  // Given back committed, with no transaction and no statement running.
  EXPECT_EQ(openOn(id, "MON$TRANSACTIONS"), 0);
  EXPECT_EQ(openOn(id, "MON$STATEMENTS"), 0);
  // The returned row was committed, so the suite's own connection sees it.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SRC"), "1");

  // The next Open takes it again; the queries prepare anew on it.
  pooled.Open();
  EXPECT_EQ(pooled.AttachmentId(), id);
  // The second Open acquired again and got the kept attachment with the same id.
  EXPECT_EQ(source->acquired, 2);
  // cursor prepares again on the reacquired attachment and finds the committed row.
  cursor.Open();
  EXPECT_FALSE(cursor.Eof());
  pooled.Close();

  // A dead attachment (killed by an administrator) is not given back alive.
  pooled.Open();
  TIBRQuery killer(db_);
  // Deleting the attachment's row in the monitoring table ends that attachment on the server.
  killer.SetSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(id));
  killer.ExecSQL();
  db_.Commit();
  TIBRQuery probe(pooled);
  probe.SetSQL("SELECT 1 FROM RDB$DATABASE");
  EXPECT_THROW(probe.Open(), EDatabaseError);
  pooled.Close();  // never throws
  // One release per Close, so three Close calls make 3.
  EXPECT_EQ(source->released, 3);
  // The dead attachment still comes back through Release, and Alive reports it as dead.
  EXPECT_FALSE(source->kept.Alive());
}

TEST_F(IBTarvoDb, CloseCommitsOrRollsBackAsItsCloseActionSays) {
  Exec("CREATE TABLE CLOSEACT (N INTEGER)");
  // The Rollback pass drops its row and the Commit pass keeps its row, so exactly one remains.
  for (const auto action : {TIBRDATABASE::CloseAction::Rollback, TIBRDATABASE::CloseAction::Commit}) {
    TIBRDATABASE c;
    c.SetDatabaseName(database_->ConnectionString());
    c.SetCloseAction(action);
    TIBRQuery q(c);
    q.SetSQL("INSERT INTO CLOSEACT (N) VALUES (1)");
    q.ExecSQL();
    c.Close();
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM CLOSEACT"), "1");
}

TEST_F(IBTarvoDb, CursorsEndWithTheTransactionButNotWithRetainingCommit) {
  Exec("CREATE TABLE CUR (N INTEGER)");
  Exec(
      "INSERT INTO CUR SELECT 1 FROM RDB$DATABASE UNION ALL SELECT 2 FROM RDB$DATABASE"
      " UNION ALL SELECT 3 FROM RDB$DATABASE");
  TIBRQuery q(db_);
  q.SetSQL("SELECT N FROM CUR ORDER BY N");
  q.Open();
  EXPECT_EQ(q.AsInteger(0), 1);
  // A retaining commit leaves the open cursor usable, and the next row arrives.
  db_.CommitRetaining();
  q.Next();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.AsInteger(0), 2);
  // A full Commit closes the cursor. The query becomes inactive and reports Eof.
  db_.Commit();
  EXPECT_FALSE(q.Active());
  EXPECT_TRUE(q.Eof());
  q.Next();  // harmless on a closed query
  q.Open();  // and the query opens again in a new transaction
  int n = 0;
  for (; !q.Eof(); q.Next()) ++n;
  EXPECT_EQ(n, 3);
}

// A trigger exception carrying non-ASCII text must come back unchanged, on a line of its own,
// along with the exception's name and a nonzero error code.
TEST_F(IBTarvoDb, TriggerExceptionTextArrivesIntact) {
  Exec("CREATE TABLE TRG (N INTEGER)");
  // These statements go through the test database helper rather than the layer under test.
  database_->Execute("CREATE EXCEPTION E_TARVO 'Allgemeiner Fehler'");
  database_->Execute(
      "CREATE TRIGGER TRG_BI FOR TRG BEFORE INSERT AS BEGIN "
      "IF (NEW.N < 0) THEN EXCEPTION E_TARVO 'ERR:Bitte prüfen Sie die Menge (größer 0)'; END");
  TIBRQuery q(db_);
  q.SetSQL("INSERT INTO TRG VALUES (:N)");
  q.SetParamInteger("N", -1);
  try {
    q.ExecSQL();
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    const std::string text = e.what();
    // The surrounding newlines show the message sits on its own line of the joined status text.
    EXPECT_THAT(text, HasSubstr("\nERR:Bitte prüfen Sie die Menge (größer 0)\n")) << text;
    EXPECT_THAT(text, HasSubstr("E_TARVO"));
    EXPECT_NE(e.GdsCode(), 0);
  }
  q.SetParamInteger("N", 1);
  // The failed insert leaves the connection usable, and the next one affects one row.
  q.ExecSQL();  // the connection is fine afterwards
  EXPECT_EQ(q.RowsAffected(), 1);
}

TEST_F(IBTarvoDb, StatementErrorsCarryTheServersText) {
  struct Case {
    const char* sql;
    const char* fragment;
  };
  // Parse, metadata and runtime errors each carry a recognisable piece of the server's text.
  const Case cases[] = {
      {"SELEKT 1 FROM RDB$DATABASE", "Token unknown"},
      {"SELECT * FROM KEINE_TABELLE", "KEINE_TABELLE"},
      {"SELECT 1/0 FROM RDB$DATABASE", "divide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TIBRQuery q(db_);
    q.SetSQL(c.sql);
    try {
      q.Open();
      FAIL() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.fragment));
    }
    // A failed Open leaves the query inactive.
    EXPECT_FALSE(q.Active());
  }
  TIBRQuery q(db_);
  q.SetSQL("SELECT 1 AS EINS FROM RDB$DATABASE");
  q.Open();
  EXPECT_EQ(q.FieldName(0), "EINS");
  // FieldIndex ignores case and gives -1 for a missing name.
  EXPECT_EQ(q.FieldIndex("eins"), 0);
  EXPECT_EQ(q.FieldIndex("zwei"), -1);
  // Index 1 is past the single column and -1 is below 0. Both throw instead of reading.
  EXPECT_THROW(q.AsText(1), EDatabaseError);
  EXPECT_THROW(q.AsText(-1), EDatabaseError);
}

// Destroying the connection object closes the open query. A later Open throws because the query no
// longer has a connection.
TEST_F(IBTarvoDb, QueryOutlivingItsConnectionObjectRaises) {
  auto db = std::make_unique<TIBRDATABASE>();
  db->SetDatabaseName(database_->ConnectionString());
  TIBRQuery q(*db);
  q.SetSQL("SELECT 1 FROM RDB$DATABASE");
  q.Open();
  db.reset();
  EXPECT_FALSE(q.Active());
  EXPECT_THROW(q.Open(), EDatabaseError);
}

TEST_F(IBTarvoDb, LargeBlobsStreamInSegments) {
  Exec("CREATE TABLE BIG (B BLOB SUB_TYPE 0)");
  // A 50 MiB and 17-byte blob. The pattern depends on the 4096-byte block index as well as the
  // position, so a chunk out of place would likely show up as a mismatch.
  const size_t size = 50u * 1024 * 1024 + 17;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
  {
    TIBRQuery q(db_);
    q.SetSQL("INSERT INTO BIG VALUES (:B)");
    q.SetParamBlob("B", bytes);
    q.ExecSQL();
    db_.Commit();
  }
  TIBRQuery q(db_);
  q.SetSQL("SELECT B FROM BIG");
  q.Open();
  size_t offset = 0, largest = 0;
  bool same = true;
  q.ReadBlob(0, [&](std::string_view chunk) {
    largest = std::max(largest, chunk.size());
    // Each chunk is compared with the matching slice of the original, and a chunk running past the
    // end counts as a mismatch.
    if (offset + chunk.size() > size || bytes.compare(offset, chunk.size(), chunk) != 0) same = false;
    offset += chunk.size();
  });
  EXPECT_EQ(offset, size);
  EXPECT_TRUE(same);
  // No chunk is larger than 32 KiB.
  EXPECT_LE(largest, 32u * 1024);
  EXPECT_TRUE(q.AsBytes(0) == bytes);
}

// Records what it was asked and answers as told.
class RecordingValidator : public IValidator {
 public:
  // Records the message number and the SQL, writes answerText into the out text, and answers
  // accept.
  bool Validate(int message, const TIBRQuery& query, std::string& meldung) override {
    messages.push_back(message);
    statements.push_back(query.SQL());
    meldung = answerText;
    return accept;
  }
  bool accept = true;
  std::string answerText;
  std::vector<int> messages;
  std::vector<std::string> statements;
};

TEST_F(IBTarvoDb, ValidatorIsAskedBeforeInsertsAndUpdates) {
  Exec("CREATE TABLE VAL (N INTEGER)");
  auto validator = std::make_shared<RecordingValidator>();
  SetValidator(validator);
  // Reset clears the process-wide validator even when an assertion ends the test early, so later
  // tests run without it.
  struct Reset {
    ~Reset() { SetValidator(nullptr); }
  } reset;

  TIBRQuery q(db_);
  q.SetSQL("INSERT INTO VAL VALUES (1)");
  q.ExecSQL();
  q.SetSQL("UPDATE VAL SET N = 2");
  q.ExecSQL();
  q.SetSQL("SELECT N FROM VAL");
  q.Open();
  q.SetSQL("DELETE FROM VAL WHERE N = 99");
  q.ExecSQL();
  q.SetSQL("/* neu */ INSERT INTO VAL VALUES (7) RETURNING N");
  q.ExecSQL();
  EXPECT_EQ(q.AsInteger(0), 7);
  q.SetSQL("-- korrigieren\nUPDATE VAL SET N = 2 WHERE N = 7 RETURNING N");
  q.ExecSQL();
  // Inserts ask with 2015 and updates with 2014, even when a comment comes first or the statement
  // has RETURNING. The SELECT and the DELETE ask nothing.
  EXPECT_EQ(validator->messages, (std::vector<int>{2015, 2014, 2015, 2014}));
  // The validator sees the SQL as it was set.
  EXPECT_EQ(validator->statements[0], "INSERT INTO VAL VALUES (1)");

  // A veto with a text, and a silent one: nothing is written.
  validator->accept = false;
  validator->answerText = "Nicht erlaubt";
  // A veto with text throws EValidationError carrying that text. A veto with empty text throws
  // EAbort.
  q.SetSQL("INSERT INTO VAL VALUES (3)");
  try {
    q.ExecSQL();
    FAIL() << "no veto";
  } catch (const EValidationError& e) {
    EXPECT_STREQ(e.what(), "Nicht erlaubt");
  }
  validator->answerText.clear();
  q.SetSQL("UPDATE VAL SET N = 4");
  EXPECT_THROW(q.ExecSQL(), EAbort);

  // Tag -999 keeps the validator out.
  const size_t asked = validator->messages.size();
  // A query tagged -999 skips the validator entirely.
  q.SetTag(-999);
  q.SetSQL("INSERT INTO VAL VALUES (5)");
  q.ExecSQL();
  EXPECT_EQ(validator->messages.size(), asked);
  db_.Commit();

  q.SetSQL("SELECT N FROM VAL ORDER BY N");
  std::string rows;
  for (q.Open(); !q.Eof(); q.Next()) rows += q.AsText(0) + ";";
  // Row 1 became 2 and row 7 became 2. The vetoed 3 and 4 never ran, and 5 went in untouched.
  EXPECT_EQ(rows, "2;2;5;");  // neither vetoed statement was run
}

TEST(IBTarvoConnectDb, ConnectionFailuresCarryTheServersText) {
  TestDatabase database(TestDatabase::Schema::None);
  struct Case {
    std::string connection;
    const char* fragment;
  };
  // A missing file, a port with nothing listening, and an empty name each fail with recognisable
  // text.
  const Case cases[] = {
      {"localhost/3050:/var/lib/firebird/3.0/data/tarvo/gibt-es-nicht.fdb", "gibt-es-nicht.fdb"},
      {"localhost/1:" + database.Path(), "network request"},  // nothing listens there
      {"", "No database name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    TIBRDATABASE db;
    db.SetDatabaseName(c.connection);
    try {
      db.Open();
      FAIL() << "connected";
    } catch (const EDatabaseError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.fragment));
    }
    EXPECT_FALSE(db.Connected());
  }
  // A wrong password, through the attachment the connection uses.
  detail::Attachment attachment;
  try {
    // A wrong password fails inside Attach. The zeroed handle leaves the attachment reporting that
    // it is not attached.
    attachment.Attach(database.ConnectionString(), "SYSDBA", "falsch");
    FAIL() << "connected";
  } catch (const EDatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("password"));
  }
  EXPECT_FALSE(attachment.Attached());

  TIBRDATABASE db;
  db.SetDatabaseName(database.ConnectionString());
  db.Open();
  EXPECT_TRUE(db.Connected());
  // Opening an open connection does nothing, and closing a closed one does not throw.
  db.Open();  // no-op
  db.Close();
  db.Close();
  EXPECT_FALSE(db.Connected());
}

}  // namespace
}  // namespace tarvo::db
