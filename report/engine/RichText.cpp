/*
 * Turns the text of formatted objects into RichText: paragraphs of spans, each span a piece of
 * text in one RichFormat. ReadRtf splits input without an RTF header into lines; real RTF goes to
 * ReadRtfPieces, with RichPieces mapping RTF character and paragraph formats onto the object's
 * base format and alignment. ReadHtmlText runs HtmlReader, a one-pass reader of a small tag set
 * and character references that treats anything else as text. ExpandRichText then replaces
 * bracketed expressions in the parsed paragraphs with their values, splicing in paragraphs when a
 * value is itself RTF. RichParagraph::Append merges neighbouring text of equal format, which keeps
 * span counts low in every path.
 */
#include "report/engine/RichText.h"

#include <QColor>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "common/Codepage.h"
#include "common/RtfReader.h"
#include "common/TextUtil.h"

namespace tarvo::report {

// Empty text adds nothing. Text in the same format as the last span extends that span, so "ab"
// then "c" in one format gives the single span "abc".
void RichParagraph::Append(std::string_view text, const RichFormat& format) {
  if (text.empty()) return;
  if (!spans.empty() && spans.back().format == format) {
    spans.back().text += text;
    return;
  }
  spans.push_back({std::string(text), format});
}

// True with no spans as well as with spans that hold only empty text.
bool RichParagraph::Empty() const {
  for (const auto& s : spans)
    if (!s.text.empty()) return false;
  return true;
}

// Paragraphs are joined by '\n', with none after the last; formats are dropped.
std::string RichText::PlainText() const {
  std::string out;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) out += '\n';
    for (const auto& s : paragraphs[i].spans) out += s.text;
  }
  return out;
}

RichFormat FormatOf(const ObjectDef& o) {
  RichFormat f;
  f.family = o.fontFamily;
  f.size = o.fontSize;
  f.bold = o.bold;
  f.italic = o.italic;
  f.underline = o.underline;
  f.color = o.color;
  return f;
}

namespace {

// --- RTF ---

constexpr double kTwipMm = 25.4 / 1440;

// The pieces of an RTF document as paragraphs of spans: what the document
// leaves unset is the object's own format and alignment.
class RichPieces final : public RtfPieces {
 public:
  // `base` and `align` supply whatever the RTF document leaves unset.
  RichPieces(const RichFormat& base, HAlign align) : base_(base), align_(align) {}

  void Text(std::string_view text, const RtfCharFormat& format) override { para_.Append(text, Format(format)); }

  // Fixes the paragraph's alignment (Default becomes the object's own), converts the spacing to
  // millimetres, stores the paragraph and starts a new one.
  void ParagraphEnd(const RtfParagraphFormat& p, const RtfCharFormat& format) override {
    switch (p.align) {
      case RtfAlign::Default:
        para_.align = align_;
        break;
      case RtfAlign::Left:
        para_.align = HAlign::Left;
        break;
      case RtfAlign::Center:
        para_.align = HAlign::Center;
        break;
      case RtfAlign::Right:
        para_.align = HAlign::Right;
        break;
      case RtfAlign::Justify:
        para_.align = HAlign::Justify;
        break;
    }
    // 1440 twips make an inch, so 720 twips give 12.7 mm; values are bounded to ±500 mm. Indents
    // and spacing below zero become 0, except the first-line indent, which may be negative.
    auto mm = [](int twips) { return std::clamp(twips * kTwipMm, -500.0, 500.0); };
    para_.leftIndent = std::max(0.0, mm(p.leftIndent));
    para_.rightIndent = std::max(0.0, mm(p.rightIndent));
    para_.firstIndent = mm(p.firstIndent);
    para_.spaceBefore = std::max(0.0, mm(p.spaceBefore));
    para_.spaceAfter = std::max(0.0, mm(p.spaceAfter));
    // The format in force at the paragraph mark; ExpandRichText uses it for positions past the
    // last span.
    para_.endFormat = Format(format);
    out_.paragraphs.push_back(std::move(para_));
    // Resets the moved-from member so the next paragraph starts with default values.
    para_ = RichParagraph{};
  }

  // The text after the last \par is a paragraph of its own; an empty one
  // there is only the end of the last paragraph.
  void DocumentEnd(const RtfParagraphFormat& p, const RtfCharFormat& format) override {
    if (!para_.Empty()) ParagraphEnd(p, format);
  }

  RichText Take() { return std::move(out_); }

 private:
  // Starts from the object's format, and each property the RTF sets overrides it. Half-points are
  // halved and bounded to 1 to 500 pt, so \fs24 gives 12 pt; bold, italic and underline fall back
  // to the base when the RTF leaves them unset.
  RichFormat Format(const RtfCharFormat& f) const {
    RichFormat r = base_;
    if (!f.font.empty()) r.family = f.font;
    if (f.halfPoints > 0) r.size = std::clamp(f.halfPoints / 2.0, 1.0, 500.0);
    if (!f.color.empty()) r.color = f.color;
    r.bold = f.bold.value_or(base_.bold);
    r.italic = f.italic.value_or(base_.italic);
    r.underline = f.underline.value_or(base_.underline);
    return r;
  }

  const RichFormat base_;
  const HAlign align_;
  RichParagraph para_;
  RichText out_;
};

// --- HTML tags ---

// A colour as #rrggbb, empty when it is none.
std::string HtmlColor(std::string_view value) {
  // The value is trimmed first; QColor accepts forms such as "#00a000" or colour names, and name()
  // returns them as lowercase #rrggbb. An invalid colour gives the empty string, which means the
  // tag sets no colour.
  const QColor c(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).trimmed());
  return c.isValid() ? c.name().toStdString() : std::string();
}

// ASCII letters and digits only, without regard to locale.
bool NameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Tags and references are short; a '<' or '&' without its end this close
// by is text. This keeps the reader linear on any input.
constexpr size_t kMaxTag = 512;
// The ';' must lie fewer than 12 characters after the '&': "&#x10FFFF;" has its ';' at offset 9.
constexpr size_t kMaxRef = 12;
// Open tags deeper than this are read but change nothing.
constexpr size_t kMaxOpen = 64;

// A single pass over `in_`. Text collects in `pending_` until a format change or a paragraph end
// flushes it as a span in `format_`. `open_` is the stack of open tags, and `format_` is rebuilt
// from the base and that stack whenever the stack changes.
class HtmlReader {
 public:
  HtmlReader(std::string_view in, const RichFormat& base, HAlign align) : in_(in), base_(base), align_(align) {}

  RichText Run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      // Tag and Reference leave `pos_` unchanged when they read nothing, so the '<' or '&' falls
      // through and is added as text.
      if (c == '<' && Tag()) continue;
      if (c == '&' && Reference()) continue;
      // "\r\n" counts as one break. Each break ends a paragraph, so a blank line gives an empty
      // paragraph.
      if (c == '\r' || c == '\n') {
        if (c == '\r' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        EndParagraph();
        continue;
      }
      pending_.push_back(c);
      ++pos_;
    }
    // The final EndParagraph always runs, so even empty input gives one paragraph.
    EndParagraph();
    return std::move(out_);
  }

 private:
  struct Open {
    std::string name;
    std::string color;  // font: its colour, empty when it sets none
  };

  // Later entries override earlier ones, so the innermost font with a colour wins; closing it
  // brings back the outer colour.
  RichFormat Format() const {
    RichFormat f = base_;
    for (const auto& o : open_) {
      if (o.name == "b" || o.name == "strong")
        f.bold = true;
      else if (o.name == "i" || o.name == "em")
        f.italic = true;
      else if (o.name == "u")
        f.underline = true;
      else if (o.name == "font" && !o.color.empty())
        f.color = o.color;
    }
    return f;
  }

  void Flush() {
    if (pending_.empty()) return;
    para_.Append(pending_, format_);
    pending_.clear();
  }

  // HTML here has no alignment tags, so each paragraph takes the object's alignment.
  void EndParagraph() {
    Flush();
    para_.align = align_;
    para_.endFormat = format_;
    out_.paragraphs.push_back(std::move(para_));
    para_ = RichParagraph{};
  }

  // Reads a tag at pos_; false when what is there is no tag we know.
  bool Tag() {
    // The '>' must lie within kMaxTag characters of the '<'; otherwise the '<' stays text.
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
    // A trailing '/' of a self-closing tag such as "<br/>" is dropped.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // A name must end at a blank or at the tag's end, so "<b-x>" is not a tag; "<bold>" reads the
    // name "bold", which is unknown, and stays text as well.
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return false;
    static const std::unordered_set<std::string> known = {"b", "strong", "i", "em", "u", "br", "font"};
    if (!known.count(name)) return false;
    pos_ = end + 1;
    if (name == "br") {
      // "<br>" and "<br/>" put a '\n' inside the current span rather than ending the paragraph;
      // "</br>" is consumed and changes nothing.
      if (!closing) pending_.push_back('\n');
      return true;
    }
    // Flushing first keeps the text already read in the format it was read in.
    Flush();
    if (closing) {
      // Removes the innermost matching open tag, with b and strong, and i and em, counting as the
      // same. An unmatched closing tag changes nothing, and with "<b><i></b>" the i stays open.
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
    // Skips blanks, then reads a key of letters, digits and '-' in lowercase; a character that
    // cannot start a key is skipped. A key without '=' has no value. A quoted value runs to its
    // matching quote or to the end, a bare one to the next blank, so color="#00a000" and color=red
    // both yield their value. The first matching key wins.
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
    // The same bounded search as in Tag, here for the ';'.
    const size_t end = in_.substr(0, std::min(in_.size(), pos_ + kMaxRef)).find(';', pos_);
    if (end == std::string_view::npos) return false;
    const std::string_view name = in_.substr(pos_ + 1, end - pos_ - 1);
    char32_t cp = 0;
    if (name == "lt")
      cp = '<';
    else if (name == "gt")
      cp = '>';
    else if (name == "amp")
      cp = '&';
    else if (name == "quot")
      cp = '"';
    else if (name == "apos")
      cp = '\'';
    else if (name == "nbsp")
      cp = 0xA0;
    else if (name.size() > 1 && name[0] == '#') {
      // Decimal "&#NNN;" or hexadecimal "&#xHH;". A character that is not a digit, or a value
      // above 0x10FFFF, stops the reading and leaves the '&' as text.
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      uint32_t v = 0;
      for (char d : digits) {
        int x = -1;
        if (d >= '0' && d <= '9')
          x = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
          x = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
          x = d - 'A' + 10;
        if (x < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(x);
        if (v > 0x10FFFF) return false;
      }
      // Zero and the surrogate range cannot stand as characters in UTF-8, so they become U+FFFD.
      if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
      cp = v;
    } else {
      return false;
    }
    // Written into `pending_` as UTF-8, so a reference joins the span of the text around it.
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
  // Without an RTF header, each line becomes a paragraph in the base format, with a trailing '\r'
  // dropped. "a\n" gives two paragraphs, "a" and an empty one, and empty input gives one empty
  // paragraph.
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
    RichPieces pieces(base, align);
    ReadRtfPieces(rtf, pieces);
    return pieces.Take();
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
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// For each paragraph, joins its spans into `all` and walks it. Plain stretches are copied span by
// span up to the next '['. A bracketed expression, counted with nesting, goes to `value` without
// its outer brackets, and the result is inserted in the format found at its '['.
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
    // upper_bound finds the first span whose end lies beyond `pos`, the span holding it. With
    // spanEnd {3, 7}, pos 3 gives span 1, and pos 7 or more gives endFormat.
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
        // `bracket` caches the next '[' and is searched again only once passed, so each search
        // happens once per bracket.
        if (bracket < i) bracket = all.find('[', i);
        const size_t k = static_cast<size_t>(std::upper_bound(spanEnd.begin(), spanEnd.end(), i) - spanEnd.begin());
        // A piece stops at the end of its span or at the next '[', whichever comes first. With
        // spans "ab" and "c[x]", i = 0 stops at 2, and i = 2 stops at min(4, 3) = 3.
        const size_t stop = std::min(k < spanEnd.size() ? spanEnd[k] : all.size(), bracket);
        cur.Append(std::string_view(all).substr(i, stop - i), formatAt(i));
        i = stop;
        continue;
      }
      // Counts nesting, so "[a[b]c]" passes "a[b]c" to `value`. Without a closing ']',
      // ETemplateError names the object.
      int depth = 0;
      size_t j = i;
      for (; j < all.size(); ++j) {
        if (all[j] == '[')
          ++depth;
        else if (all[j] == ']' && --depth == 0)
          break;
      }
      if (j >= all.size()) throw ETemplateError("Objekt " + objectName + ": \"[\" ohne \"]\" im Text");
      const RichFormat& f = formatAt(i);
      std::string v = value(all.substr(i + 1, j - i - 1));
      const std::string trimmed = Trim(v);
      // A value starting with "{\rtf" after trimming is read as RTF, with the format at its '[' as
      // base and the current paragraph's alignment.
      if (trimmed.rfind("{\\rtf", 0) == 0) {
        // A field holding RTF: its paragraphs, in the format of the place it stands in.
        RichText inner = ReadRtf(trimmed, f, cur.align);
        // The paragraphs it holds keep their own alignment and spacing.
        for (size_t p = 0; p < inner.paragraphs.size(); ++p) {
          RichParagraph& in = inner.paragraphs[p];
          // The first inner paragraph merges into `cur`: `cur` takes that paragraph's alignment,
          // spacing and end format, keeps the spans it has so far and appends the inner spans.
          // Each further inner paragraph first closes `cur`, so text after the field continues the
          // last inner paragraph.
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
        // "\r\n" and a lone '\r' become '\n'. The breaks stay inside the span text rather than
        // starting new paragraphs.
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
      // Reading resumes after the ']', and text that follows keeps its own format.
      i = j + 1;
    }
    // Each input paragraph yields at least one output paragraph, and more when an RTF value brings
    // several.
    out.paragraphs.push_back(std::move(cur));
  }
  return out;
}

}  // namespace tarvo::report
