#include "common/RtfReader.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

// The pieces in a compact form: text{font,size,colour,b/i/u} with what the
// document set, "|P<align>" for a paragraph's end and "|E" for the end.
class Recorder final : public RtfPieces {
 public:
  std::string out;
  void Text(std::string_view text, const RtfCharFormat& f) override { out += std::string(text) + Describe(f); }
  void ParagraphEnd(const RtfParagraphFormat& p, const RtfCharFormat&) override {
    out += "|P" + std::to_string(static_cast<int>(p.align));
    if (p.leftIndent || p.firstIndent || p.spaceAfter)
      out += "(" + std::to_string(p.leftIndent) + "," + std::to_string(p.firstIndent) + "," +
             std::to_string(p.spaceAfter) + ")";
    out += "|";
  }
  void DocumentEnd(const RtfParagraphFormat&, const RtfCharFormat&) override { out += "|E"; }

 private:
  static std::string Flag(const std::optional<bool>& v, char on) {
    if (!v) return "";
    return *v ? std::string(1, on) : std::string("-") + on;
  }
  static std::string Describe(const RtfCharFormat& f) {
    std::string d(f.font);
    if (f.halfPoints > 0) d += (d.empty() ? "" : ",") + std::to_string(f.halfPoints);
    if (!f.color.empty()) d += (d.empty() ? "" : ",") + std::string(f.color);
    const std::string flags = Flag(f.bold, 'b') + Flag(f.italic, 'i') + Flag(f.underline, 'u');
    if (!flags.empty()) d += (d.empty() ? "" : ",") + flags;
    return d.empty() ? "" : "{" + d + "}";
  }
};

std::string Pieces(std::string_view rtf) {
  Recorder r;
  ReadRtfPieces(rtf, r);
  return r.out;
}

TEST(ReadRtfPieces, TextInTheFormatTheDocumentSets) {
  const struct {
    const char* rtf;
    const char* pieces;
  } cases[] = {
      // Only what the document sets is reported; \plain and \pard return to unset.
      {"{\\rtf1 a}", "a|E"},
      {"{\\rtf1{\\fonttbl{\\f1\\fswiss{\\*\\panose 0}Arial;}}{\\colortbl;\\red255\\green0\\blue0;}"
       "\\f1\\fs24\\b a\\b0\\cf1 b{\\i\\ul c}\\plain d}",
       "a{Arial,24,b}b{Arial,24,#ff0000,-b}c{Arial,24,#ff0000,-biu}d|E"},
      {"{\\rtf1\\qc\\li567\\fi-283\\sa120 a\\par\\pard b\\par}", "a|P2(567,-283,120)|b|P0||E"},
      // Line breaks and tabs are text; \row ends a paragraph.
      {"{\\rtf1 a\\line b\\tab c\\cell d\\row}", "a\nb\tc\td|P0||E"},
      // A high surrogate without its other half stays in its paragraph.
      {"{\\rtf1 a\\u-10179?\\par b}", "a\xEF\xBF\xBD|P0|b|E"},
      // The end comes once: at the closing brace, or at the end of the input.
      {"{\\rtf1 a}b}", "a|E"},
      {"{\\rtf1 a{\\b b", "ab{b}|E"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pieces(c.rtf), c.pieces) << c.rtf;
}

// Hostile input: of a colour table with a million entries only the first
// 4,096 are kept (as of the font table); a reference past them leaves the
// colour unset.
TEST(ReadRtfPieces, AHugeColourTableStaysBounded) {
  std::string rtf = "{\\rtf1{\\colortbl;";
  for (int i = 0; i < 1000000; ++i) rtf += "\\red255;";
  rtf += "}\\cf1 a\\cf4095 b\\cf4096 c\\cf999999 d}";
  EXPECT_EQ(Pieces(rtf), "a{#ff0000}b{#ff0000}cd|E");
}

}  // namespace
}  // namespace tarvo
