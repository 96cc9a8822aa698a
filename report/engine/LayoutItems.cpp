// The items of a band: texts with their expressions, formatted text, frames,
// pictures and bar codes, laid out in the band's coordinates.
#include "report/engine/LayoutImpl.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "common/TextUtil.h"
#include "report/engine/Barcode.h"
#include "report/engine/DisplayFormat.h"
#include "report/engine/TextMeasure.h"

namespace tarvo::report {

using layout::Atom;
using layout::BandInstance;
using layout::DeferredText;
using layout::MasterUnit;

namespace {

// Lays the objects of one band out as atoms in the band's own coordinates, with y relative to the
// band's top. Build walks the band's objects in template order. Texts expand their [expression]
// parts through Expand and ExpressionText and become one atom per line, or one per run for
// formatted text, after an optional frame box. Pictures, bar codes, lines and rectangles each
// become one or two atoms over the object's box. Texts that mention TOTALPAGES become
// placeholders, which ResolveDeferred lays out again with TextAtoms or RichAtoms after the last
// page. Build then moves objects down by the growth of the objects above them, stretches marked
// frames to the band's bottom, and applies shrink.
constexpr double kPadX = 0.5;  // mm inside a text object's left and right edge
constexpr double kPadY = 0.3;  // mm above and below its text
using layout::kEps;

// How far text of `textHeight` moves down in an object of `objHeight` by
// its vertical alignment.
double VerticalOffset(VAlign valign, double textHeight, double objHeight) {
  // Text as tall as the object, or taller, starts at the top whatever the alignment: Center with
  // text 8 mm in an object 12 mm moves it down 2 mm, and text 14 mm in that object does not move.
  if (textHeight >= objHeight) return 0;
  if (valign == VAlign::Bottom) return objHeight - textHeight;
  if (valign == VAlign::Center) return (objHeight - textHeight) / 2;
  return 0;
}

// The object's fill and frame on a box item.
void FillAndFrame(const ObjectDef& o, PreparedItem& item) {
  item.fill = o.fill;
  item.frameLeft = o.frame.left;
  item.frameTop = o.frame.top;
  item.frameRight = o.frame.right;
  item.frameBottom = o.frame.bottom;
  item.lineWidth = o.frame.width;
  item.lineColor = o.frame.color;
}

// An atom of `kind` covering the object's rectangle.
Atom AtomOver(PreparedItem::Kind kind, const ObjectDef& o) {
  Atom a;
  a.item.kind = kind;
  a.item.x = o.left;
  a.item.y = o.top;
  a.item.w = o.width;
  a.item.h = o.height;
  return a;
}

}  // namespace

std::string ReportEngine::Impl::ExpressionText(const std::string& expr, const ObjectDef& o) {
  Value v = S().Eval(expr);
  // Any numeric zero is blanked before formatting. A formatting error is thrown again with the
  // object's name.
  if (o.hideZero && v.IsNumber() && v.ToNumber() == 0) return {};
  try {
    return FormatValue(v, o.format, e.fs_);
  } catch (const std::runtime_error& err) {
    throw ETemplateError("Objekt " + o.name + ": " + err.what());
  }
}

std::string ReportEngine::Impl::Expand(const std::string& text, const ObjectDef& o, bool escape) {
  std::string out;
  const size_t open = WalkExpressions(
      text, [&](std::string_view run) { out += run; },
      [&](const std::string& expr) {
        const std::string value = ExpressionText(expr, o);
        out += escape ? EscapeHtmlText(value) : value;
      });
  // A position other than npos means a "[" that never closed.
  if (open != std::string::npos) throw ETemplateError("Objekt " + o.name + ": \"[\" ohne \"]\" im Text");
  return out;
}

double ReportEngine::Impl::TextAtoms(const ObjectDef& o, const std::string& content, double left, double top,
                                     double height, bool grow, std::vector<Atom>& atoms) {
  const TextFont font = FontOf(FormatOf(o));
  // The width left for the text after the padding on both sides; the 0.1 floor keeps it positive
  // for objects narrower than 1 mm.
  const double inner = std::max(0.1, o.width - 2 * kPadX);
  std::vector<TextLine> lines = LayoutText(content, font, inner, o.wordWrap);
  // The text's height includes the padding above and below: two lines of 4.2 mm give 0.6 + 8.4 =
  // 9.0 mm.
  double textHeight = 2 * kPadY;
  for (const auto& l : lines) textHeight += l.height;
  // Growing only enlarges the object; a fixed object keeps its height and clips its text.
  const double objHeight = grow ? std::max(height, textHeight) : height;
  FrameAtom(o, left, top, objHeight, atoms);
  const double voff = VerticalOffset(o.valign, textHeight, objHeight);
  double ly = top + kPadY + voff;
  for (const auto& l : lines) {
    // The first line sits at the top padding, because clipped text is taller than the object and
    // so gets no alignment offset; it is therefore always kept, and the loop stops at the first
    // later line that would pass the bottom.
    if (!grow && ly + l.height > top + objHeight + kEps && ly > top + kPadY + kEps) break;  // clipped
    Atom a;
    a.item.kind = PreparedItem::Kind::TextRun;
    a.item.text = l.text;
    a.item.font = font;
    a.item.color = o.color;
    double x = left + kPadX;
    if (o.align == HAlign::Right)
      x = left + o.width - kPadX - l.width;
    else if (o.align == HAlign::Center)
      x = left + (o.width - l.width) / 2;
    a.item.x = x;
    a.item.y = ly;
    a.item.w = l.width;
    a.item.h = l.height;
    a.item.baseline = l.ascent;
    // A blank line adds no atom but still moves the next line down, so empty lines keep their
    // space.
    if (!l.text.empty()) atoms.push_back(std::move(a));
    ly += l.height;
  }
  return objHeight;
}

void ReportEngine::Impl::FrameAtom(const ObjectDef& o, double left, double top, double height,
                                   std::vector<Atom>& atoms) {
  // Without a fill or any frame side there is nothing to draw, and no box atom is added.
  if (o.fill.empty() && !o.frame.Any()) return;
  Atom box;
  box.item.kind = PreparedItem::Kind::Box;
  box.item.x = left;
  box.item.y = top;
  box.item.w = o.width;
  box.item.h = height;
  FillAndFrame(o, box.item);
  // A frame box may be cut at a page break, while its text lines move whole to the next page.
  box.splittable = true;
  atoms.push_back(std::move(box));
}

RichText ReportEngine::Impl::RichContent(const ObjectDef& o) {
  RichText doc;
  if (o.kind == ObjectKind::Rich) {
    const std::string trimmed = Trim(o.text);
    // RTF is recognised only after trimming; text that is not RTF is read untrimmed.
    const bool rtf = trimmed.rfind("{\\rtf", 0) == 0;
    doc = ExpandRichText(
        ReadRtf(rtf ? trimmed : o.text, FormatOf(o), o.align),
        [&](const std::string& expr) { return ExpressionText(expr, o); }, o.name);
  } else {
    // Plain text with HTML tags is expanded with escaped values, so data cannot add tags.
    doc = ReadHtmlText(Expand(o.text, o, true), FormatOf(o), o.align);
  }
  if (o.skipEmptyLines) {
    // Drops every paragraph whose spans hold only whitespace.
    std::erase_if(doc.paragraphs, [](const RichParagraph& p) {
      for (const auto& s : p.spans)
        if (!Trim(s.text).empty()) return false;
      return true;
    });
  }
  return doc;
}

double ReportEngine::Impl::RichAtoms(const ObjectDef& o, const RichText& doc, double left, double top, double height,
                                     bool grow, std::vector<Atom>& atoms) {
  const double inner = std::max(0.1, o.width - 2 * kPadX);
  // A fixed object gives the layout its inner height as a limit; a growing one lays out without
  // limit.
  const double limit = grow ? std::numeric_limits<double>::infinity() : std::max(0.0, height - 2 * kPadY);
  const RichLayout lay = LayoutRichText(doc, inner, o.wordWrap, limit);
  const double textHeight = 2 * kPadY + lay.height;
  const double objHeight = grow ? std::max(height, textHeight) : height;
  FrameAtom(o, left, top, objHeight, atoms);
  const double voff = VerticalOffset(o.valign, textHeight, objHeight);
  for (const auto& line : lay.lines) {
    const double ly = top + kPadY + voff + line.top;
    if (!grow && ly + line.height > top + objHeight + kEps && ly > top + kPadY + kEps) break;  // clipped
    // The first run of each line starts it; every later run on the same line is marked joined.
    bool joined = false;
    for (const auto& run : line.runs) {
      Atom a;
      a.item.kind = PreparedItem::Kind::TextRun;
      a.item.text = run.text;
      a.item.font = run.font;
      a.item.color = run.color;
      a.item.x = left + kPadX + run.x;
      a.item.y = ly;
      a.item.w = run.width;
      a.item.h = line.height;
      a.item.baseline = line.ascent;
      a.item.joined = joined;
      joined = true;
      atoms.push_back(std::move(a));
    }
  }
  return objHeight;
}

QImage ReportEngine::Impl::LoadPicture(const ObjectDef& o) {
  std::string bytes = o.data;
  if (!o.source.empty()) {
    Value v = S().Eval(o.source);
    // Bytes from the source expression are used as they are, null shows no picture, and any other
    // value is used as its text.
    bytes = v.IsBytes() ? v.BytesData() : (v.IsNull() ? "" : v.ToText(e.fs_));
  } else if (!o.file.empty()) {
    QFile f(QString::fromStdString(o.file));
    if (!f.open(QIODevice::ReadOnly))
      throw ETemplateError("Bild " + o.name + ": Die Datei " + o.file + " kann nicht gelesen werden");
    bytes = f.readAll().toStdString();
  }
  QImage img;
  if (bytes.empty()) return img;  // an empty field shows no picture
  if (!img.loadFromData(QByteArray::fromStdString(bytes)))
    throw ETemplateError("Bild " + o.name + ": Die Bilddaten sind kein lesbares Bild");
  return img;
}

void ReportEngine::Impl::BarcodeAtoms(const ObjectDef& o, std::vector<Atom>& atoms) {
  const std::string data = Trim(Expand(o.text, o));
  if (data.empty()) return;
  BarcodeSymbol sym;
  try {
    sym = EncodeBarcode(o.symbology, data);
  } catch (const EBarcodeError& err) {
    throw ETemplateError("Strichcode " + o.name + ": " + err.what());
  }
  // A symbol with no modules in either direction draws nothing.
  if (sym.width <= 0 || sym.height <= 0) return;
  // Linear codes stretch each way to the box; 2-D codes take the smaller scale and are centred.
  // Example: a 30 × 20 mm box with a 25 × 25 module symbol gives sx 1.2 and sy 0.8, so both become
  // 0.8, x0 = 5 and y0 = 0.
  double sx = o.width / sym.width, sy = o.height / sym.height, x0 = 0, y0 = 0;
  if (sym.twoDimensional) {
    sx = sy = std::min(sx, sy);
    x0 = (o.width - sym.width * sx) / 2;
    y0 = (o.height - sym.height * sy) / 2;
  }
  // The background gets only the fill; a bar code draws no frame.
  if (!o.fill.empty()) {
    Atom bg = AtomOver(PreparedItem::Kind::Box, o);
    bg.item.fill = o.fill;
    atoms.push_back(std::move(bg));
  }
  Atom a = AtomOver(PreparedItem::Kind::Bars, o);
  a.item.color = o.color;
  a.item.barLeft = x0;
  a.item.barTop = y0;
  a.item.barUnitX = sx;
  a.item.barUnitY = sy;
  a.item.bars.reserve(sym.modules.size());
  // Modules stay in symbol units; barUnitX and barUnitY scale them and barLeft and barTop offset
  // them.
  for (const auto& m : sym.modules) a.item.bars.push_back({m.x, m.y, m.w, m.h});
  atoms.push_back(std::move(a));
}

BandInstance ReportEngine::Impl::Build(const BandDef& b) {
  BandInstance inst;
  // The guard restores the outer value of building on every exit from Build, including nested
  // builds and exceptions, while building points at the band now being laid out.
  struct Building {
    BandInstance*& slot;
    BandInstance* outer;
    ~Building() { slot = outer; }
  } scope{building, building};
  building = &inst;
  // The band starts at its design height and grows only by stretching objects when it stretches,
  // by shifted objects, or by objects whose top lies below it.
  double height = b.height;
  std::vector<std::pair<size_t, const ObjectDef*>> toBand;  // box atoms that take the band's height
  struct Placed {
    const ObjectDef* o;
    size_t begin, end;
    double grown;  // height after growing
    double shift = 0;
  };
  std::vector<Placed> placed;
  bool anyText = false;
  for (const auto& o : b.objects) {
    const size_t begin = inst.atoms.size();
    double grown = o.height;
    switch (o.kind) {
      case ObjectKind::Text:
      case ObjectKind::Rich: {
        // Such a text gets a placeholder atom over its design box; the match ignores case and
        // looks anywhere in the text. It does not grow, and ResolveDeferred lays it out once the
        // page count is known.
        const bool deferredText =
            o.kind == ObjectKind::Text && AsciiUpper(o.text).find("TOTALPAGES") != std::string::npos;
        if (deferredText) {
          Atom a = AtomOver(PreparedItem::Kind::TextRun, o);
          a.deferred = &o;
          inst.atoms.push_back(std::move(a));
          height = std::max(height, o.top + o.height);
          break;
        }
        if (o.kind == ObjectKind::Rich || o.html) {
          const RichText doc = RichContent(o);
          if (!Trim(doc.PlainText()).empty()) anyText = true;
          // The index is taken before RichAtoms adds its frame box, which then sits at that index
          // because FrameAtom adds a box under this same condition.
          if (o.stretchToBand && (!o.fill.empty() || o.frame.Any())) toBand.emplace_back(inst.atoms.size(), &o);
          grown = RichAtoms(o, doc, o.left, o.top, o.height, o.stretch, inst.atoms);
          // An object's growth raises the band's height only when the band itself stretches;
          // otherwise grown text may reach past the band.
          if (b.stretch) height = std::max(height, o.top + grown);
          break;
        }
        std::string content = Expand(o.text, o);
        if (o.skipEmptyLines) content = WithoutEmptyLines(content);
        if (!Trim(content).empty()) anyText = true;
        if (o.stretchToBand && (!o.fill.empty() || o.frame.Any())) toBand.emplace_back(inst.atoms.size(), &o);
        const double h = TextAtoms(o, content, o.left, o.top, o.height, o.stretch, inst.atoms);
        grown = h;
        if (b.stretch) height = std::max(height, o.top + h);
        break;
      }
      case ObjectKind::Picture: {
        QImage img = LoadPicture(o);
        if (!img.isNull()) {
          Atom a;
          a.item.kind = PreparedItem::Kind::Image;
          double w = o.width, h = o.height, x = o.left, y = o.top;
          // Example: a 40 × 20 mm box and a 400 × 100 pixel image give scale min(0.1, 0.2) = 0.1,
          // so the image is drawn 40 × 10 mm and 5 mm lower.
          if (o.keepAspect && img.width() > 0 && img.height() > 0) {
            const double scale = std::min(w / img.width(), h / img.height());
            const double iw = img.width() * scale, ih = img.height() * scale;
            x += (w - iw) / 2;
            y += (h - ih) / 2;
            w = iw;
            h = ih;
          }
          a.item.x = x;
          a.item.y = y;
          a.item.w = w;
          a.item.h = h;
          a.item.image = std::move(img);
          a.object = &o;
          inst.atoms.push_back(std::move(a));
        }
        break;
      }
      case ObjectKind::Barcode:
        BarcodeAtoms(o, inst.atoms);
        break;
      case ObjectKind::Line: {
        Atom a = AtomOver(PreparedItem::Kind::Line, o);
        a.item.lineWidth = o.lineWidth;
        a.item.lineColor = o.color;
        inst.atoms.push_back(std::move(a));
        break;
      }
      case ObjectKind::Rect: {
        Atom a = AtomOver(PreparedItem::Kind::Box, o);
        FillAndFrame(o, a.item);
        inst.atoms.push_back(std::move(a));
        break;
      }
    }
    // Every object raises the band to at least its top, and a line also to its end below the top.
    height = std::max(height, o.top + (o.kind == ObjectKind::Line ? std::max(0.0, o.height) : 0.0));
    placed.push_back({&o, begin, inst.atoms.size(), grown});
  }
  // Objects below a grown object that overlap it horizontally move down by
  // its growth (and by its own shift), unless they say shift="false".
  std::vector<Placed*> byTop;
  for (auto& p : placed) byTop.push_back(&p);
  // A stable sort by design top keeps template order among objects with the same top.
  std::stable_sort(byTop.begin(), byTop.end(), [](const Placed* a, const Placed* b) { return a->o->top < b->o->top; });
  for (size_t i = 0; i < byTop.size(); ++i) {
    Placed& p = *byTop[i];
    if (!p.o->shift) continue;
    for (size_t j = 0; j < i; ++j) {
      const Placed& q = *byTop[j];
      // The test for above uses the design geometry of q, not its shifted place.
      const bool above = q.o->top + q.o->height <= p.o->top + kEps;
      const bool overlap = q.o->left < p.o->left + p.o->width - kEps && p.o->left < q.o->left + q.o->width - kEps;
      // Shifts chain: q at top 10 with height 5 grown to 12 moves p at 15 down by 7, and an object
      // under p inherits those 7 plus p's own growth.
      if (above && overlap) p.shift = std::max(p.shift, q.shift + q.grown - q.o->height);
    }
    if (p.shift <= kEps) continue;
    for (size_t k = p.begin; k < p.end; ++k) inst.atoms[k].item.y += p.shift;
    // With a stretching band, the shifted object's bottom after growth raises the band's height.
    if (b.stretch) height = std::max(height, p.o->top + p.shift + std::max(p.grown, 0.0));
  }
  std::map<const ObjectDef*, double> shiftOf;
  for (const auto& p : placed) shiftOf[p.o] = p.shift;
  for (const auto& [index, o] : toBand)
    inst.atoms[index].item.h = std::max(inst.atoms[index].item.h, height - o->top - shiftOf[o]);
  inst.height = height;
  // A shrinking band with no visible text disappears entirely when it holds only texts; otherwise
  // it loses its text atoms but keeps its height and its other atoms.
  if (b.shrink && !anyText) {
    bool onlyText = true;
    for (const auto& o : b.objects)
      if (o.kind != ObjectKind::Text && o.kind != ObjectKind::Rich) onlyText = false;
    if (onlyText) return BandInstance{};
    inst.atoms.erase(std::remove_if(inst.atoms.begin(), inst.atoms.end(),
                                    [](const Atom& a) { return a.item.kind == PreparedItem::Kind::TextRun; }),
                     inst.atoms.end());
  }
  return inst;
}

// Lines holding only whitespace are removed and the rest are joined with "\n", with no newline at
// the end.
std::string ReportEngine::Impl::WithoutEmptyLines(const std::string& text) {
  std::string out;
  for (const std::string& line : SplitLines(text)) {
    if (Trim(line).empty()) continue;
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

}  // namespace tarvo::report
