#include "common/RtfReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "common/Codepage.h"
#include "common/TextUtil.h"

namespace tarvo {
namespace {

// Destinations whose text is not part of the visible document.
const std::unordered_set<std::string_view>& SkippedDestinations() {
  // Built once on first use; the keys view string literals, so Word can look up a view into the
  // input without allocating. Word checks this set only after \fonttbl and \colortbl.
  static const std::unordered_set<std::string_view> names = {"stylesheet",
                                                             "info",
                                                             "pict",
                                                             "object",
                                                             "objdata",
                                                             "filetbl",
                                                             "listtable",
                                                             "listoverridetable",
                                                             "revtbl",
                                                             "rsidtbl",
                                                             "generator",
                                                             "themedata",
                                                             "colorschememapping",
                                                             "datastore",
                                                             "latentstyles",
                                                             "xmlnstbl",
                                                             "header",
                                                             "headerl",
                                                             "headerr",
                                                             "headerf",
                                                             "footer",
                                                             "footerl",
                                                             "footerr",
                                                             "footerf",
                                                             "footnote",
                                                             "fldinst",
                                                             "pntext",
                                                             "pntxta",
                                                             "pntxtb",
                                                             "listtext",
                                                             "shp",
                                                             "nonshppict",
                                                             "shppict",
                                                             "bkmkstart",
                                                             "bkmkend",
                                                             "xe",
                                                             "tc",
                                                             "template",
                                                             "userprops",
                                                             "docvar",
                                                             "annotation",
                                                             "atnid",
                                                             "atnauthor",
                                                             "mmathPr",
                                                             "fontemb",
                                                             "fontfile",
                                                             "falt",
                                                             "panose",
                                                             "passwordhash",
                                                             "wgrffmtfilter"};
  return names;
}

// Deeper groups share their parent's state: real documents never come
// near, and hostile input keeps a bounded stack.
constexpr size_t kMaxDepth = 1 << 16;
// Checked before each append, so a \'hh converted to several UTF-8 bytes can take a name a few
// bytes past this.
constexpr size_t kMaxFontName = 256;
// EndFontEntry compares the map's size, so once it is full even a number already in it is no
// longer replaced.
constexpr size_t kMaxFonts = 4096;
constexpr size_t kMaxColors = 4096;  // entries beyond stand for "not set"

// Control words that stand for one character.
constexpr std::pair<std::string_view, char32_t> kSymbols[] = {
    {"emdash", 0x2014},    {"endash", 0x2013},    {"bullet", 0x2022}, {"lquote", 0x2018}, {"rquote", 0x2019},
    {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"emspace", ' '},   {"enspace", ' '},   {"qmspace", ' '}};

// Kept per group, so when a group closes, its parent's destination comes back; FontTable and
// ColorTable send characters and words to the table parsing instead of the text.
enum class Dest : uint8_t { Text, Skip, FontTable, ColorTable };

struct State {
  Dest dest = Dest::Text;
  int uc = 1;     // fallback characters that follow a \uN
  int font = -1;  // number in the font table; -1: not set
  int halfPoints = -1;
  int color = -1;  // index into the colour table; -1: not set
  // std::nullopt when the document never set the flag; \b0 gives false, which is reported as such.
  std::optional<bool> bold, italic, underline;
  RtfParagraphFormat paragraph;
};

class Reader {
 public:
  // Decided once for the whole input: a single invalid byte anywhere makes every raw high byte
  // Windows-1252. groups_ starts with one default state, the one in force before the first brace.
  Reader(std::string_view in, RtfPieces& pieces) : in_(in), pieces_(pieces), rawUtf8_(IsValidUtf8(in)) {
    groups_.emplace_back();
  }

  void Run() {
    // The document's own '{' makes depth 1, so its matching '}' stops reading: in "{\rtf1 a}b}"
    // the first '}' breaks and "b}" is never read.
    size_t depth = 0;  // open braces, the document's own included
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        FlushText();
        fallback_ = 0;
        // Past kMaxDepth nothing is copied; shared_ counts those groups so their closing braces
        // pop nothing.
        if (groups_.size() < kMaxDepth)
          groups_.push_back(groups_.back());
        else
          ++shared_;
        ++depth;
      } else if (c == '}') {
        ++pos_;
        FlushText();
        fallback_ = 0;
        // Runs before the pop, while the font table's state is still on top, so an entry whose
        // group closes without ';' is still stored.
        EndFontEntry();
        // Breaks before popping, so DocumentEnd gets the state inside the document's group.
        if (depth == 1) break;  // the document's end, in the document's state
        if (shared_ > 0)
          --shared_;
        else if (groups_.size() > 1)
          groups_.pop_back();
        if (depth > 0) --depth;
      } else if (c == '\\') {
        ++pos_;
        ControlSequence();
      } else if (c == '\r' || c == '\n') {
        // Raw line breaks are not text; only a backslash before one ends a paragraph.
        ++pos_;
      } else {
        ++pos_;
        // A raw byte is one fallback character; for a multibyte UTF-8 character only the lead byte
        // counts, and RawHighByte drops the continuation bytes left behind.
        if (Fallback()) continue;
        if (static_cast<unsigned char>(c) < 0x80)
          Char(c);
        else
          RawHighByte(c);
      }
    }
    // Reached both at the closing brace and at the end of the input, so DocumentEnd comes exactly
    // once; a waiting high surrogate becomes U+FFFD first.
    FlushSurrogate();
    FlushText();
    pieces_.DocumentEnd(S().paragraph, Format());
  }

 private:
  State& S() { return groups_.back(); }
  bool Visible() { return groups_.back().dest == Dest::Text; }

  // Consumes one character of a \uN fallback; true when it was one.
  bool Fallback() {
    if (fallback_ <= 0) return false;
    --fallback_;
    return true;
  }

  // Unknown font numbers and colour indexes past the list leave empty views. Example: a table
  // ";\red255\green0\blue0;" gives colors_ {"", "#ff0000"}, so \cf1 gives "#ff0000" and \cf0 gives
  // "".
  RtfCharFormat Format() {
    const State& s = S();
    RtfCharFormat f;
    if (s.font >= 0)
      if (auto it = fonts_.find(s.font); it != fonts_.end()) f.font = it->second;
    f.halfPoints = s.halfPoints;
    if (s.color >= 0 && static_cast<size_t>(s.color) < colors_.size()) f.color = colors_[static_cast<size_t>(s.color)];
    f.bold = s.bold;
    f.italic = s.italic;
    f.underline = s.underline;
    return f;
  }

  // The text read so far goes on in the format it was written in.
  void FlushText() {
    if (pending_.empty()) return;
    // Text is only ever called with text in it.
    pieces_.Text(pending_, Format());
    pending_.clear();
  }

  void EndParagraph() {
    // The surrogate goes first so a lone high surrogate ends up as U+FFFD inside this paragraph,
    // before ParagraphEnd.
    FlushSurrogate();
    FlushText();
    pieces_.ParagraphEnd(S().paragraph, Format());
  }

  // One character of text, a font name or a colour table separator.
  void Char(char c) {
    switch (S().dest) {
      case Dest::Text:
        // Control bytes other than tab are dropped from the text.
        if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
          FlushSurrogate();
          pending_.push_back(c);
        }
        return;
      case Dest::FontTable:
        if (c == ';')
          EndFontEntry();
        else if (static_cast<unsigned char>(c) >= 0x20 && fontName_.size() < kMaxFontName)
          fontName_.push_back(c);
        return;
      case Dest::ColorTable:
        if (c == ';') {
          // Each ';' closes one entry; an entry with no \red, \green or \blue is stored as ""
          // (auto). Past kMaxColors, entries are still parsed but no longer stored, and the
          // components reset for the next entry.
          if (colors_.size() < kMaxColors) colors_.push_back(colorSet_ ? ColorText() : std::string());
          red_ = green_ = blue_ = 0;
          colorSet_ = false;
        }
        return;
      case Dest::Skip:
        return;
    }
  }

  void AppendText(std::string_view text) {
    if (!Visible() || text.empty()) return;
    FlushSurrogate();
    pending_ += text;
  }

  void AppendCodePoint(char32_t cp) {
    if (!Visible()) return;
    FlushSurrogate();
    AppendUtf8(pending_, cp);
  }

  void EndFontEntry() {
    // Needs a \f number seen in this table; the trimmed name is stored only if not empty, and a
    // repeated number replaces the earlier name.
    if (S().dest != Dest::FontTable || fontNumber_ < 0) return;
    std::string name = Trim(fontName_);
    if (!name.empty() && fonts_.size() < kMaxFonts) fonts_[fontNumber_] = std::move(name);
    fontNumber_ = -1;
    fontName_.clear();
  }

  std::string ColorText() const {
    char buf[8];
    // Word clamps each component to 0..255, so the text is always seven characters plus NUL and
    // fits buf; 255,0,0 gives "#ff0000".
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", red_, green_, blue_);
    return buf;
  }

  void ControlSequence() {
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    if (IsLetter(c)) {
      const size_t start = pos_;
      while (pos_ < in_.size() && IsLetter(in_[pos_])) ++pos_;
      const std::string_view word = in_.substr(start, pos_ - start);
      bool hasParam = false;
      bool negative = false;
      int64_t param = 0;
      // A '-' counts as a sign only when a digit follows; otherwise it stays in the input for Run
      // to read as text.
      if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1])) {
        negative = true;
        ++pos_;
      }
      while (pos_ < in_.size() && IsDigit(in_[pos_])) {
        hasParam = true;
        // Digits past the cap are still consumed but no longer added, so no run of digits can
        // overflow int64.
        if (param < 100000000000LL) param = param * 10 + (in_[pos_] - '0');
        ++pos_;
      }
      if (negative) param = -param;
      // Only one space is eaten; further spaces are text.
      if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;  // the delimiter belongs to the word
      if (word == "bin") {
        // Binary data of `param` bytes follows; never interpreted.
        const size_t n = hasParam && param > 0 ? static_cast<size_t>(param) : 0;
        pos_ += std::min(n, in_.size() - pos_);
        return;
      }
      if (Fallback()) return;
      FlushText();
      Word(word, hasParam, param);
      return;
    }
    ++pos_;
    // In UTF-8 input the symbol is the whole character, not its first byte.
    if (rawUtf8_ && (static_cast<unsigned char>(c) & 0xC0) == 0xC0)
      while (pos_ < in_.size() && (static_cast<unsigned char>(in_[pos_]) & 0xC0) == 0x80) ++pos_;
    switch (c) {
      case '\\':
      case '{':
      case '}':
        // An escaped brace or backslash is a literal character, sent on through Char like any
        // other.
        if (!Fallback()) Char(c);
        return;
      case '\'': {
        int value = 0;
        int digits = 0;
        // At most two hex digits: "\'4" uses one; with none the escape gives nothing.
        while (digits < 2 && pos_ < in_.size() && HexValue(in_[pos_]) >= 0) {
          value = value * 16 + HexValue(in_[pos_]);
          ++pos_;
          ++digits;
        }
        // The whole \'hh is one fallback character.
        if (Fallback() || digits == 0) return;
        // Values below 0x80 go through Char, so "\'3b" still ends a font or colour entry like ';'.
        if (value >= 0x80) {
          const char byte = static_cast<char>(value);
          if (S().dest == Dest::FontTable) {
            if (fontName_.size() < kMaxFontName) fontName_ += Cp1252ToUtf8(std::string_view(&byte, 1));
          } else {
            AppendText(Cp1252ToUtf8(std::string_view(&byte, 1)));
          }
        } else {
          Char(static_cast<char>(value));
        }
        return;
      }
      case '*':
        FlushText();
        // Only the current group is marked, so skipping ends when it closes; the test's {\*\panose
        // 0} keeps "Arial" out of reach of nothing but its own group.
        S().dest = Dest::Skip;  // an optional destination we do not know
        return;
      case '\r':
      case '\n':
        // Same as \par, but only in visible text.
        if (!Fallback() && Visible()) EndParagraph();
        return;
      case '~':
        if (!Fallback()) AppendCodePoint(0x00A0);
        return;
      case '_':
        if (!Fallback()) Char('-');
        return;
      default:  // \- optional hyphen, \: index entry and other symbols
        // Unknown symbols only use up a fallback character.
        Fallback();
        return;
    }
  }

  void Word(std::string_view w, bool hasParam, int64_t wide) {
    State& s = S();
    if (w == "fonttbl") {
      s.dest = Dest::FontTable;
      return;
    }
    if (w == "colortbl") {
      s.dest = Dest::ColorTable;
      // A new colour table replaces any earlier entries.
      colors_.clear();
      return;
    }
    if (SkippedDestinations().count(w)) {
      s.dest = Dest::Skip;
      return;
    }
    if (w == "uc") {
      // No parameter, a negative value or one of 1000 and above resets the count to 1.
      s.uc = hasParam && wide >= 0 && wide < 1000 ? static_cast<int>(wide) : 1;
      return;
    }
    if (w == "u") {
      if (!hasParam) return;
      // RTF writes values above 32767 as signed 16-bit: -10179 + 65536 = 55357 = 0xD83D, a high
      // surrogate.
      int64_t cp = wide < 0 ? wide + 65536 : wide;
      if (cp < 0 || cp > 0xFFFF) cp = 0xFFFD;
      // Set even when not visible, so fallbacks are skipped in every destination.
      fallback_ = s.uc;
      if (Visible()) Unicode(static_cast<char32_t>(cp));
      return;
    }
    // Clamped so the int fields below hold any value the input can give.
    const int param = static_cast<int>(std::clamp<int64_t>(wide, -100000000, 100000000));
    if (s.dest == Dest::FontTable) {
      if (w == "f") {
        EndFontEntry();
        // A \f without a number leaves the entry without one, and EndFontEntry then stores nothing
        // for it.
        fontNumber_ = hasParam ? param : -1;
        fontName_.clear();
      }
      return;
    }
    if (s.dest == Dest::ColorTable) {
      // Other words in the colour table are ignored.
      const int v = std::clamp(param, 0, 255);
      if (w == "red")
        red_ = v, colorSet_ = true;
      else if (w == "green")
        green_ = v, colorSet_ = true;
      else if (w == "blue")
        blue_ = v, colorSet_ = true;
      return;
    }
    if (s.dest == Dest::Skip) return;
    // A toggle without a parameter or with a nonzero one turns on; "\b0" turns off.
    const bool on = !hasParam || param != 0;
    RtfParagraphFormat& p = s.paragraph;
    if (w == "par" || w == "sect" || w == "page" || w == "row") {
      EndParagraph();
    } else if (w == "line") {
      AppendText("\n");
    } else if (w == "tab" || w == "cell" || w == "nestcell") {
      AppendText("\t");
    } else if (w == "b") {
      s.bold = on;
    } else if (w == "i") {
      s.italic = on;
    } else if (w == "ul" || w == "uld" || w == "uldb" || w == "ulw" || w == "uldash" || w == "ulth" || w == "ulwave" ||
               w == "uldashd" || w == "uldashdd" || w == "ulhair") {
      s.underline = on;
    } else if (w == "ulnone") {
      s.underline = false;
    } else if (w == "fs") {
      // A \fs without a number unsets the size; \fs0 and negative sizes leave it as it was.
      if (!hasParam)
        s.halfPoints = -1;
      else if (param > 0)
        s.halfPoints = param;
    } else if (w == "f") {
      s.font = hasParam ? param : -1;
    } else if (w == "cf") {
      s.color = hasParam ? param : -1;
    } else if (w == "plain") {
      // Resets only the character format; the paragraph format stays.
      s.font = s.halfPoints = s.color = -1;
      s.bold = s.italic = s.underline = std::nullopt;
    } else if (w == "pard") {
      // Resets the paragraph format, alignment back to Default included.
      p = RtfParagraphFormat{};
    } else if (w == "ql") {
      p.align = RtfAlign::Left;
    } else if (w == "qc") {
      p.align = RtfAlign::Center;
    } else if (w == "qr") {
      p.align = RtfAlign::Right;
    } else if (w == "qj") {
      p.align = RtfAlign::Justify;
    } else if (w == "li") {
      p.leftIndent = param;
    } else if (w == "ri") {
      p.rightIndent = param;
    } else if (w == "fi") {
      p.firstIndent = param;
    } else if (w == "sb") {
      p.spaceBefore = param;
    } else if (w == "sa") {
      p.spaceAfter = param;
    } else {
      // Words matched by nothing above are looked up as symbols; any word not found is ignored.
      for (const auto& [word, cp] : kSymbols)
        if (w == word) AppendCodePoint(cp);
    }
  }

  // A byte above 0x7F outside an escape: part of UTF-8 text when the whole
  // input is valid UTF-8, else a Windows-1252 character.
  void RawHighByte(char c) {
    // Raw high bytes in a font name are kept as they are, whatever rawUtf8_ says.
    if (S().dest == Dest::FontTable) {
      if (fontName_.size() < kMaxFontName) fontName_.push_back(c);
      return;
    }
    if (!Visible()) return;
    if (rawUtf8_) {
      // A continuation byte without its lead byte is the rest of a character
      // whose start was consumed (the end of \bin data, a skipped fallback).
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) return;
      FlushSurrogate();
      pending_.push_back(c);
      // Copies the continuation bytes together with their lead byte.
      while (pos_ < in_.size() && (static_cast<unsigned char>(in_[pos_]) & 0xC0) == 0x80)
        pending_.push_back(in_[pos_++]);
    } else {
      AppendText(Cp1252ToUtf8(std::string_view(&c, 1)));
    }
  }

  void Unicode(char32_t cp) {
    // A second high surrogate first turns the one already waiting into U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      FlushSurrogate();
      highSurrogate_ = cp;
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (highSurrogate_) {
        // Example: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t full = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (cp - 0xDC00);
        highSurrogate_ = 0;
        AppendCodePoint(full);
      } else {
        AppendCodePoint(0xFFFD);
      }
      return;
    }
    // Control code points other than tab are dropped and leave a waiting high surrogate in place.
    if (cp == 0 || (cp < 0x20 && cp != '\t')) return;
    AppendCodePoint(cp);
  }

  // A high surrogate without its low half stands for U+FFFD.
  void FlushSurrogate() {
    if (!highSurrogate_) return;
    highSurrogate_ = 0;
    AppendUtf8(pending_, 0xFFFD);
  }

  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view in_;
  RtfPieces& pieces_;
  size_t pos_ = 0;
  const bool rawUtf8_;
  std::vector<State> groups_;  // on the heap: any depth
  size_t shared_ = 0;          // groups deeper than kMaxDepth
  int fallback_ = 0;           // fallback characters still to skip after \uN
  // 0 means no high surrogate is waiting.
  char32_t highSurrogate_ = 0;
  // Keyed by the \f number written in the table, not by position.
  std::map<int, std::string> fonts_;
  // -1 until a \f in the table gives the entry a number.
  int fontNumber_ = -1;
  std::string fontName_;
  std::vector<std::string> colors_;  // "" for an "auto" entry
  int red_ = 0, green_ = 0, blue_ = 0;
  bool colorSet_ = false;
  std::string pending_;  // visible text not yet handed on
};

}  // namespace

// A new Reader for each call, so no state is carried from one document to the next.
void ReadRtfPieces(std::string_view rtf, RtfPieces& pieces) { Reader(rtf, pieces).Run(); }

}  // namespace tarvo
