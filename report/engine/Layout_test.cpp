/*
 * Tests the layout engine end to end. Each test puts tables into MemoryData, keyed by SQL text,
 * and reads an XML template with Run, which builds a ReportEngine and prepares it. It then checks
 * the prepared pages' text runs, boxes and images, and their positions. Texts, RunOf and Contains
 * look up text on one page; NumberAfter reads German-formatted numbers back. The position checks
 * use a page height of 297 mm, the given margins and the band heights.
 */
#include "report/engine/Layout.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "report/engine/DisplayFormat.h"
#include "report/engine/TextMeasure.h"
#include "report/testing/ReportTestSupport.h"

namespace tarvo::report {
namespace {

// Rows by SQL text; records what each query was asked with.
class MemoryData : public IDataProvider {
 public:
  // Each entry builds its table from the bound parameters, so a detail query can return rows that
  // depend on the current master row.
  std::map<std::string, std::function<Table(const std::vector<BoundParam>&)>> tables;
  // Every query is appended here in order with its parameters, so tests can check how often a data
  // set was queried and with which values.
  std::vector<std::pair<std::string, std::vector<BoundParam>>> calls;
  Table Query(const std::string& sql, const std::vector<BoundParam>& params) override {
    calls.emplace_back(sql, params);
    auto it = tables.find(sql);
    // An unknown SQL text throws std::runtime_error; ScriptsCanCancelSkipBandsAndFail expects this
    // to reach the caller of Run.
    if (it == tables.end()) throw std::runtime_error("Unbekannte Tabelle in " + sql);
    return it->second(params);
  }
};

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureGuiApplication(); }
  // German settings use '.' to group thousands and ',' for decimals; expectations such as
  // "10.890,00" depend on them.
  FormatSettings fs = FormatSettings::German();
  MemoryData data;

  // Replaces report and engine on each call, so one test may run several templates. expectComplete
  // is false where a script cancels. A mismatch only fails the EXPECT, and the pages prepared so
  // far are still returned.
  PreparedReport Run(const std::string& xml, bool expectComplete = true) {
    report = ReadTemplate(xml, nullptr);
    engine = std::make_unique<ReportEngine>(report, data, fs, nullptr);
    EXPECT_EQ(engine->Prepare(), expectComplete);
    return engine->Prepared();
  }
  // The text of each line; the runs of a formatted line are one text.
  static std::vector<std::string> Texts(const PreparedPage& p) {
    std::vector<std::string> out;
    const PreparedItem* last = nullptr;
    for (const auto& i : p.items)
      if (i.kind == PreparedItem::Kind::TextRun) {
        // A run marked joined continues the line of the previous text run; JoinedText gives what
        // is appended for it, given that previous run.
        if (i.joined && last)
          out.back() += JoinedText(*last, i);
        else
          out.push_back(i.text);
        // last tracks the previous text run only, so other kinds of items between two runs do not
        // break a line.
        last = &i;
      }
    return out;
  }
  // Finds the first run whose own text matches exactly, so one word of a formatted line, such as
  // "fett", can be found alone.
  static const PreparedItem* RunOf(const PreparedPage& p, const std::string& text) {
    for (const auto& i : p.items)
      if (i.kind == PreparedItem::Kind::TextRun && i.text == text) return &i;
    return nullptr;
  }
  static bool Contains(const PreparedPage& p, const std::string& text) {
    for (const auto& t : Texts(p))
      if (t == text) return true;
    return false;
  }
  ReportDef report;
  std::unique_ptr<ReportEngine> engine;
};

// Row i holds POS i (integer), TEXT "Leistung i" and BETRAG i * 1.5 (float), so three rows carry
// 1.5, 3.0 and 4.5.
Table Positions(int n) {
  Table t;
  t.columns = {"POS", "TEXT", "BETRAG"};
  for (int i = 1; i <= n; ++i) t.rows.push_back({Value(i), Value("Leistung " + std::to_string(i)), Value(i * 1.5)});
  return t;
}

TEST_F(LayoutTest, MasterRowsFlowOverPagesBetweenHeaderAndFooter) {
  data.tables["POS"] = [](const std::vector<BoundParam>&) { return Positions(120); };
  // Pages are 297 mm high with 10 mm margins, so 120 rows of 6 mm cannot fit on one page and must
  // flow between header and footer.
  PreparedReport r = Run(R"X(<report>
    <dataset name="Pos" sql="POS"/>
    <page margin="10">
      <band type="pageheader" height="10"><text width="100" height="6">Kopf [PAGE]</text></band>
      <band type="title" height="20"><text width="100" height="6">Titel</text></band>
      <band type="masterdata" dataset="Pos" height="6">
        <text width="60" height="6">[Pos.TEXT]</text>
        <text left="100" width="40" height="6" align="right" format="number:2">[Pos.BETRAG]</text>
      </band>
      <band type="summary" height="8"><text width="100" height="6" format="number:2">Summe [SUM("Pos", "BETRAG")] in [COUNT("Pos")]</text></band>
      <band type="pagefooter" height="8"><text width="100" height="6">Seite [PAGE] von [TOTALPAGES]</text></band>
    </page></report>)X");
  // 120 rows of 6 mm need at least three pages at this page height.
  ASSERT_GE(r.pages.size(), 3u);
  const size_t n = r.pages.size();
  int next = 1;
  for (size_t p = 0; p < n; ++p) {
    const auto& page = r.pages[p];
    EXPECT_TRUE(Contains(page, "Kopf " + std::to_string(p + 1))) << p;
    // TOTALPAGES must equal the final page count on every page, including pages laid out before
    // the last one existed.
    EXPECT_TRUE(Contains(page, "Seite " + std::to_string(p + 1) + " von " + std::to_string(n))) << p;
    // The title band prints only on the first page.
    EXPECT_EQ(Contains(page, "Titel"), p == 0);
    for (const auto& i : page.items) {
      if (i.kind != PreparedItem::Kind::TextRun) continue;
      // rfind with position 0 tests for the prefix only.
      if (i.text.rfind("Leistung ", 0) == 0) {
        // Rows stay in order, each exactly once, above the footer.
        EXPECT_EQ(i.text, "Leistung " + std::to_string(next));
        ++next;
        // A row must end above the page footer: 297 minus the 10 mm margin minus 8 mm of footer,
        // with 0.01 allowed for rounding.
        EXPECT_LE(i.y + i.h, 297 - 10 - 8 + 0.01);
        // A row must start below the 10 mm margin plus the 10 mm page header.
        EXPECT_GE(i.y, 10 + 10 - 0.01);
      }
    }
  }
  // next ends at 121 only if rows 1 to 120 each appeared once, in order.
  EXPECT_EQ(next, 121);
  // 1.5 * (1 + ... + 120) = 10890, in the locale's form.
  EXPECT_TRUE(Contains(r.pages.back(), "Summe 10.890,00 in 120,00"));
  // The first row's 1.5, formatted with number:2 in German, appears on page 1.
  EXPECT_TRUE(Contains(r.pages.front(), "1,50"));
}

TEST_F(LayoutTest, DetailRowsFollowTheirMasterWithParametersFromIt) {
  data.tables["KOPF"] = [](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"NR", "GRUPPE"};
    t.rows = {{Value(1), Value("A")}, {Value(2), Value("A")}, {Value(3), Value("B")}};
    return t;
  };
  data.tables["POS"] = [](const std::vector<BoundParam>& p) {
    Table t;
    t.columns = {"TEXT"};
    // The first bound parameter is NR, taken from Kopf.NR; master row N gets N detail rows,
    // numbered N.0 to N.(N-1).
    const int64_t nr = p.at(0).value.Integer();
    for (int i = 0; i < nr; ++i) t.rows.push_back({Value("pos " + std::to_string(nr) + "." + std::to_string(i))});
    return t;
  };
  PreparedReport r = Run(R"X(<report>
    <dataset name="Kopf" sql="KOPF"/>
    <dataset name="Pos" sql="POS"><param name="NR" type="integer" expression="Kopf.NR"/></dataset>
    <page>
      <band type="groupheader" condition="Kopf.GRUPPE" height="5"><text width="50" height="5">Gruppe [Kopf.GRUPPE]</text></band>
      <band type="masterdata" dataset="Kopf" height="5"><text width="50" height="5">Kopf [Kopf.NR] Zeile [LINE]</text></band>
      <band type="detaildata" dataset="Pos" height="5"><text width="50" height="5">[Pos.TEXT]</text></band>
      <band type="groupfooter" height="5"><text width="50" height="5">Ende [Kopf.GRUPPE] nach [Kopf.NR]</text></band>
    </page></report>)X");
  ASSERT_EQ(r.pages.size(), 1u);
  // LINE counts master rows across groups without restarting. Each group footer still sees its
  // group's last master row, so it shows "nach 2" and "nach 3".
  EXPECT_EQ(Texts(r.pages[0]),
            (std::vector<std::string>{"Gruppe A", "Kopf 1 Zeile 1", "pos 1.0", "Kopf 2 Zeile 2", "pos 2.0", "pos 2.1",
                                      "Ende A nach 2", "Gruppe B", "Kopf 3 Zeile 3", "pos 3.0", "pos 3.1", "pos 3.2",
                                      "Ende B nach 3"}));
  // The detail query ran once per master row, with that row's number.
  ASSERT_EQ(data.calls.size(), 4u);
  // Call 0 is KOPF; calls 1 to 3 are POS for master rows 1, 2 and 3. The integer parameter arrives
  // as an int64 value.
  EXPECT_EQ(data.calls[3].first, "POS");
  EXPECT_EQ(data.calls[3].second.at(0).value, Value(int64_t{3}));
}

TEST_F(LayoutTest, AGrowingBandBreaksAcrossPagesWithoutLosingLines) {
  std::string lines;
  // 150 lines in one field, far more than one page holds, in a band designed 5 mm high.
  for (int i = 1; i <= 150; ++i) lines += "Zeile " + std::to_string(i) + "\n";
  // Captures lines by reference; the lambda only runs inside Run, while lines is alive.
  data.tables["T"] = [&](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"LANG"};
    t.rows = {{Value(lines)}};
    return t;
  };
  PreparedReport r = Run(R"X(<report><dataset name="T" sql="T"/>
    <page margin="10">
      <band type="masterdata" dataset="T" height="5">
        <text width="80" height="5" stretch="true" frame="all">[T.LANG]</text>
      </band>
      <band type="pagefooter" height="10"><text width="50" height="5">Fuß</text></band>
    </page></report>)X");
  ASSERT_GE(r.pages.size(), 2u);
  int next = 1;
  for (const auto& page : r.pages) {
    double boxBottom = 0;
    for (const auto& i : page.items) {
      // The lowest edge of any box on the page is where the frame's piece on that page ends.
      if (i.kind == PreparedItem::Kind::Box) boxBottom = std::max(boxBottom, i.y + i.h);
      if (i.kind == PreparedItem::Kind::TextRun && i.text != "Fuß") {
        EXPECT_EQ(i.text, "Zeile " + std::to_string(next++));
        // Each text line ends above the 10 mm margin and 10 mm footer.
        EXPECT_LE(i.y + i.h, 297 - 10 - 10 + 0.01);
      }
    }
    EXPECT_GT(boxBottom, 0);  // the frame continues on every page
    EXPECT_LE(boxBottom, 297 - 10 - 10 + 0.01);
  }
  // All 150 lines appear once and in order across the pages.
  EXPECT_EQ(next, 151);
}

TEST_F(LayoutTest, ScriptsCanCancelSkipBandsAndFail) {
  data.tables["T"] = [](const std::vector<BoundParam>&) { return Positions(3); };
  // "%s" marks where with() puts the band's beforeprint script; with() also wraps the report-level
  // script around the template.
  const std::string body = R"X(<dataset name="T" sql="T"/><page>
      <band type="masterdata" dataset="T" height="5" beforeprint="%s"><text width="50" height="5">[T.TEXT]</text></band>
    </page>)X";
  auto with = [&](const std::string& script, const std::string& before) {
    std::string b = body;
    b.replace(b.find("%s"), 2, before);
    return "<report><script>" + script + "</script>" + b + "</report>";
  };
  // Cancel in the report script: nothing is prepared further.
  PreparedReport r = Run(with("Cancel()", ""), false);
  EXPECT_TRUE(r.pages.empty());
  // Cancel while a band prints.
  Run(with("", "if T.POS == 2 then Cancel() end"), false);
  // false from a band script skips that band only.
  r = Run(with("", "return T.POS ~= 2"));
  EXPECT_EQ(Texts(r.pages.at(0)), (std::vector<std::string>{"Leistung 1", "Leistung 3"}));
  // Errors in scripts, expressions and data sets propagate.
  EXPECT_THROW(Run(with("local x = nil; x.y = 1", "")), EScriptError);
  // "[1 +]" is an incomplete expression in a text object.
  EXPECT_THROW(Run(R"X(<report><page><band type="title" height="5"><text>[1 +]</text></band></page></report>)X"),
               EScriptError);
  // MemoryData throws for the unknown SQL "NIRGENDS". EXPECT_THROW accepts std::runtime_error or
  // any type derived from it.
  EXPECT_THROW(Run(R"X(<report><dataset name="X" sql="NIRGENDS"/></report>)X"), std::runtime_error);
}

TEST_F(LayoutTest, PageBandsPrintOnTheirPagesAndObeyTheirScripts) {
  data.tables["POS"] = [](const std::vector<BoundParam>&) { return Positions(120); };
  // Page bands choose their pages by pages="first", "notfirst", "last" and "notlast", or by a
  // beforeprint script that may return false for the current PAGE.
  PreparedReport r = Run(R"X(<report>
    <dataset name="Pos" sql="POS"/>
    <page>
      <band type="pageheader" height="30" pages="first"><text width="100" height="6">Briefkopf</text></band>
      <band type="pageheader" height="8" pages="notfirst"><text width="100" height="6">Fortsetzung [PAGE]</text></band>
      <band type="pageheader" height="6" beforeprint="return PAGE == 2"><text width="100" height="6">Nur zwei</text></band>
      <band type="masterdata" dataset="Pos" height="6"><text width="60" height="6">[Pos.TEXT]</text></band>
      <band type="pagefooter" height="6" pages="notlast"><text width="100" height="6">Weiter auf Seite [PAGE + 1]</text></band>
      <band type="pagefooter" height="6" pages="last"><text width="100" height="6">Ende</text></band>
      <band type="pagefooter" height="6" beforeprint="return PAGE ~= 1"><text width="100" height="6">Seite [PAGE]</text></band>
    </page></report>)X");
  ASSERT_GE(r.pages.size(), 3u);
  const size_t n = r.pages.size();
  for (size_t p = 0; p < n; ++p) {
    const auto& page = r.pages[p];
    const std::string no = std::to_string(p + 1);
    EXPECT_EQ(Contains(page, "Briefkopf"), p == 0) << p;
    EXPECT_EQ(Contains(page, "Fortsetzung " + no), p > 0) << p;
    EXPECT_EQ(Contains(page, "Nur zwei"), p == 1) << p;
    // [PAGE + 1] is evaluated on every page but the last, naming the next page.
    EXPECT_EQ(Contains(page, "Weiter auf Seite " + std::to_string(p + 2)), p + 1 < n) << p;
    EXPECT_EQ(Contains(page, "Ende"), p + 1 == n) << p;
    // The last footer's script skips page 1 only.
    EXPECT_EQ(Contains(page, "Seite " + no), p > 0) << p;
  }
  // A page header script that cancels stops the preparation.
  Run(R"X(<report><page><band type="pageheader" height="5" beforeprint="Cancel()"/>
      <band type="title" height="5"/></page></report>)X",
      false);
}

TEST_F(LayoutTest, NullFieldsReadAsEmptyTextOrZeroByTheirType) {
  data.tables["B"] = [](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"NAME", "ANZAHL", "BETRAG", "DATUM", "ZUSATZ"};
    // Four types for five columns: ZUSATZ has no type. Nulls in typed columns read as empty text
    // or zero, and the untyped null still concatenates as empty text.
    t.types = {DataType::String, DataType::Integer, DataType::Float, DataType::DateTime};  // ZUSATZ: none
    t.rows.push_back({Value(), Value(), Value(), Value(), Value()});
    t.rows.push_back({Value("Ott"), Value(2), Value(1.5), Value(DateTime{2024, 2, 29, 0, 0, 0, 0}), Value("z")});
    return t;
  };
  PreparedReport r = Run(R"X(<report>
    <dataset name="B" sql="B"/>
    <page><band type="masterdata" dataset="B" height="6">
      <text width="190" height="6">N=[B.NAME .. "!"] A=[B.ANZAHL + 1] S=[B.BETRAG * 2] D=[B.DATUM]| Z=[B.ZUSATZ .. "|"] leer=[ISNULL("B", "NAME")]</text>
    </band></page></report>)X");
  const auto texts = Texts(r.pages.at(0));
  ASSERT_EQ(texts.size(), 2u);
  // Row 1, all null: NAME gives "" .. "!" = "!", ANZAHL gives 0 + 1 = 1, BETRAG gives 0 * 2 = 0,
  // DATUM is empty, and ZUSATZ gives "|". ISNULL still sees the null and gives True.
  EXPECT_EQ(texts[0], "N=! A=1 S=0 D=| Z=| leer=True");
  // Row 2: 2 + 1 = 3 and 1.5 * 2 = 3. The date prints as dd.mm.yyyy under German settings.
  EXPECT_EQ(texts[1], "N=Ott! A=3 S=3 D=29.02.2024| Z=z| leer=False");
}

// The number after `prefix` in the page's texts; -1 when none has it.
double NumberAfter(const std::vector<std::string>& texts, const std::string& prefix) {
  // Uses the first text that starts with prefix and returns -1 when none does.
  for (const auto& t : texts)
    if (t.rfind(prefix, 0) == 0) {
      std::string n;
      for (char ch : t.substr(prefix.size()))
        if (ch != '.') n += ch == ',' ? '.' : ch;  // German number: "3.622,50"
      return std::stod(n);
    }
  return -1;
}

TEST_F(LayoutTest, LongTablesRepeatTheirColumnHeaderAndCarryTheirTotals) {
  data.tables["POS"] = [](const std::vector<BoundParam>&) { return Positions(150); };
  // Laufend has no function and no reset, so it sums over all rows; Seite restarts each page.
  // Zeilen counts rows without an expression. Min, max and avg read the integer POS.
  PreparedReport r = Run(R"X(<report>
    <dataset name="Pos" sql="POS"/>
    <totals>
      <total name="Laufend" dataset="Pos" expression="Pos.BETRAG"/>
      <total name="Seite" dataset="Pos" expression="Pos.BETRAG" reset="page"/>
      <total name="Zeilen" function="count" dataset="Pos"/>
      <total name="Kleinste" function="min" dataset="Pos" expression="Pos.POS"/>
      <total name="Groesste" function="max" dataset="Pos" expression="Pos.POS"/>
      <total name="Schnitt" function="avg" dataset="Pos" expression="Pos.POS"/>
    </totals>
    <page>
      <band type="pageheader" height="6" pages="notfirst"><text width="100" height="6" format="number:2">Übertrag [Laufend]</text></band>
      <band type="title" height="40"><text width="100" height="6">Rechnung</text></band>
      <band type="columnheader" height="6"><text width="100" height="6">Pos Leistung Betrag</text></band>
      <band type="masterdata" dataset="Pos" height="6"><text width="60" height="6">[Pos.TEXT]</text></band>
      <band type="summary" height="6"><text width="190" height="6">n=[Zeilen] min=[Kleinste] max=[Groesste] avg=[Schnitt] sum=[Laufend]</text></band>
      <band type="pagefooter" height="6"><text width="100" height="6" format="number:2">Seitensumme [Seite]</text></band>
      <band type="pagefooter" height="6" pages="notlast"><text width="100" height="6" format="number:2">Übertrag [Laufend]</text></band>
    </page></report>)X");
  ASSERT_GE(r.pages.size(), 3u);
  double carried = 0;
  for (size_t p = 0; p < r.pages.size(); ++p) {
    const auto texts = Texts(r.pages[p]);
    // The header of the columns heads every page, right after the page header.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Pos Leistung Betrag"), 1) << p;
    if (p > 0) {
      // A continued page opens with the carry-over of all previous pages: carried does not yet
      // include this page's rows.
      EXPECT_EQ(texts.at(0), "Übertrag " + FormatValue(Value(carried), "number:2", fs)) << p;
      EXPECT_EQ(texts.at(1), "Pos Leistung Betrag") << p;
    }
    // The page's sum is the sum of the rows on it; the carry-over at its
    // foot is the running total and reappears at the next page's head.
    double rows = 0;
    for (const auto& t : texts)
      if (t.rfind("Leistung ", 0) == 0 && t.find(' ', 9) == std::string::npos) rows += std::stoi(t.substr(9)) * 1.5;
    EXPECT_NEAR(NumberAfter(texts, "Seitensumme "), rows, 0.001) << p;
    carried += rows;
    std::vector<std::string> carry;
    for (const auto& t : texts)
      if (t.rfind("Übertrag ", 0) == 0) carry.push_back(t);
    const bool last = p + 1 == r.pages.size();
    // The first page has no carry-over at its head, and the last page has none at its foot.
    ASSERT_EQ(carry.size(), (p > 0 ? 1u : 0u) + (last ? 0u : 1u)) << p;
    if (!last) {
      EXPECT_EQ(carry.back(), "Übertrag " + FormatValue(Value(carried), "number:2", fs)) << p;
    }
  }
  // n = 150; min 1 and max 150 stay integers. avg = (1 + 150) / 2 = 75.5; sum = 1.5 * 11325 =
  // 16987.5. No format is set, so the values show without grouping dots.
  EXPECT_TRUE(Contains(r.pages.back(), "n=150 min=1 max=150 avg=75,5 sum=16987,5"));
}

TEST_F(LayoutTest, TotalsPerGroupPerMasterRowAndOverNothing) {
  data.tables["POS"] = [](const std::vector<BoundParam>&) { return Positions(6); };
  data.tables["LEER"] = [](const std::vector<BoundParam>&) { return Positions(0); };
  data.tables["DET"] = [](const std::vector<BoundParam>& p) {
    // Det gets as many rows as the master's POS, so Teile for master n sums 1 to n.
    Table t = Positions(static_cast<int>(p.at(0).value.ToNumber()));  // as many rows as the master's POS
    return t;
  };
  PreparedReport r = Run(R"X(<report>
    <dataset name="Pos" sql="POS"/><dataset name="Leer" sql="LEER"/>
    <dataset name="Det" sql="DET"><param name="N" type="integer" expression="Pos.POS"/></dataset>
    <totals>
      <total name="Gruppe" dataset="Pos" expression="Pos.POS" reset="group"/>
      <total name="Teile" dataset="Det" expression="Det.POS" reset="master"/>
      <total name="Nichts" dataset="Leer" expression="Leer.POS"/>
      <total name="NichtsMax" function="max" dataset="Leer" expression="Leer.POS"/>
      <total name="NichtsSchnitt" function="avg" dataset="Leer" expression="Leer.POS"/>
    </totals>
    <page>
      <band type="groupheader" height="5" condition="Pos.POS &lt;= 3"/>
      <band type="masterdata" dataset="Pos" height="5"/>
      <band type="detaildata" dataset="Det" height="0"/>
      <band type="groupfooter" height="5"><text width="100" height="5">Gruppe [Gruppe] Teile [Teile]</text></band>
      <band type="masterdata" dataset="Leer" height="5"/>
      <band type="summary" height="5"><text width="100" height="5">leer [Nichts]|[NichtsMax]|[NichtsSchnitt]|</text></band>
    </page></report>)X");
  // Groups 1-3 and 4-6; the footer's detail total covers the last master row's positions.
  EXPECT_EQ(Texts(r.pages.at(0)), (std::vector<std::string>{"Gruppe 6 Teile 6", "Gruppe 15 Teile 21", "leer 0|||"}));
}

TEST_F(LayoutTest, BandsKeepWithTheNextShrinkAndDropEmptyLines) {
  data.tables["A"] = [](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"NAME", "ZUSATZ", "ORT"};
    // ZUSATZ is an empty string, not null. skipemptylines drops that line, and the shrinking band
    // that only shows it takes no height.
    t.rows.push_back({Value("Ott"), Value(""), Value("Kiel")});
    return t;
  };
  data.tables["POS"] = [](const std::vector<BoundParam>&) { return Positions(40); };
  const std::string xml = R"X(<report>
    <dataset name="A" sql="A"/><dataset name="Pos" sql="POS"/>
    <page>
      <band type="title" height="4" stretch="true">
        <text width="80" height="4" stretch="true" skipemptylines="true">[A.NAME]
[A.ZUSATZ]
[A.ORT]</text>
        <text top="4" width="80" height="4">Unter der Anschrift</text>
      </band>
      <band type="title" height="10" shrink="true"><text width="80" height="10">[A.ZUSATZ]</text></band>
      <band type="title" height="5"><text width="80" height="5">Danach</text></band>
      <band type="title" height="248"/>
      <band type="title" height="8" keepwithnext="true"><text width="80" height="8">Zwischentitel</text></band>
      <band type="masterdata" dataset="Pos" height="6"><text width="80" height="6">[Pos.TEXT]</text></band>
    </page></report>)X";
  PreparedReport r = Run(xml);
  const auto& p0 = r.pages.at(0);
  auto yOf = [](const PreparedPage& p, const std::string& text) {
    for (const auto& i : p.items)
      if (i.kind == PreparedItem::Kind::TextRun && i.text == text) return i.y;
    return -1.0;
  };
  // Two address lines, no empty one between; the empty band takes no room.
  EXPECT_EQ(Texts(p0).at(0), "Ott");
  EXPECT_EQ(Texts(p0).at(1), "Kiel");
  // line is the spacing of two address lines. The next texts must follow within 1.5 of it, so
  // neither an empty line nor the 10 mm shrink band lies between.
  const double line = yOf(p0, "Kiel") - yOf(p0, "Ott");
  EXPECT_LT(yOf(p0, "Unter der Anschrift") - yOf(p0, "Kiel"), 1.5 * line);
  EXPECT_LT(yOf(p0, "Danach") - yOf(p0, "Unter der Anschrift"), 1.5 * line);
  // The sub-title does not stay alone at the foot of page 1.
  EXPECT_FALSE(Contains(p0, "Zwischentitel"));
  ASSERT_GE(r.pages.size(), 2u);
  EXPECT_EQ(Texts(r.pages[1]).at(0), "Zwischentitel");
  EXPECT_EQ(Texts(r.pages[1]).at(1), "Leistung 1");
  // Without keepwithnext it would have stayed there alone.
  std::string loose = xml;
  // Removes exactly the 20 characters of ` keepwithnext="true"`, leaving the template otherwise
  // equal.
  loose.erase(loose.find(" keepwithnext=\"true\""), 20);
  // Without keepwithnext, the sub-title is the last text on page 1 and is separated from its first
  // row.
  EXPECT_EQ(Texts(Run(loose).pages.at(0)).back(), "Zwischentitel");
}

TEST_F(LayoutTest, AColumnHeaderTallerThanThePageIsTheTemplatesError) {
  data.tables["POS"] = [](const std::vector<BoundParam>&) { return Positions(3); };
  try {
    // A 400 mm column header cannot fit on a 297 mm page, so the template is rejected.
    Run(R"X(<report><dataset name="Pos" sql="POS"/><page>
      <band type="columnheader" height="400"/>
      <band type="masterdata" dataset="Pos" height="6"/></page></report>)X");
    // Reaching this line means Run returned normally, which the test counts as a failure.
    ADD_FAILURE() << "accepted";
  } catch (const ETemplateError& e) {
    // The message must name the column header ("Spaltenkopf").
    EXPECT_NE(std::string(e.what()).find("Spaltenkopf"), std::string::npos) << e.what();
  }
}

TEST_F(LayoutTest, BrokenOrDeeplyNestedRtfFromAFieldStillPrints) {
  data.tables["R"] = [](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"RTF"};
    // Unclosed groups, 100000 nested braces and stray closing braces must still print without
    // failing.
    t.rows.push_back({Value("{\\rtf1 fett\\b offen {\\i ohne Ende")});
    t.rows.push_back({Value("{\\rtf1 " + std::string(100000, '{') + "tief" + std::string(100000, '}') + "}")});
    t.rows.push_back({Value("}}}{\\")});
    return t;
  };
  PreparedReport r = Run(R"X(<report><dataset name="R" sql="R"/><page>
    <band type="masterdata" dataset="R" height="6"><rich width="100" height="6">[R.RTF]</rich></band>
    </page></report>)X");
  ASSERT_EQ(r.pages.size(), 1u);
  const auto texts = Texts(r.pages[0]);
  // Each of the three broken values yields one line; the third's text is not checked.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "fettoffen ohne Ende");  // converted (the blank ends \b), not shown as RTF
  EXPECT_EQ(texts[1], "tief");
}

TEST_F(LayoutTest, PicturesFromFieldsMustBeImages) {
  // A 4 x 2 red PNG, twice as wide as high.
  std::string blob = reporttest::SolidImage(4, 2, Qt::red, "PNG");
  data.tables["B"] = [&](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"BILD"};
    // The second row's picture field is null.
    t.rows = {{Value(Bytes{blob})}, {Value()}};
    return t;
  };
  const std::string xml = R"X(<report><dataset name="B" sql="B"/><page>
      <band type="masterdata" dataset="B" height="20"><picture name="Logo" source="B.BILD" width="40" height="10"/></band>
    </page></report>)X";
  PreparedReport r = Run(xml);
  int images = 0;
  for (const auto& i : r.pages.at(0).items)
    if (i.kind == PreparedItem::Kind::Image) {
      ++images;
      // A 2:1 image fitted into 40 x 10 is limited by the height, which gives 20 x 10.
      EXPECT_NEAR(i.w, 20, 0.01);  // keeps its aspect inside 40 x 10
      EXPECT_NEAR(i.h, 10, 0.01);
    }
  EXPECT_EQ(images, 1);  // the empty field shows nothing
  // The table lambda holds blob by reference, so the next Run reads this new value, which is no
  // image. The error must name the object "Logo".
  blob = "GIF89a kaputt";
  try {
    Run(xml);
    ADD_FAILURE() << "a blob that is no image was accepted";
  } catch (const ETemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("Logo"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvo::report

namespace tarvo::report {
namespace {

TEST_F(LayoutTest, ObjectsGrowClipAlignAndTakeTheBandsHeight) {
  data.tables["T"] = [](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"LANG", "NULL"};
    t.rows = {{Value("eins zwei drei vier fünf sechs sieben acht neun zehn elf zwölf"), Value(0.0)}};
    return t;
  };
  // The 10 mm margin is added to each object's left and top below; objects at top 20 and 30 make
  // the band at least 35 mm high.
  PreparedReport r = Run(R"X(<report><dataset name="T" sql="T"/><page margin="10">
    <band type="masterdata" dataset="T" height="6">
      <text name="Wachsend" left="0" width="20" height="5" stretch="true">[T.LANG]</text>
      <text name="Zeile" left="30" width="40" height="5" stretch="band" frame="bottom">rechts</text>
      <text name="Fest" left="80" width="20" height="5" frame="all">[T.LANG]</text>
      <text name="Rechts" left="110" width="40" height="5" align="right">rechts</text>
      <text name="Unten" left="160" width="30" height="20" valign="bottom">unten</text>
      <text name="Null" left="0" top="30" width="30" height="5" hidezero="true">[T.NULL]x</text>
      <text name="Bleibt" left="5" top="20" width="10" height="5" shift="false">b</text>
    </band></page></report>)X");
  const auto& items = r.pages.at(0).items;
  double growBottom = 0, bandBox = 0, fixedBox = 0, fixedTextBottom = 0, right = 0, bottom = 0;
  int fixedLines = 0;
  for (const auto& i : items) {
    // Runs left of x = 30 belong to "Wachsend", apart from "x" and "b", which come from "Null" and
    // "Bleibt".
    if (i.kind == PreparedItem::Kind::TextRun && i.x < 30 && i.text != "x" && i.text != "b")
      growBottom = std::max(growBottom, i.y + i.h);
    // A box starting near x = 40 (margin 10 + left 30) is the bottom frame of "Zeile".
    if (i.kind == PreparedItem::Kind::Box && i.x > 39 && i.x < 41) bandBox = i.h;
    // A box near x = 90 is the frame of "Fest".
    if (i.kind == PreparedItem::Kind::Box && i.x > 89 && i.x < 91) fixedBox = i.h;
    // Runs between x 90 and 110 are the lines of "Fest".
    if (i.kind == PreparedItem::Kind::TextRun && i.x > 90 && i.x < 110) {
      ++fixedLines;
      fixedTextBottom = std::max(fixedTextBottom, i.y + i.h);
    }
    // Runs between x 120 and 165 belong to "Rechts", which starts at margin 10 + left 110.
    if (i.kind == PreparedItem::Kind::TextRun && i.x > 120 && i.x < 165) right = i.x + i.w;
    if (i.kind == PreparedItem::Kind::TextRun && i.text == "unten") bottom = i.y + i.h;
  }
  EXPECT_GT(growBottom, 10 + 10);  // several lines: the band grew
  // The text below the grown one moved down by the growth; the band ends with it.
  const double growth = growBottom + 0.3 - 10 - 5;
  double xTop = 0, bTop = 0;
  for (const auto& i : items) {
    if (i.kind == PreparedItem::Kind::TextRun && i.text == "x") xTop = i.y;
    if (i.kind == PreparedItem::Kind::TextRun && i.text == "b") bTop = i.y;
  }
  // "Null" at top 30 moves down by the growth; "Bleibt" at top 20 has shift="false" and keeps its
  // place.
  EXPECT_NEAR(xTop, 10 + 30 + growth + 0.3, 0.01);
  EXPECT_NEAR(bTop, 10 + 20 + 0.3, 0.01);  // shift="false" stays
  // stretch="band" gives the frame the band's height: top 30 + height 5 = 35, plus the growth.
  EXPECT_NEAR(bandBox, 35 + growth, 0.01);
  EXPECT_NEAR(fixedBox, 5, 0.01);
  EXPECT_EQ(fixedLines, 1);  // clipped to its height
  EXPECT_LE(fixedTextBottom, 10 + 5 + 0.01);
  // Right-aligned text ends at margin 10 + left 110 + width 40, less 0.5.
  EXPECT_NEAR(right, 10 + 110 + 40 - 0.5, 0.05);
  // Bottom-aligned text ends at margin 10 + height 20, less 0.3.
  EXPECT_NEAR(bottom, 10 + 20 - 0.3, 0.05);
  // hidezero turns the 0.0 into empty text, while the literal "x" after it still prints.
  EXPECT_TRUE(Contains(r.pages.at(0), "x"));  // 0 hidden, the rest written
}

// Groups that keep together: one that does not fit below the one before
// moves to the next page whole; one longer than a page starts where it is
// and breaks. Page sums, carry-over and group sums stay those of the rows
// where they are printed.
TEST_F(LayoutTest, AGroupKeptTogetherMovesWholeToTheNextPage) {
  // Groups of 20, 6 and 30 rows of 10 mm; 267 mm of room on a page.
  data.tables["POS"] = [](const std::vector<BoundParam>&) {
    // Rows 0-19 form group 1, rows 20-25 group 2 and rows 26-55 group 3. BETRAG equals NR as an
    // integer, so all sums are integers.
    Table t;
    t.columns = {"GRP", "NR", "BETRAG"};
    const int sizes[] = {20, 6, 30};
    int nr = 0;
    for (int g = 0; g < 3; ++g)
      for (int k = 0; k < sizes[g]; ++k, ++nr) t.rows.push_back({Value(g + 1), Value(nr), Value(int64_t{nr})});
    return t;
  };
  const std::string xml = R"X(<report>
    <dataset name="Pos" sql="POS"/>
    <totals>
      <total name="Seite" dataset="Pos" expression="Pos.BETRAG" reset="page"/>
      <total name="Laufend" dataset="Pos" expression="Pos.BETRAG"/>
      <total name="Gruppe" dataset="Pos" expression="Pos.BETRAG" reset="group"/>
    </totals>
    <page>
      <band type="groupheader" height="10" condition="Pos.GRP" KEEP><text width="60" height="6">Gruppe [Pos.GRP]</text></band>
      <band type="masterdata" dataset="Pos" height="10"><text width="60" height="6">Zeile [Pos.NR]</text></band>
      <band type="groupfooter" height="10"><text width="60" height="6">Summe [Gruppe]</text></band>
      <band type="pagefooter" height="10"><text width="190" height="6">Seite [Seite] Übertrag [Laufend]</text></band>
    </page></report>)X";
  for (const bool keep : {true, false}) {
    std::string t = xml;
    // The same template is run with keeptogether on the group header and without it.
    t.replace(t.find("KEEP"), 4, keep ? "keeptogether=\"true\"" : "");
    PreparedReport r = Run(t);
    ASSERT_GE(r.pages.size(), 3u) << keep;
    // 0 + ... + 19 = 190. Group 1 plus its header and footer takes 220 mm, so it fits on page 1.
    EXPECT_TRUE(Contains(r.pages[0], "Summe 190")) << keep;  // group 1 (rows 0-19) complete on page 1
    // Group 2 needs 10 + 60 + 10 = 80 mm, more than the room left on page 1. With keeptogether it
    // moves whole; without it, it starts on page 1.
    EXPECT_EQ(Contains(r.pages[0], "Gruppe 2"), !keep);
    if (!keep) continue;
    const auto second = Texts(r.pages[1]);
    EXPECT_EQ(second.at(0), "Gruppe 2");
    // 20 + ... + 25 = 135.
    EXPECT_TRUE(Contains(r.pages[1], "Summe 135"));  // rows 20-25
    // Group 3 needs 320 mm, more than a page's 267 mm, so keeping cannot help; it starts right
    // after group 2 and breaks.
    EXPECT_TRUE(Contains(r.pages[1], "Gruppe 3"));   // too long for a page: starts right after
    int64_t running = 0;
    for (size_t p = 0; p < r.pages.size(); ++p) {
      int64_t sum = 0;
      for (const auto& text : Texts(r.pages[p]))
        if (text.rfind("Zeile ", 0) == 0) sum += std::stoi(text.substr(6));
      running += sum;
      // Seite restarts each page and must equal the rows printed there; Laufend must equal all
      // rows up to and including this page.
      EXPECT_TRUE(Contains(r.pages[p], "Seite " + std::to_string(sum) + " Übertrag " + std::to_string(running)))
          << "page " << p + 1;
    }
    // The sum of 26 to 55 is (26 + 55) * 30 / 2 = 1215.
    EXPECT_TRUE(Contains(r.pages.back(), "Summe " + std::to_string((26 + 55) * 30 / 2)));  // rows 26-55
  }
  // keeptogether on a masterdata band is rejected when the template is read.
  EXPECT_THROW(ReadTemplate(R"(<report><page><band type="masterdata" keeptogether="true"/></page></report>)", nullptr),
               ETemplateError);
}

TEST_F(LayoutTest, RichAndHtmlTextKeepTheirFormatting) {
  data.tables["K"] = [](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"NAME", "NOTIZ"};
    // The name's tags belong to the value and must print as text. The note's RTF brings its own
    // colour table, with green as colour 1.
    t.rows.push_back({Value("<i>Ott & Co</i>"), Value("{\\rtf1{\\colortbl;\\red0\\green128\\blue0;}\\cf1 grün\\par}")});
    return t;
  };
  PreparedReport r = Run(R"X(<report><dataset name="K" sql="K"/><page>
    <band type="masterdata" dataset="K" height="60">
      <rich width="150" height="20" stretch="true">{\rtf1{\colortbl;\red255\green0\blue0;}normal \b fett\b0  \cf1 rot\cf0  \fs40 gross\par\qr rechts [K.NOTIZ]}</rich>
      <text top="30" width="150" height="12" html="true" color="#0000ff"><![CDATA[Name: <b>[K.NAME]</b><br/><font color="red">rot</font> <u>offen]]></text>
      <text top="45" width="150" height="6">&lt;b&gt;bleibt&lt;/b&gt;</text>
    </band></page></report>)X");
  const PreparedPage& page = r.pages.at(0);
  // The template's RTF gives two lines, the second holding the field's RTF. The HTML object gives
  // two lines split at <br/>, and the escaped plain text stays literal.
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"normal fett rot gross", "rechts grün", "Name: <i>Ott & Co</i>",
                                                   "rot offen", "<b>bleibt</b>"}));
  const PreparedItem* bold = RunOf(page, "fett");
  ASSERT_TRUE(bold);
  EXPECT_TRUE(bold->font.bold);
  ASSERT_TRUE(RunOf(page, "rot"));
  EXPECT_EQ(RunOf(page, "rot")->color, "#ff0000");
  const PreparedItem* big = RunOf(page, "gross");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->font.size, 20);
  // A larger run on the same line shares the line's top and baseline.
  EXPECT_EQ(big->y, bold->y);  // one line: one baseline
  EXPECT_EQ(big->baseline, bold->baseline);
  // The field's RTF goes on the right-aligned paragraph with its own colour.
  const PreparedItem* green = RunOf(page, "grün");
  ASSERT_TRUE(green);
  EXPECT_EQ(green->color, "#008000");
  // The right-aligned paragraph ends at margin 10 + width 150, less 0.5.
  EXPECT_NEAR(green->x + green->w, 10 + 150 - 0.5, 0.1);
  // HTML: the value's tags are text, the template's format it; unclosed <u> runs to the end.
  const PreparedItem* name = RunOf(page, "<i>Ott & Co</i>");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->font.bold);
  // The bold comes from the template's <b>; the value's <i> stays text, so the run is not italic.
  // The colour comes from the object's color attribute.
  EXPECT_FALSE(name->font.italic);
  EXPECT_EQ(name->color, "#0000ff");
  ASSERT_TRUE(RunOf(page, "offen"));
  EXPECT_TRUE(RunOf(page, "offen")->font.underline);
  // html="true" is rejected on a rich object.
  EXPECT_THROW(
      ReadTemplate(R"(<report><page><band type="masterdata"><rich html="true"/></band></page></report>)", nullptr),
      ETemplateError);
}

// RTF of ten megabytes from a field: a clipped object shows what fits, a
// stretching one flows over as many pages as its text needs.
TEST_F(LayoutTest, TenMegabytesOfRtfPrint) {
  // 8 MiB of digits inside a \pict group come first, then words until the value reaches 10 MiB.
  std::string rtf = "{\\rtf1{\\pict " + std::string(8 << 20, '0') + "}";
  // Every 40th word is bold and ends a paragraph.
  for (int i = 0; rtf.size() < (10u << 20); ++i) rtf += i % 40 == 39 ? "\\b Wort\\b0\\par " : "Wort ";
  rtf += "}";
  data.tables["R"] = [&](const std::vector<BoundParam>&) {
    Table t;
    t.columns = {"RTF"};
    t.rows.push_back({Value(rtf)});
    return t;
  };
  for (const char* stretch : {"false", "true"}) {
    PreparedReport r = Run(std::string(R"X(<report><dataset name="R" sql="R"/><page>
      <band type="masterdata" dataset="R" height="20"><rich width="150" height="20" stretch=")X") +
                           stretch + R"X(">[R.RTF]</rich></band></page></report>)X");
    size_t lines = 0;
    for (const auto& p : r.pages) lines += Texts(p).size();
    // Clipped, the object shows only the few lines that fit in 20 mm on one page.
    if (std::string(stretch) == "false") {
      EXPECT_EQ(r.pages.size(), 1u);
      EXPECT_GT(lines, 2u);
      EXPECT_LT(lines, 10u);
    } else {
      EXPECT_GT(r.pages.size(), 2u);
      // Stretching, the text flows over several pages, and the last page ends with the text's
      // words.
      EXPECT_EQ(Texts(r.pages.back()).back().substr(0, 4), "Wort");
    }
  }
}

}  // namespace
}  // namespace tarvo::report
