/*
 * Tests reading rich text from RTF and simple HTML, expanding bracketed expressions inside it, and
 * laying it out in lines and runs. Most checks compare Describe's compact string, so one expected
 * literal fixes each span's text and format and where paragraphs break. Alignment, indents and
 * spacing are checked on the paragraphs directly. The layout tests take text read with ReadRtf and
 * check the positions and sizes that LayoutRichText gives.
 */
#include "report/engine/RichText.h"

#include <gtest/gtest.h>

#include "report/engine/TextMeasure.h"

namespace tarvo::report {
namespace {

// Spans in a compact form: text{flags} per span, paragraphs split by '|'.
// Flags: b, i, u, the colour when not black, the size when not 10, the
// family when not DejaVu Sans.
std::string Describe(const RichText& t) {
  std::string out;
  for (size_t p = 0; p < t.paragraphs.size(); ++p) {
    if (p) out += "|";
    for (const auto& s : t.paragraphs[p].spans) {
      std::string flags;
      if (s.format.bold) flags += "b";
      if (s.format.italic) flags += "i";
      if (s.format.underline) flags += "u";
      if (s.format.color != "#000000") flags += s.format.color;
      // Sizes are shown in half points, as RTF's \fs counts them: 12 pt gives 24hp and 16 pt gives
      // 32hp.
      if (s.format.size != 10) flags += std::to_string(static_cast<int>(s.format.size * 2)) + "hp";
      if (s.format.family != "DejaVu Sans") flags += s.format.family;
      out += s.text;
      if (!flags.empty()) out += "{" + flags + "}";
    }
  }
  return out;
}

// This is the object format most cases read against, and its spans show no braces in Describe.
const RichFormat kBase;

// A document as WordPad writes it: font and colour tables, a heading in a
// larger bold face, coloured and underlined words, an escaped umlaut, a
// Unicode character with its fallback, a line break and a right-aligned
// closing paragraph.
TEST(ReadRtf, KeepsTheFormattingOfAWordPadDocument) {
  const std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Calibri;}{\\f1\\fswiss Arial;}}\n"
      "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}\n"
      "{\\*\\generator Riched20 10.0;}\\viewkind4\\uc1\n"
      "\\pard\\qc\\sa200\\b\\f1\\fs32 \\'dcberschrift\\b0\\par\n"
      "\\pard\\f0\\fs20 Normal \\cf1 rot\\cf0 , \\ul unter\\ulnone , {\\i kursiv \\cf2 blau} \\u8364?\\line neu\\par\n"
      "\\pard\\qr\\plain Ende\\par\n}";
  const RichText t = ReadRtf(rtf, kBase, HAlign::Left);
  EXPECT_EQ(Describe(t),
            "Überschrift{b32hpArial}|"
            "Normal {Calibri}rot{#ff0000Calibri}, {Calibri}unter{uCalibri}, {Calibri}kursiv {iCalibri}"
            "blau{i#0000ffCalibri} €\nneu{Calibri}|Ende");
  ASSERT_EQ(t.paragraphs.size(), 3u);
  EXPECT_EQ(t.paragraphs[0].align, HAlign::Center);
  // \sa200 is in twips: 200 × 25.4 / 1440 ≈ 3.53 mm.
  EXPECT_NEAR(t.paragraphs[0].spaceAfter, 200 * 25.4 / 1440, 1e-9);
  EXPECT_EQ(t.paragraphs[1].align, HAlign::Left);  // \pard returns to the object's alignment
  EXPECT_EQ(t.paragraphs[2].align, HAlign::Right);
}

TEST(ReadRtf, TheObjectsFormatIsTheDefault) {
  RichFormat base;
  base.bold = true;
  base.color = "#008000";
  base.size = 12;
  const RichText t =
      ReadRtf("{\\rtf1{\\colortbl;\\red1\\green2\\blue3;}a\\b0 b\\cf1 c\\cf0 d\\plain e}", base, HAlign::Justify);
  // \b0 turns off even the base's bold, \cf0 returns to the base green and \plain brings the bold
  // back; the 12 pt size shows as 24hp in every span.
  EXPECT_EQ(Describe(t), "a{b#00800024hp}b{#00800024hp}c{#01020324hp}d{#00800024hp}e{b#00800024hp}");
  EXPECT_EQ(t.paragraphs.at(0).align, HAlign::Justify);
}

TEST(ReadRtf, BrokenInputGivesTheTextItHolds) {
  const struct {
    std::string rtf, expected;
  } cases[] = {
      {"{\\rtf1 fett\\b offen {\\i ohne Ende", "fettoffen {b}ohne Ende{bi}"},
      {"{\\rtf1 " + std::string(100000, '{') + "\\b tief" + std::string(100000, '}') + " flach}", "tief{b} flach"},
      {"{\\rtf1 a}}}{\\", "a"},
      {"{\\rtf1 \\fs999999999 riesig\\fs-4 klein}", "riesigklein{1000hp}"},
      {"{\\rtf1{\\colortbl;\\red9999\\green0\\blue0;}\\cf7 a\\cf1 b}", "ab{#ff0000}"},  // out of the table: the default
      {"{\\rtf1 {\\pict\\pngblip 89504e47}Bild\\bin4 {}}x}", "Bild"},
      {"{\\rtf1 \\u-4064?\\u55357?\\u56832?x}", "\xEF\x80\xA0\xF0\x9F\x98\x80x"},
      {"kein RTF\nzweite Zeile", "kein RTF|zweite Zeile"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Describe(ReadRtf(c.rtf, kBase, HAlign::Left)), c.expected) << c.rtf.substr(0, 60);
}

// Ten megabytes of RTF: a large picture and a long text with a format
// change every few words. Read in one pass; every word arrives.
TEST(ReadRtf, TenMegabytesAreReadWhole) {
  // This is 5 MiB of picture data, then words until the text reaches 10 MiB; every third word is
  // bold, so the format changes often.
  std::string rtf = "{\\rtf1{\\pict\\pngblip " + std::string(5 << 20, 'a') + "}";
  size_t words = 0;
  while (rtf.size() < (10u << 20)) {
    rtf += (words % 3 == 0 ? "\\b Wort\\b0  " : "Wort ");
    if (++words % 100 == 0) rtf += "\\par ";
  }
  rtf += "}";
  const RichText t = ReadRtf(rtf, kBase, HAlign::Left);
  size_t found = 0;
  for (const auto& p : t.paragraphs)
    for (const auto& s : p.spans)
      for (size_t at = s.text.find("Wort"); at != std::string::npos; at = s.text.find("Wort", at + 4)) ++found;
  EXPECT_EQ(found, words);
  // There is a \par after each hundredth word, plus the shorter last paragraph: 250 words give
  // (250 + 99) / 100 = 3 paragraphs.
  EXPECT_EQ(t.paragraphs.size(), (words + 99) / 100);
}

TEST(ReadHtmlText, TagsFormatAndEverythingElseIsText) {
  const struct {
    const char* in;
    const char* expected;
  } cases[] = {
      {"a <b>fett</b> und <i>kursiv <u>beides</u></i>", "a fett{b} und kursiv {i}beides{iu}"},
      {"<B>GROSS</B><STRONG>s</STRONG><em>e</em>", "GROSSs{b}e{i}"},
      {"<font color=\"red\">rot</font> <font color='#0000ff'>blau <font color=gruen>bleibt</font></font>",
       "rot{#ff0000} blau bleibt{#0000ff}"},
      {"eins<br>zwei<br/>drei<br />vier", "eins\nzwei\ndrei\nvier"},
      {"Zeile\r\nnächste\n", "Zeile|nächste|"},
      {"<b>nicht geschlossen", "nicht geschlossen{b}"},
      {"<b><i>falsch</b> verschachtelt</i> ende", "falsch{bi} verschachtelt{i} ende"},
      {"ohne </b>Anfang", "ohne Anfang"},
      {"a < b und c > d, <p>absatz</p>, <bx>, <b", "a < b und c > d, <p>absatz</p>, <bx>, <b"},
      {"&lt;b&gt; &amp; &quot;&#228;&#x20AC;&nbsp;&unbekannt; & ;", "<b> & \"ä€\xC2\xA0&unbekannt; & ;"},
      {"<font>ohne Farbe</font><font color=\"keine\">falsch</font>", "ohne Farbefalsch"},
  };
  // An unknown colour keeps the outer one. The forms of <br> become '\n' inside a paragraph, while
  // \r\n and \n split paragraphs, so a final one leaves an empty paragraph. Misnested tags each
  // close only their own format. Unknown tags, a lone '<' and an unfinished <b stay text, as do
  // unknown entities and a bare '&'.
  for (const auto& c : cases) EXPECT_EQ(Describe(ReadHtmlText(c.in, kBase, HAlign::Left)), c.expected) << c.in;
}

TEST(ReadHtmlText, HostileInputStaysLinear) {
  std::string opened;
  for (int i = 0; i < 200000; ++i) opened += "<b><i>";
  opened += "x";
  for (int i = 0; i < 200000; ++i) opened += "</u><";
  // Each stray '<' stands right before the next </u> or at the end, so it opens no tag.
  const RichText t = ReadHtmlText(opened, kBase, HAlign::Left);
  ASSERT_EQ(t.paragraphs.size(), 1u);
  // The tags change nothing past the 64th; the stray '<' are text.
  EXPECT_EQ(Describe(t), "x" + std::string(200000, '<') + "{bi}");
}

TEST(ExpandRichText, ValuesTakeTheFormatWhereTheyStand) {
  // The expression [Kunde.{\i NAME}] is split over a bold span and a bold-italic one. Its text is
  // joined across them before the lookup, and the value takes the bold of the '['.
  RichText t = ReadRtf("{\\rtf1 Name: \\b [Kunde.{\\i NAME}]\\b0 , [Notiz]\\par Ende}", kBase, HAlign::Left);
  auto value = [](const std::string& expr) -> std::string {
    if (expr == "Kunde.NAME") return "Müller";
    if (expr == "Notiz") return "{\\rtf1{\\colortbl;\\red255\\green0\\blue0;}\\qc\\cf1 rot\\par zwei}";
    return "?";
  };
  const RichText out = ExpandRichText(t, value, "Text1");
  // The value's first paragraph joins the one holding ", ", its second becomes a paragraph of its
  // own and keeps \cf1, and the original second paragraph follows unchanged.
  EXPECT_EQ(Describe(out), "Name: Müller{b}, rot{#ff0000}|zwei{#ff0000}|Ende");
  EXPECT_EQ(out.paragraphs.at(0).align, HAlign::Center);  // the field's paragraphs keep their alignment
  EXPECT_THROW(ExpandRichText(ReadRtf("{\\rtf1 offen [A.B}", kBase, HAlign::Left), value, "Text1"), ETemplateError);
}

class RichLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureGuiApplication(); }
  // This is an unlimited height for LayoutRichText, so no line is cut off.
  static const double kInf;
};
const double RichLayoutTest::kInf = std::numeric_limits<double>::infinity();

TEST_F(RichLayoutTest, RunsShareTheBaselineAndFollowEachOther) {
  const RichText t = ReadRtf("{\\rtf1 klein \\fs48 GROSS\\fs20  \\b fett}", kBase, HAlign::Left);
  const RichLayout lay = LayoutRichText(t, 150, true, kInf);
  ASSERT_EQ(lay.lines.size(), 1u);
  const auto& runs = lay.lines[0].runs;
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].text, "GROSS");
  // \fs48 is 48 half points, which is 24 pt.
  EXPECT_EQ(runs[1].font.size, 24);
  EXPECT_TRUE(runs[2].font.bold);
  // Each run starts no earlier than where the one before it ends, allowing 0.01 for rounding.
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].x, runs[i - 1].x + runs[i - 1].width - 0.01);
  // The line is as tall as its largest face.
  TextFont big;
  big.size = 24;
  EXPECT_NEAR(lay.lines[0].height, LineHeight(big), 0.05);
}

TEST_F(RichLayoutTest, AlignmentIndentsAndJustifiedLines) {
  const std::string words = "Ein Satz mit einigen Worten, der sicher über mehrere Zeilen läuft und läuft und läuft.";
  const RichText t = ReadRtf("{\\rtf1\\qr rechts\\par\\qc mitte\\par\\pard\\li567 eingerückt\\par\\qj " + words + "}",
                             kBase, HAlign::Left);
  const double width = 60;
  // lay.lines[0] to [2] hold the three one-word paragraphs, and the justified words start at
  // lay.lines[3]. \pard turns the indented one back to left alignment, and \li567 is 567 × 25.4 /
  // 1440 = 10.0 mm.
  const RichLayout lay = LayoutRichText(t, width, true, kInf);
  ASSERT_GE(lay.lines.size(), 5u);
  const RichRun& right = lay.lines[0].runs.at(0);
  EXPECT_NEAR(right.x + right.width, width, 0.05);
  const RichRun& centre = lay.lines[1].runs.at(0);
  EXPECT_NEAR(centre.x, width - (centre.x + centre.width), 0.05);
  EXPECT_NEAR(lay.lines[2].runs.at(0).x, 10, 0.05);  // 567 twips
  // A justified line ends at the right edge; the paragraph's last does not.
  const RichLine& full = lay.lines[3];
  EXPECT_GT(full.runs.size(), 2u);
  EXPECT_NEAR(full.runs.back().x + full.runs.back().width, width, 0.1);
  const RichLine& last = lay.lines.back();
  EXPECT_LT(last.runs.back().x + last.runs.back().width, width - 5);
}

TEST_F(RichLayoutTest, AClippedLayoutStopsBelowItsHeight) {
  std::string huge = "{\\rtf1 ";
  for (int i = 0; i < 200000; ++i) huge += (i % 50 == 49) ? "Wort\\par " : "Wort ";
  huge += std::string(2 << 20, 'x') + "}";
  const RichText t = ReadRtf(huge, kBase, HAlign::Left);
  // Layout stops at the first line that ends below 30, so fewer than 20 lines come back, although
  // the text holds thousands.
  const RichLayout lay = LayoutRichText(t, 100, true, 30);
  ASSERT_FALSE(lay.lines.empty());
  EXPECT_LT(lay.lines.size(), 20u);
  EXPECT_GT(lay.lines.back().top + lay.lines.back().height, 30);
}

}  // namespace
}  // namespace tarvo::report
