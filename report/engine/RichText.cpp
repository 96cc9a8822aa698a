#include "report/engine/RichText.h"

#include <QColor>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_set>

#include "common/Codepage.h"
#include "common/TextUtil.h"

namespace tarvo::report {

void RichParagraph::Append(std::string_view text, const RichFormat& format) {
  if (text.empty()) return;
  if (!spans.empty() && spans.back().format == format) {
    spans.back().text += text;
    return;
  }
  spans.push_back({std::string(text), format});
}

bool RichParagraph::Empty() const {
  for (const auto& s : spans)
    if (!s.text.empty()) return false;
  return true;
}

std::string RichText::PlainText() const {
  std::string out;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) out += '\n';
    for (const auto& s : paragraphs[i].spans) out += s.text;
  }
  return out;
}

namespace {

// --- RTF ---

const std::unordered_set<std::string_view>& SkippedDestinations() {
  static const std::unordered_set<std::string_view> names = {
      "stylesheet", "info",      "pict",        "object",    "objdata",    "filetbl",   "listtable",
      "listoverridetable",       "revtbl",      "rsidtbl",   "generator",  "themedata", "colorschememapping",
      "datastore",  "latentstyles", "xmlnstbl", "header",    "headerl",    "headerr",   "headerf",
      "footer",     "footerl",   "footerr",     "footerf",   "footnote",   "fldinst",   "pntext",
      "pntxta",     "pntxtb",    "listtext",    "shp",       "nonshppict", "shppict",   "bkmkstart",
      "bkmkend",    "xe",        "tc",          "template",  "userprops",  "docvar",    "annotation",
      "atnid",      "atnauthor", "mmathPr",     "fontemb",   "fontfile",   "falt",      "panose",
      "passwordhash", "wgrffmtfilter"};
  return names;
}

// Deeper groups share their parent's state: real documents never come
// near, and hostile input keeps a bounded stack.
constexpr size_t kMaxDepth = 4096;
constexpr double kTwipMm = 25.4 / 1440;

enum class Dest { Text, Skip, FontTable, ColorTable };

struct RtfState {
  Dest dest = Dest::Text;
  int uc = 1;
  int font = -1;      // index into the font table; -1: the object's face
  int halfPoints = -1;  // -1: the object's size
  int color = -1;     // index into the colour table; -1 or an "auto" entry: the object's colour
  bool bold = false, italic = false, underline = false;
  HAlign align = HAlign::Left;
  int leftIndent = 0, rightIndent = 0, firstIndent = 0, spaceBefore = 0, spaceAfter = 0;  // twips
};

class RtfReader {
 public:
  RtfReader(std::string_view in, const RichFormat& base, HAlign align)
      : in_(in), base_(base), rawUtf8_(IsValidUtf8(in)) {
    RtfState s;
    s.bold = base.bold;
    s.italic = base.italic;
    s.underline = base.underline;
    s.align = align;
    baseState_ = s;
    groups_.push_back(s);
  }

  RichText Run() {
    size_t depth = 0;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        Flush();
        fallback_ = 0;
        if (groups_.size() < kMaxDepth)
          groups_.push_back(groups_.back());
        else
          ++shared_;
        ++depth;
      } else if (c == '}') {
        ++pos_;
        Flush();
        fallback_ = 0;
        EndTableEntry();
        if (depth == 1) {
          // The document's last paragraph, without a \par, in the document's state.
          FlushSurrogate();
          Flush();
          if (!para_.Empty()) EndParagraph();
          break;
        }
        if (shared_ > 0)
          --shared_;
        else if (groups_.size() > 1)
          groups_.pop_back();
        if (depth > 0) --depth;
      } else if (c == '\\') {
        ++pos_;
        ControlSequence();
      } else if (c == '\r' || c == '\n') {
        ++pos_;
      } else {
        ++pos_;
        if (Fallback()) continue;
        if (static_cast<unsigned char>(c) < 0x80)
          Char(c);
        else
          RawHighByte(c);
      }
    }
    Flush();
    FlushSurrogate();
    Flush();
    // The text after the last \par is a paragraph of its own; an empty one
    // there is only the end of the last paragraph.
    if (!para_.Empty()) EndParagraph();
    return std::move(out_);
  }

 private:
  RtfState& S() { return groups_.back(); }
  bool Visible() { return groups_.back().dest == Dest::Text; }

  bool Fallback() {
    if (fallback_ <= 0) return false;
    --fallback_;
    return true;
  }

  // One character of text, a font name or a colour table separator.
  void Char(char c) {
    switch (S().dest) {
      case Dest::Text:
        if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
          FlushSurrogate();
          pending_.push_back(c);
        }
        return;
      case Dest::FontTable:
        if (c == ';') {
          EndTableEntry();
        } else if (static_cast<unsigned char>(c) >= 0x20 && fontName_.size() < 256) {
          fontName_.push_back(c);
        }
        return;
      case Dest::ColorTable:
        if (c == ';') {
          colors_.push_back(colorSet_ ? ColorText() : std::string());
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

  // The pending text goes into the paragraph in the format it was written in.
  void Flush() {
    if (pending_.empty()) return;
    para_.Append(pending_, Format());
    pending_.clear();
  }

  RichFormat Format() {
    const RtfState& s = S();
    RichFormat f = base_;
    if (s.font >= 0) {
      auto it = fonts_.find(s.font);
      if (it != fonts_.end() && !it->second.empty()) f.family = it->second;
    }
    if (s.halfPoints > 0) f.size = std::clamp(s.halfPoints / 2.0, 1.0, 500.0);
    if (s.color >= 0 && static_cast<size_t>(s.color) < colors_.size() && !colors_[static_cast<size_t>(s.color)].empty())
      f.color = colors_[static_cast<size_t>(s.color)];
    f.bold = s.bold;
    f.italic = s.italic;
    f.underline = s.underline;
    return f;
  }

  void EndParagraph() {
    Flush();
    const RtfState& s = S();
    para_.align = s.align;
    auto mm = [](int twips) { return std::clamp(twips * kTwipMm, -500.0, 500.0); };
    para_.leftIndent = std::max(0.0, mm(s.leftIndent));
    para_.rightIndent = std::max(0.0, mm(s.rightIndent));
    para_.firstIndent = mm(s.firstIndent);
    para_.spaceBefore = std::max(0.0, mm(s.spaceBefore));
    para_.spaceAfter = std::max(0.0, mm(s.spaceAfter));
    para_.endFormat = Format();
    out_.paragraphs.push_back(std::move(para_));
    para_ = RichParagraph{};
  }

  void EndTableEntry() {
    if (S().dest != Dest::FontTable || fontNumber_ < 0) return;
    std::string name = Trim(fontName_);
    if (!name.empty() && fonts_.size() < 4096) fonts_[fontNumber_] = std::move(name);
    fontNumber_ = -1;
    fontName_.clear();
  }

  std::string ColorText() const {
    char buf[8];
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
      if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1])) {
        negative = true;
        ++pos_;
      }
      while (pos_ < in_.size() && IsDigit(in_[pos_])) {
        hasParam = true;
        if (param < 100000000LL) param = param * 10 + (in_[pos_] - '0');
        ++pos_;
      }
      if (negative) param = -param;
      if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;  // the delimiter belongs to the word
      if (word == "bin") {
        const size_t n = hasParam && param > 0 ? static_cast<size_t>(param) : 0;
        pos_ += std::min(n, in_.size() - pos_);
        return;
      }
      if (Fallback()) return;
      Flush();
      Word(word, hasParam, static_cast<int>(std::clamp<int64_t>(param, -100000000, 100000000)));
      return;
    }
    ++pos_;
    if (rawUtf8_ && (static_cast<unsigned char>(c) & 0xC0) == 0xC0)
      while (pos_ < in_.size() && (static_cast<unsigned char>(in_[pos_]) & 0xC0) == 0x80) ++pos_;
    switch (c) {
      case '\\':
      case '{':
      case '}':
        if (!Fallback()) Char(c);
        return;
      case '\'': {
        int value = 0;
        int digits = 0;
        while (digits < 2 && pos_ < in_.size() && HexValue(in_[pos_]) >= 0) {
          value = value * 16 + HexValue(in_[pos_]);
          ++pos_;
          ++digits;
        }
        if (Fallback() || digits == 0) return;
        if (value >= 0x80) {
          const char byte = static_cast<char>(value);
          if (S().dest == Dest::FontTable) {
            if (fontName_.size() < 256) fontName_ += Cp1252ToUtf8(std::string_view(&byte, 1));
          } else {
            AppendText(Cp1252ToUtf8(std::string_view(&byte, 1)));
          }
        } else {
          Char(static_cast<char>(value));
        }
        return;
      }
      case '*':
        Flush();
        S().dest = Dest::Skip;  // an optional destination we do not know
        return;
      case '\r':
      case '\n':
        if (!Fallback() && Visible()) EndParagraph();
        return;
      case '~':
        if (!Fallback()) AppendCodePoint(0x00A0);
        return;
      case '_':
        if (!Fallback()) Char('-');
        return;
      default:
        Fallback();
        return;
    }
  }

  void Word(std::string_view w, bool hasParam, int param) {
    RtfState& s = S();
    if (w == "fonttbl") {
      s.dest = Dest::FontTable;
      return;
    }
    if (w == "colortbl") {
      s.dest = Dest::ColorTable;
      colors_.clear();
      return;
    }
    if (SkippedDestinations().count(w)) {
      s.dest = Dest::Skip;
      return;
    }
    if (w == "uc") {
      s.uc = hasParam && param >= 0 && param < 1000 ? param : 1;
      return;
    }
    if (w == "u") {
      if (!hasParam) return;
      int cp = param < 0 ? param + 65536 : param;
      if (cp < 0 || cp > 0xFFFF) cp = 0xFFFD;
      fallback_ = s.uc;
      if (Visible()) Unicode(static_cast<char32_t>(cp));
      return;
    }
    if (s.dest == Dest::FontTable) {
      if (w == "f") {
        EndTableEntry();
        fontNumber_ = hasParam ? param : -1;
        fontName_.clear();
      }
      return;
    }
    if (s.dest == Dest::ColorTable) {
      const int v = std::clamp(param, 0, 255);
      if (w == "red") red_ = v, colorSet_ = true;
      else if (w == "green") green_ = v, colorSet_ = true;
      else if (w == "blue") blue_ = v, colorSet_ = true;
      return;
    }
    if (s.dest == Dest::Skip) return;
    const bool on = !hasParam || param != 0;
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
    } else if (w == "ul" || w == "uld" || w == "uldb" || w == "ulw" || w == "uldash" || w == "ulth" ||
               w == "ulwave" || w == "uldashd" || w == "uldashdd" || w == "ulhair") {
      s.underline = on;
    } else if (w == "ulnone") {
      s.underline = false;
    } else if (w == "fs") {
      if (!hasParam) s.halfPoints = -1;
      else if (param > 0) s.halfPoints = param;
    } else if (w == "f") {
      s.font = hasParam ? param : -1;
    } else if (w == "cf") {
      s.color = hasParam ? param : -1;
    } else if (w == "plain") {
      s.font = -1;
      s.halfPoints = -1;
      s.color = -1;
      s.bold = baseState_.bold;
      s.italic = baseState_.italic;
      s.underline = baseState_.underline;
    } else if (w == "pard") {
      s.align = baseState_.align;
      s.leftIndent = s.rightIndent = s.firstIndent = s.spaceBefore = s.spaceAfter = 0;
    } else if (w == "ql") {
      s.align = HAlign::Left;
    } else if (w == "qc") {
      s.align = HAlign::Center;
    } else if (w == "qr") {
      s.align = HAlign::Right;
    } else if (w == "qj") {
      s.align = HAlign::Justify;
    } else if (w == "li") {
      s.leftIndent = param;
    } else if (w == "ri") {
      s.rightIndent = param;
    } else if (w == "fi") {
      s.firstIndent = param;
    } else if (w == "sb") {
      s.spaceBefore = param;
    } else if (w == "sa") {
      s.spaceAfter = param;
    } else if (w == "emdash") {
      AppendCodePoint(0x2014);
    } else if (w == "endash") {
      AppendCodePoint(0x2013);
    } else if (w == "bullet") {
      AppendCodePoint(0x2022);
    } else if (w == "lquote") {
      AppendCodePoint(0x2018);
    } else if (w == "rquote") {
      AppendCodePoint(0x2019);
    } else if (w == "ldblquote") {
      AppendCodePoint(0x201C);
    } else if (w == "rdblquote") {
      AppendCodePoint(0x201D);
    } else if (w == "emspace" || w == "enspace" || w == "qmspace") {
      AppendText(" ");
    }
  }

  void RawHighByte(char c) {
    if (S().dest == Dest::FontTable) {
      if (fontName_.size() < 256) fontName_.push_back(c);
      return;
    }
    if (!Visible()) return;
    if (rawUtf8_) {
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) return;
      FlushSurrogate();
      pending_.push_back(c);
      while (pos_ < in_.size() && (static_cast<unsigned char>(in_[pos_]) & 0xC0) == 0x80) pending_.push_back(in_[pos_++]);
    } else {
      AppendText(Cp1252ToUtf8(std::string_view(&c, 1)));
    }
  }

  void Unicode(char32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      FlushSurrogate();
      highSurrogate_ = cp;
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (highSurrogate_) {
        const char32_t full = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (cp - 0xDC00);
        highSurrogate_ = 0;
        AppendCodePoint(full);
      } else {
        AppendCodePoint(0xFFFD);
      }
      return;
    }
    if (cp == 0 || (cp < 0x20 && cp != '\t')) return;
    AppendCodePoint(cp);
  }

  void FlushSurrogate() {
    if (!highSurrogate_) return;
    highSurrogate_ = 0;
    tarvo::AppendUtf8(pending_, 0xFFFD);
  }

  void AppendCodePoint(char32_t cp) {
    if (!Visible()) return;
    FlushSurrogate();
    tarvo::AppendUtf8(pending_, cp);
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
  size_t pos_ = 0;
  const RichFormat base_;
  RtfState baseState_;
  const bool rawUtf8_;
  std::vector<RtfState> groups_;  // on the heap: any depth
  size_t shared_ = 0;
  int fallback_ = 0;
  char32_t highSurrogate_ = 0;
  std::map<int, std::string> fonts_;
  int fontNumber_ = -1;
  std::string fontName_;
  std::vector<std::string> colors_;  // "" for an "auto" entry
  int red_ = 0, green_ = 0, blue_ = 0;
  bool colorSet_ = false;
  std::string pending_;
  RichParagraph para_;
  RichText out_;
};

// --- HTML tags ---

// A colour as #rrggbb, empty when it is none.
std::string HtmlColor(std::string_view value) {
  const QColor c(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).trimmed());
  return c.isValid() ? c.name().toStdString() : std::string();
}

bool NameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Tags and references are short; a '<' or '&' without its end this close
// by is text. This keeps the reader linear on any input.
constexpr size_t kMaxTag = 512;
constexpr size_t kMaxRef = 12;
// Open tags deeper than this are read but change nothing.
constexpr size_t kMaxOpen = 64;

class HtmlReader {
 public:
  HtmlReader(std::string_view in, const RichFormat& base, HAlign align) : in_(in), base_(base), align_(align) {}

  RichText Run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '<' && Tag()) continue;
      if (c == '&' && Reference()) continue;
      if (c == '\r' || c == '\n') {
        if (c == '\r' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        EndParagraph();
        continue;
      }
      pending_.push_back(c);
      ++pos_;
    }
    EndParagraph();
    return std::move(out_);
  }

 private:
  struct Open {
    std::string name;
    std::string color;  // font: its colour, empty when it sets none
  };

  RichFormat Format() const {
    RichFormat f = base_;
    for (const auto& o : open_) {
      if (o.name == "b" || o.name == "strong") f.bold = true;
      else if (o.name == "i" || o.name == "em") f.italic = true;
      else if (o.name == "u") f.underline = true;
      else if (o.name == "font" && !o.color.empty()) f.color = o.color;
    }
    return f;
  }

  void Flush() {
    if (pending_.empty()) return;
    para_.Append(pending_, format_);
    pending_.clear();
  }

  void EndParagraph() {
    Flush();
    para_.align = align_;
    para_.endFormat = format_;
    out_.paragraphs.push_back(std::move(para_));
    para_ = RichParagraph{};
  }

  // Reads a tag at pos_; false when what is there is no tag we know.
  bool Tag() {
    const size_t end = in_.substr(0, std::min(in_.size(), pos_ + kMaxTag)).find('>', pos_);
    if (end == std::string_view::npos) return false;
    std::string_view body = in_.substr(pos_ + 1, end - pos_ - 1);
    bool closing = false;
    if (!body.empty() && body.front() == '/') {
      closing = true;
      body.remove_prefix(1);
    }
    size_t n = 0;
    while (n < body.size() && NameChar(body[n])) ++n;
    const std::string name = AsciiLower(body.substr(0, n));
    std::string_view rest = body.substr(n);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return false;
    static const std::unordered_set<std::string> known = {"b", "strong", "i", "em", "u", "br", "font"};
    if (!known.count(name)) return false;
    pos_ = end + 1;
    if (name == "br") {
      if (!closing) pending_.push_back('\n');
      return true;
    }
    Flush();
    if (closing) {
      const size_t lowest = open_.size() > kMaxOpen ? open_.size() - kMaxOpen : 0;
      for (size_t i = open_.size(); i-- > lowest;)
        if (open_[i].name == name || (name == "strong" && open_[i].name == "b") ||
            (name == "b" && open_[i].name == "strong") || (name == "em" && open_[i].name == "i") ||
            (name == "i" && open_[i].name == "em")) {
          open_.erase(open_.begin() + static_cast<long>(i));
          break;
        }
      format_ = Format();
    } else if (open_.size() < kMaxOpen) {
      Open o{name, {}};
      if (name == "font") o.color = HtmlColor(Attribute(rest, "color"));
      open_.push_back(std::move(o));
      format_ = Format();
    }
    return true;
  }

  // The value of attribute `name` in a tag's attribute text; empty without.
  static std::string_view Attribute(std::string_view attrs, std::string_view name) {
    size_t i = 0;
    while (i < attrs.size()) {
      while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t')) ++i;
      const size_t ns = i;
      while (i < attrs.size() && (NameChar(attrs[i]) || attrs[i] == '-')) ++i;
      const std::string key = AsciiLower(attrs.substr(ns, i - ns));
      if (i == ns) {
        ++i;
        continue;
      }
      while (i < attrs.size() && attrs[i] == ' ') ++i;
      if (i >= attrs.size() || attrs[i] != '=') continue;
      ++i;
      while (i < attrs.size() && attrs[i] == ' ') ++i;
      std::string_view value;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char q = attrs[i++];
        const size_t close = attrs.find(q, i);
        const size_t stop = close == std::string_view::npos ? attrs.size() : close;
        value = attrs.substr(i, stop - i);
        i = stop + 1;
      } else {
        const size_t vs = i;
        while (i < attrs.size() && attrs[i] != ' ' && attrs[i] != '\t') ++i;
        value = attrs.substr(vs, i - vs);
      }
      if (key == name) return value;
    }
    return {};
  }

  // Reads a character reference at pos_; false when there is none.
  bool Reference() {
    const size_t end = in_.substr(0, std::min(in_.size(), pos_ + kMaxRef)).find(';', pos_);
    if (end == std::string_view::npos) return false;
    const std::string_view name = in_.substr(pos_ + 1, end - pos_ - 1);
    char32_t cp = 0;
    if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "amp") cp = '&';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name == "nbsp") cp = 0xA0;
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      uint32_t v = 0;
      for (char d : digits) {
        int x = -1;
        if (d >= '0' && d <= '9') x = d - '0';
        else if (hex && d >= 'a' && d <= 'f') x = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') x = d - 'A' + 10;
        if (x < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(x);
        if (v > 0x10FFFF) return false;
      }
      if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
      cp = v;
    } else {
      return false;
    }
    tarvo::AppendUtf8(pending_, cp);
    pos_ = end + 1;
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  const RichFormat base_;
  const HAlign align_;
  std::vector<Open> open_;
  RichFormat format_ = base_;
  std::string pending_;
  RichParagraph para_;
  RichText out_;
};

}  // namespace

RichText ReadRtf(std::string_view rtf, const RichFormat& base, HAlign align) {
  if (rtf.substr(0, 5) != "{\\rtf") {
    RichText t;
    size_t start = 0;
    while (true) {
      const size_t nl = rtf.find('\n', start);
      std::string_view line = rtf.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      RichParagraph p;
      p.align = align;
      p.endFormat = base;
      p.Append(line, base);
      t.paragraphs.push_back(std::move(p));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return t;
  }
  try {
    return RtfReader(rtf, base, align).Run();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

RichText ReadHtmlText(std::string_view text, const RichFormat& base, HAlign align) {
  return HtmlReader(text, base, align).Run();
}

std::string EscapeHtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

RichText ExpandRichText(const RichText& text, const std::function<std::string(const std::string&)>& value,
                        const std::string& objectName) {
  RichText out;
  for (const auto& para : text.paragraphs) {
    // The paragraph's text in one piece; spanEnd[k] is where span k ends.
    std::string all;
    std::vector<size_t> spanEnd;
    for (const auto& sp : para.spans) {
      all += sp.text;
      spanEnd.push_back(all.size());
    }
    auto formatAt = [&](size_t pos) -> const RichFormat& {
      const size_t k = static_cast<size_t>(std::upper_bound(spanEnd.begin(), spanEnd.end(), pos) - spanEnd.begin());
      return k < para.spans.size() ? para.spans[k].format : para.endFormat;
    };
    RichParagraph cur = para;
    cur.spans.clear();
    size_t i = 0;
    size_t bracket = all.find('[');
    while (i < all.size()) {
      if (all[i] != '[') {
        if (bracket < i) bracket = all.find('[', i);
        const size_t k = static_cast<size_t>(std::upper_bound(spanEnd.begin(), spanEnd.end(), i) - spanEnd.begin());
        const size_t stop = std::min(k < spanEnd.size() ? spanEnd[k] : all.size(), bracket);
        cur.Append(std::string_view(all).substr(i, stop - i), formatAt(i));
        i = stop;
        continue;
      }
      int depth = 0;
      size_t j = i;
      for (; j < all.size(); ++j) {
        if (all[j] == '[') ++depth;
        else if (all[j] == ']' && --depth == 0) break;
      }
      if (j >= all.size()) throw ETemplateError("Objekt " + objectName + ": \"[\" ohne \"]\" im Text");
      const RichFormat& f = formatAt(i);
      std::string v = value(all.substr(i + 1, j - i - 1));
      const std::string trimmed = Trim(v);
      if (trimmed.rfind("{\\rtf", 0) == 0) {
        // A field holding RTF: its paragraphs, in the format of the place it stands in.
        RichText inner = ReadRtf(trimmed, f, cur.align);
        // The paragraphs it holds keep their own alignment and spacing.
        for (size_t p = 0; p < inner.paragraphs.size(); ++p) {
          RichParagraph& in = inner.paragraphs[p];
          if (p > 0) {
            out.paragraphs.push_back(std::move(cur));
            cur = RichParagraph{};
          }
          std::vector<RichSpan> spans = std::move(cur.spans);
          cur = in;
          cur.spans = std::move(spans);
          for (auto& sp : in.spans) cur.Append(sp.text, sp.format);
        }
      } else {
        // Line breaks of a value break the line.
        std::string clean;
        clean.reserve(v.size());
        for (size_t k = 0; k < v.size(); ++k) {
          if (v[k] == '\r') {
            clean += '\n';
            if (k + 1 < v.size() && v[k + 1] == '\n') ++k;
          } else {
            clean += v[k];
          }
        }
        cur.Append(clean, f);
      }
      i = j + 1;
    }
    out.paragraphs.push_back(std::move(cur));
  }
  return out;
}

}  // namespace tarvo::report
