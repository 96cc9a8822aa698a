// Reads RTF into formatted pieces: runs of visible text, each with the
// character format the document gave it, and the ends of paragraphs with
// their paragraph format. The plain-text reading (RtfToText.h) and the
// report engine's formatted text both take their pieces from here.
#pragma once

#include <optional>
#include <string_view>

namespace tarvo {

// A character format as far as the document sets it; what it leaves unset
// is the caller's default.
struct RtfCharFormat {
  std::string_view font;   // face from the font table; empty: not set
  int halfPoints = -1;     // \fs; -1: not set
  std::string_view color;  // "#rrggbb" from the colour table; empty: not set, or an "auto" entry
  // \b, \i, \ul and their 0 forms; unset at the start and after \plain.
  std::optional<bool> bold, italic, underline;
};

enum class RtfAlign { Default, Left, Center, Right, Justify };  // Default: none set, or \pard

struct RtfParagraphFormat {
  RtfAlign align = RtfAlign::Default;
  // \li \ri \fi \sb \sa in twips, as written (first line and others may be negative).
  int leftIndent = 0, rightIndent = 0, firstIndent = 0, spaceBefore = 0, spaceAfter = 0;
};

// What the reader hands on, in document order. The views and formats are
// only valid during the call.
class RtfPieces {
 public:
  // Visible UTF-8 text in one format: never empty; '\n' is a line break
  // inside the paragraph (\line), '\t' a tab (\tab, \cell).
  virtual void Text(std::string_view text, const RtfCharFormat& format) = 0;
  // A paragraph ends (\par, \sect, \page, \row, a backslash before a line
  // break); `format` is the character format at its end.
  virtual void ParagraphEnd(const RtfParagraphFormat& paragraph, const RtfCharFormat& format) = 0;
  // The document's closing brace, or the end of the input without one;
  // called once, last, in the document's own state. Text since the last
  // ParagraphEnd, if any, is the last paragraph.
  virtual void DocumentEnd(const RtfParagraphFormat& paragraph, const RtfCharFormat& format) = 0;

 protected:
  ~RtfPieces() = default;
};

// Reads `rtf`, which must start with "{\rtf" (callers decide what other
// text means). \'hh is Windows-1252; \uN skips its \ucN fallback and pairs
// surrogates (a lone one becomes U+FFFD); raw bytes above 0x7F are UTF-8
// when the whole input is valid UTF-8, else Windows-1252. Destinations that
// are not text (pictures, style sheets, fields' instructions, \* groups,
// ...) are skipped; the font and colour tables are read for the formats.
// Text after the document's closing brace is ignored. Broken input gives
// the text it holds: the work is linear in the input, nesting costs heap,
// not stack, and groups nested deeper than 65,536 share their parent's
// state. Raises only what `pieces` raises and std::bad_alloc.
void ReadRtfPieces(std::string_view rtf, RtfPieces& pieces);

}  // namespace tarvo
