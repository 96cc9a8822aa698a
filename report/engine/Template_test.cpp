/*
 * Tests for the template reader and the bracket walker. A full template read without parents is
 * checked field by field. Broken templates must raise ETemplateError with an expected fragment in
 * the message. A three-level parent chain is merged through an in-memory loader that records its
 * calls. WalkExpressions is traced against recorded literal and expression calls. Each test builds
 * its input inline, so none depends on files or on another test.
 */
#include "report/engine/Template.h"

#include <gtest/gtest.h>

#include <map>

namespace tarvo::report {
namespace {

// Reads one template that uses each object kind. A null loader is enough because the template
// names no parent. The asserts pin the defaults and the attribute parsing that later layout
// depends on.
TEST(TemplateReader, ReadsPagesBandsObjectsAndDataSets) {
  const std::string xml = R"X(<?xml version="1.0" encoding="UTF-8"?>
<report name="R">
  <datasets>
    <dataset name="Kopf"><sql>SELECT * FROM T WHERE NR=:NR</sql>
      <param name="NR" type="integer"/>
      <param name="AB" type="datetime" expression="NOW()"/>
      <param name="X" value="fest"/>
    </dataset>
  </datasets>
  <script>x = 1</script>
  <page name="P1" size="A4" orientation="landscape" margin="12" margintop="20">
    <band type="masterdata" name="M" dataset="Kopf" height="8" allowsplit="false">
      <text name="T" left="1" top="2" width="30" height="5" size="12" style="bold,italic"
            align="right" valign="center" frame="left,bottom" fill="#ffeecc" format="number:2"
            stretch="true">Summe: [Kopf.BETRAG]</text>
      <line name="L" left="0" top="7" width="100" height="0" linewidth="0.5"/>
      <rect name="Q" left="0" top="0" width="10" height="10"/>
      <picture name="B" left="0" top="0" width="10" height="10">iVBORw0K</picture>
      <rich name="RT" width="50" height="5">{\rtf1 Hallo}</rich>
    </band>
  </page>
  <dialog name="D"><button name="OK"/></dialog>
</report>)X";
  ReportDef r = ReadTemplate(xml, nullptr);
  ASSERT_EQ(r.dataSets.size(), 1u);
  const auto& d = r.dataSets[0];
  EXPECT_EQ(d.sql, "SELECT * FROM T WHERE NR=:NR");
  ASSERT_EQ(d.params.size(), 3u);
  EXPECT_EQ(d.params[0].type, DataType::Integer);
  // A param with neither an expression nor a value keeps a null value; the type alone is stored.
  EXPECT_TRUE(d.params[0].value.IsNull());
  EXPECT_EQ(d.params[1].expression, "NOW()");
  EXPECT_EQ(d.params[2].value, Value("fest"));
  EXPECT_EQ(r.script, "x = 1");
  // The dialog element becomes the second page, flagged as a dialog, so pages holds report and
  // dialog pages together in template order.
  ASSERT_EQ(r.pages.size(), 2u);
  const PageDef& p = r.pages[0];
  // orientation="landscape" swaps the A4 sizes to width 297 and height 210 mm. margin="12" sets
  // all four margins, and margintop then overrides only the top, to 20.
  EXPECT_DOUBLE_EQ(p.width, 297);
  EXPECT_DOUBLE_EQ(p.height, 210);
  EXPECT_DOUBLE_EQ(p.marginLeft, 12);
  EXPECT_DOUBLE_EQ(p.marginTop, 20);
  ASSERT_EQ(p.bands.size(), 1u);
  const BandDef& b = p.bands[0];
  EXPECT_EQ(b.kind, BandKind::MasterData);
  EXPECT_FALSE(b.allowSplit);
  ASSERT_EQ(b.objects.size(), 5u);
  const ObjectDef& t = b.objects[0];
  EXPECT_EQ(t.text, "Summe: [Kopf.BETRAG]");
  EXPECT_TRUE(t.bold && t.italic && !t.underline);
  EXPECT_EQ(t.align, HAlign::Right);
  EXPECT_EQ(t.valign, VAlign::Center);
  EXPECT_TRUE(t.frame.left && t.frame.bottom && !t.frame.top && !t.frame.right);
  EXPECT_TRUE(t.stretch);
  EXPECT_EQ(b.objects[1].kind, ObjectKind::Line);
  EXPECT_TRUE(b.objects[2].frame.Any());  // a rectangle is framed unless told otherwise
  // The picture's element text is stored decoded in data, not as written.
  EXPECT_EQ(b.objects[3].data, std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(b.objects[4].kind, ObjectKind::Rich);
  EXPECT_TRUE(r.pages[1].dialog);
  ASSERT_EQ(r.pages[1].dialogControls.size(), 1u);
}

// Every case must throw ETemplateError. A template that is accepted is recorded as a failure, and
// any other exception type escapes the loop and fails the test.
TEST(TemplateReader, RejectsBrokenTemplatesWithALineNumber) {
  const struct {
    const char* xml;
    const char* part;  // expected in the message
  } cases[] = {
      {"<report><page>", "Zeile"},
      {"not xml at all", "Zeile"},
      {"", "Zeile"},
      {"<?xml version=\"1.0\"?><!-- leer -->", "Zeile"},
      {"<vorlage/>", "<report>"},
      {"<report><page><band type=\"kopf\"/></page></report>", "Bandtyp"},
      {"<report><page><band type=\"masterdata\"><text left=\"x\"/></band></page></report>", "keine Zahl"},
      {"<report><page><band type=\"masterdata\"><circle/></band></page></report>", "<circle>"},
      {"<report><page width=\"10\" margin=\"6\"/></report>", "Ränder"},
      {"<report><dataset name=\"D\"><param name=\"P\" type=\"money\"/></dataset></report>", "Datentyp"},
      {"<report><page><band type=\"detaildata\"/></page></report>", "dataset"},
      {"<report><page><band type=\"masterdata\"><picture>@@@</picture></band></page></report>", "Base64"},
      // Names the engine does not know are refused, not ignored.
      {"<report>\n<page>\n<band type=\"title\"><text underline=\"true\"/></band></page></report>",
       "Vorlage fehlerhaft (Zeile 3): Unbekanntes Attribut underline in <text>"},
      {"<report><page><band type=\"title\" hight=\"5\"/></page></report>", "Unbekanntes Attribut hight in <band>"},
      {"<report><page magin=\"5\"/></report>", "Unbekanntes Attribut magin in <page>"},
      {"<report titel=\"x\"/>", "Unbekanntes Attribut titel in <report>"},
      {"<report><dataset name=\"D\" sq=\"x\"/></report>", "Unbekanntes Attribut sq in <dataset>"},
      {"<report><dataset name=\"D\"><param name=\"P\" typ=\"integer\"/></dataset></report>", "typ in <param>"},
      {"<report><variables><variable name=\"a\" wert=\"1\"/></variables></report>", "wert in <variable>"},
      {"<report><style/></report>", "Unbekanntes Element <style> in <report>"},
      {"<report><page><band type=\"title\"><text type=\"qr\"/></band></page></report>", "type in <text>"},
      {"<report><page><band type=\"title\"><barcode type=\"pdf417\"/></band></page></report>", "pdf417"},
      {"<report><page><band type=\"title\" pages=\"first\"/></page></report>", "pages="},
      {"<report><page><band type=\"pagefooter\" pages=\"odd\"/></page></report>", "odd"},
      {"<report><page><band type=\"pageheader\" pages=\"last\"/></page></report>", "letzten Seite"},
  };
  for (const auto& c : cases) {
    try {
      ReadTemplate(c.xml, nullptr);
      ADD_FAILURE() << "accepted: " << c.xml;
    } catch (const ETemplateError& e) {
      // Only a fragment of the message is checked, so the wording around it may change without
      // breaking the case.
      EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << c.xml << " -> " << e.what();
    }
  }
}

// Three levels: the child names A_B_mitte, which names A_B_base. The parents live in a map keyed
// by name, so the loader can be swapped for this one.
TEST(TemplateReader, ChildInheritsFromItsParentChainAndOverridesByName) {
  std::map<std::string, std::string> store = {
      {"A_B_base", R"X(<report name="base">
          <dataset name="D" sql="SELECT 1"/>
          <script>base = 1</script>
          <page name="S" margin="5">
            <band type="pageheader" name="Kopf" height="10">
              <text name="Logo" width="20" height="5">Firma</text>
              <text name="Adresse" width="20" height="5">Alt</text>
            </band>
          </page></report>)X"},
      {"A_B_mitte", R"X(<report name="mitte" parent="A_B_base">
          <page name="S" margin="7">
            <band type="pageheader" name="Kopf" height="12">
              <text name="Adresse" width="20" height="5">Mitte</text>
            </band>
          </page></report>)X"},
  };
  std::vector<std::string> asked;
  // Records every request and throws a plain runtime_error for unknown names, which is how the
  // loader reports that a parent does not exist.
  auto loader = [&](const std::string& name) {
    asked.push_back(name);
    auto it = store.find(name);
    if (it == store.end()) throw std::runtime_error("fehlt " + name);
    return it->second;
  };
  ReportDef r = ReadTemplate(R"X(<report name="kind" parent="A_B_mitte">
      <dataset name="E" sql="SELECT 2"/>
      <script>child = 1</script>
      <page name="S">
        <band type="pageheader" name="Kopf" height="14">
          <text name="Zusatz" width="20" height="5">Neu</text>
        </band>
        <band type="masterdata" name="Daten" height="5"/>
      </page></report>)X",
                             loader);
  // Parents are requested nearest first, and each is requested exactly once.
  EXPECT_EQ(asked, (std::vector<std::string>{"A_B_mitte", "A_B_base"}));
  EXPECT_EQ(r.name, "kind");
  // After merging, the result carries no parent name. The scripts are joined base first with a
  // newline between them; A_B_mitte adds no script.
  EXPECT_TRUE(r.parent.empty());
  EXPECT_EQ(r.script, "base = 1\nchild = 1");
  ASSERT_EQ(r.dataSets.size(), 2u);
  ASSERT_EQ(r.pages.size(), 1u);
  // The child's page S sets no margin, yet its default of 10 replaces the 7 from A_B_mitte and the
  // 5 from A_B_base.
  const PageDef& p = r.pages[0];
  EXPECT_DOUBLE_EQ(p.marginLeft, 10);  // the child's page settings win
  ASSERT_EQ(p.bands.size(), 2u);
  const BandDef& kopf = p.bands[0];
  EXPECT_DOUBLE_EQ(kopf.height, 14);
  // Objects merge by name across all three levels. Logo from the base stays first, Adresse keeps
  // its slot but takes the middle template's text, and the child's Zusatz is appended.
  ASSERT_EQ(kopf.objects.size(), 3u);
  EXPECT_EQ(kopf.objects[0].text, "Firma");
  EXPECT_EQ(kopf.objects[1].text, "Mitte");  // replaced in place
  EXPECT_EQ(kopf.objects[2].text, "Neu");

  // A missing parent fails with the loader's message; a cycle ends.
  EXPECT_THROW(ReadTemplate(R"X(<report parent="X_Y_z"/>)X", loader), std::runtime_error);
  // A template that names itself as its parent must end with ETemplateError instead of reading the
  // same parent again and again.
  store["A_B_kreis"] = R"X(<report parent="A_B_kreis"/>)X";
  EXPECT_THROW(ReadTemplate(store["A_B_kreis"], loader), ETemplateError);
}

TEST(TemplateText, WalksLiteralRunsAndNestedExpressionsUpToAnUnclosedBracket) {
  const size_t none = std::string::npos;
  struct Case {
    std::string text;
    std::string calls;  // L(run) for literal text, E(expr) for an expression
    size_t open;
  };
  // In "[A][]" an empty expression is still reported. In "a ] b" a stray closing bracket is plain
  // text. "x [A] [B" reports the space before the last bracket and returns 6, that bracket's
  // index. In "[A[1]" the outer bracket never closes, so even the closed inner "[1]" produces no
  // call, and 0 is returned.
  const Case cases[] = {
      {"", "", none},
      {"Summe: 12 €", "L(Summe: 12 €)", none},
      {"[A]", "E(A)", none},
      {"Nr. [A] vom [B].", "L(Nr. )E(A)L( vom )E(B)L(.)", none},
      {"[A][]", "E(A)E()", none},
      {"[T[[1]]] x", "E(T[[1]])L( x)", none},
      {"a ] b", "L(a ] b)", none},
      {"x [A] [B", "L(x )E(A)L( )", 6},
      {"[A[1]", "", 0},
  };
  // Each case starts with a fresh call log, so the order and content of calls is compared exactly.
  for (const Case& c : cases) {
    std::string calls;
    const size_t open = WalkExpressions(
        c.text, [&](std::string_view run) { calls += "L(" + std::string(run) + ")"; },
        [&](const std::string& expr) { calls += "E(" + expr + ")"; });
    EXPECT_EQ(calls, c.calls) << c.text;
    EXPECT_EQ(open, c.open) << c.text;
  }
}

}  // namespace
}  // namespace tarvo::report
