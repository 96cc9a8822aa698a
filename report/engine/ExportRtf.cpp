/*
 * Writes a prepared report as one RTF string, with each page a section of its own size without
 * margins. Text runs become paragraph frames placed on the page, or unfilled text-box shapes where
 * they overlap drawing. Fills, frame sides, lines, pictures and bar codes become drawing shapes,
 * collected per page and hung on one tiny paragraph. A Tables object numbers fonts and colours on
 * first use. The header with those tables is built only after the whole body, because the body
 * decides which entries exist. One z counter gives every shape in the document its own stacking
 * order.
 */
#include "report/engine/ExportRtf.h"

#include <QColor>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "common/Codepage.h"
#include "report/engine/PagePainter.h"

namespace tarvo::report {

namespace {

// The format this file adds (Export.h).
const ExporterRegistration kRegisterRtf("RTF", [] { return std::make_unique<RtfExporter>(); });

}  // namespace

namespace {

// 1440 twips per inch. Example: 210 mm → 210 × 1440 / 25.4 = 11,905.5 → 11,906.
long Twips(double mm) { return std::lround(mm * 1440.0 / 25.4); }

// An empty or unparsable colour falls back to black.
QColor Color(const std::string& c) {
  QColor q(QString::fromStdString(c));
  return q.isValid() ? q : QColor(Qt::black);
}

// RTF text: ASCII as it is (\, { and } escaped), the other characters of
// Windows-1252 as \'hh, everything else as \uN with "?" for readers
// without Unicode.
std::string Escape(const std::string& utf8) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const QString s = QString::fromStdString(utf8);
  for (QChar ch : s) {
    const ushort u = ch.unicode();
    if (u == '\\' || u == '{' || u == '}') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u == '\t') {
      out += "\\tab ";
    } else if (u < 32) {
      continue;
    } else if (u < 128) {
      out += static_cast<char>(u);
    } else {
      const std::string ansi = ch.isSurrogate() ? std::string() : Utf8ToCp1252(QString(ch).toStdString());
      if (ansi.size() == 1 && static_cast<unsigned char>(ansi[0]) >= 0x80) {
        out += "\\'";
        out += digits[static_cast<unsigned char>(ansi[0]) >> 4];
        out += digits[static_cast<unsigned char>(ansi[0]) & 15];
      } else {
        out += "\\u" + std::to_string(static_cast<short>(u)) + "?";
      }
    }
  }
  return out;
}

// Adds a line break after every 64 bytes (128 hex digits); the reserve counts those breaks.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + bytes.size() / 64 + 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
    if (i % 64 == 63) out += '\n';
  }
  return out;
}

// Fonts are numbered from 0 in order of first use. Colours are numbered from 1, because Header
// writes an empty entry 0 before them. Asking for a known family or colour again returns its
// existing number.
class Tables {
 public:
  int Font(const std::string& family) {
    auto [it, added] = fonts_.emplace(family, static_cast<int>(fonts_.size()));
    if (added) fontOrder_.push_back(family);
    return it->second;
  }
  int ColorIndex(const std::string& c) {
    const QColor q = Color(c);
    // Keyed by the normalised #rrggbb name, so "black" and "#000000" share one entry.
    const std::string key = q.name().toStdString();
    auto [it, added] = colors_.emplace(key, static_cast<int>(colors_.size()) + 1);
    if (added) colorOrder_.push_back(q);
    return it->second;
  }
  // The order vectors give table positions that equal the numbers handed out by Font and
  // ColorIndex.
  std::string Header() const {
    std::string out = "{\\fonttbl";
    for (size_t i = 0; i < fontOrder_.size(); ++i)
      out += "{\\f" + std::to_string(i) + "\\fnil\\fcharset0 " + Escape(fontOrder_[i]) + ";}";
    out += "}\n{\\colortbl;";
    for (const QColor& q : colorOrder_)
      out += "\\red" + std::to_string(q.red()) + "\\green" + std::to_string(q.green()) + "\\blue" +
             std::to_string(q.blue()) + ";";
    return out + "}\n";
  }

 private:
  std::map<std::string, int> fonts_;
  std::vector<std::string> fontOrder_;
  std::map<std::string, int> colors_;
  std::vector<QColor> colorOrder_;
};

// Shape colour: 0x00BBGGRR.
long ShapeColor(const std::string& c) {
  const QColor q = Color(c);
  return q.red() + q.green() * 256L + q.blue() * 65536L;
}

std::string Prop(const char* name, const std::string& value) {
  return std::string("{\\sp{\\sn ") + name + "}{\\sv " + value + "}}";
}

// A drawing shape placed on the page; `behind` puts it behind the text.
std::string Shape(double x, double y, double w, double h, int type, const std::string& props, int z,
                  bool behind = true) {
  // The box's corners are in twips relative to the page. The flag after \shpfblwtxt is 1 for
  // behind text and 0 for in front.
  return "{\\shp{\\*\\shpinst\\shpleft" + std::to_string(Twips(x)) + "\\shptop" + std::to_string(Twips(y)) +
         "\\shpright" + std::to_string(Twips(x + w)) + "\\shpbottom" + std::to_string(Twips(y + h)) +
         "\\shpfhdr0\\shpbxpage\\shpbxignore\\shpbypage\\shpbyignore\\shpwr3\\shpwrk0\\shpfblwtxt" +
         (behind ? "1" : "0") + "\\shpz" + std::to_string(z) + Prop("shapeType", std::to_string(type)) + props + "}}";
}

std::string LineProps(const std::string& color, double widthMm) {
  // 12,700 EMU per point, so 1 mm = 36,000 EMU and 0.5 mm = 18,000. The width is at least 1, so a
  // zero line width still draws.
  const long emu = std::lround(widthMm / 25.4 * 72 * 12700);
  return Prop("fLine", "1") + Prop("lineColor", std::to_string(ShapeColor(color))) +
         Prop("lineWidth", std::to_string(std::max(1L, emu)));
}

// A picture as a picture shape of its box (shape type 75), in front of
// the page's text.
std::string PictureShape(double x, double y, double w, double h, const QImage& image, int z) {
  // \picw and \pich give the pixel size, and the goal values give the box size in twips, so the
  // picture is stretched to its box.
  const std::string png = EncodePng(image);
  return "{\\shp{\\*\\shpinst\\shpleft" + std::to_string(Twips(x)) + "\\shptop" + std::to_string(Twips(y)) +
         "\\shpright" + std::to_string(Twips(x + w)) + "\\shpbottom" + std::to_string(Twips(y + h)) +
         "\\shpfhdr0\\shpbxpage\\shpbxignore\\shpbypage\\shpbyignore\\shpwr3\\shpwrk0\\shpfblwtxt0\\shpz" +
         std::to_string(z) + Prop("shapeType", "75") + Prop("fLine", "0") +
         "{\\sp{\\sn pib}{\\sv {\\pict\\pngblip\\picw" + std::to_string(image.width()) + "\\pich" +
         std::to_string(image.height()) + "\\picwgoal" + std::to_string(Twips(w)) + "\\pichgoal" +
         std::to_string(Twips(h)) + "\n" + Hex(png) + "}}}}}";
}

// Pixels per module of a code's picture: about 300 dpi (what word
// processors keep when they write a PDF), never fewer than 2 pixels.
int CodeModulePixels(const PreparedItem& bars) {
  // Truncates: a 0.33 mm module gives 0.33 / 25.4 × 300 = 3.9 → 3 pixels. A 0.1 mm module gives
  // 1.18 → 1 → 2, and anything above 8 is cut to 8.
  return std::clamp(static_cast<int>(ModuleWidth(bars) / 25.4 * 300), 2, 8);
}

// Whether a box of the page other than text (a fill, a frame side, a line,
// a picture, a code) reaches into the rectangle: text there must not hide
// it behind a frame, which word processors paint white.
bool OverDrawing(const PreparedPage& page, double x, double y, double w, double h) {
  // Boxes with neither fill nor any frame side draw nothing and are skipped. Lines and boxes are
  // widened by half their line width. Extents are normalised for negative width or height. The
  // 0.01 mm margin keeps rectangles that only touch from counting as overlap.
  constexpr double e = 0.01;
  for (const auto& it : page.items) {
    if (it.kind == PreparedItem::Kind::TextRun) continue;
    if (it.kind == PreparedItem::Kind::Box && it.fill.empty() &&
        !(it.frameLeft || it.frameTop || it.frameRight || it.frameBottom))
      continue;
    const double lw = it.kind == PreparedItem::Kind::Line || it.kind == PreparedItem::Kind::Box ? it.lineWidth / 2 : 0;
    const double x0 = std::min(it.x, it.x + it.w) - lw, x1 = std::max(it.x, it.x + it.w) + lw;
    const double y0 = std::min(it.y, it.y + it.h) - lw, y1 = std::max(it.y, it.y + it.h) + lw;
    if (x0 < x + w - e && x1 > x + e && y0 < y + h - e && y1 > y + e) return true;
  }
  return false;
}

// The frame is placed relative to the page in both directions and is at least 1 twip in each size.
// There is no gap to surrounding text and no internal padding.
std::string Frame(double x, double y, double w, double h) {
  return "\\pard\\plain\\pvpg\\phpg\\posx" + std::to_string(Twips(x)) + "\\posy" + std::to_string(Twips(y)) + "\\absw" +
         std::to_string(std::max(1L, Twips(w))) + "\\absh" + std::to_string(std::max(1L, Twips(h))) +
         "\\dxfrtext0\\dfrmtxtx0\\dfrmtxty0\\ql";
}

}  // namespace

// Black is registered first so it is colour 1, and DejaVu Sans first so it is font 0, the \deff0
// default. A report without pages is written as one default page.
std::string RtfExporter::Render(const PreparedReport& report, const DocumentInfo& info) {
  Tables tables;
  tables.ColorIndex("#000000");
  tables.Font("DejaVu Sans");
  std::vector<PreparedPage> empty(1);
  const auto& pages = report.pages.empty() ? empty : report.pages;
  std::string body;
  int z = 0;
  for (size_t pi = 0; pi < pages.size(); ++pi) {
    const PreparedPage& page = pages[pi];
    // Every page after the first starts a new section.
    if (pi > 0) body += "\\sect";
    body += "\\sectd\\sbkpage\\pgwsxn" + std::to_string(Twips(page.width)) + "\\pghsxn" +
            std::to_string(Twips(page.height)) + "\\marglsxn0\\margrsxn0\\margtsxn0\\margbsxn0\n";
    std::string shapes;
    for (const auto& it : page.items) {
      switch (it.kind) {
        case PreparedItem::Kind::TextRun: {
          // Widens the run by 15 %, at least 2 mm, without passing the page's right edge and never
          // below the run's own width. Example: w 60 at x 20 on a 210 mm page → min(69, 190) = 69
          // mm.
          const double slack = std::max(2.0, it.w * 0.15);
          const double width = std::max(it.w, std::min(it.w + slack, page.width - it.x));
          const int f = tables.Font(it.font.family);
          const int cf = tables.ColorIndex(it.color);
          // A negative \sl sets the line height to exactly the run's height. \fs is in
          // half-points, so a 10 pt font is \fs20.
          const std::string text = "\\sl-" + std::to_string(Twips(it.h)) + "\\slmult0\\f" + std::to_string(f) + "\\fs" +
                                   std::to_string(std::lround(it.font.size * 2)) + "\\cf" + std::to_string(cf) +
                                   (it.font.bold ? "\\b" : "") + (it.font.italic ? "\\i" : "") +
                                   (it.font.underline ? "\\ul" : "") + " " + Escape(it.text) + "\\par";
          if (OverDrawing(page, it.x, it.y, width, it.h)) {
            // On a fill or beside drawing: a text box without fill or line
            // in front of the shapes, so that they stay visible around it.
            shapes += Shape(it.x, it.y, width, it.h, 202,
                            Prop("fFilled", "0") + Prop("fLine", "0") + Prop("dxTextLeft", "0") +
                                Prop("dyTextTop", "0") + Prop("dxTextRight", "0") + Prop("dyTextBottom", "0") +
                                "{\\shptxt\\pard\\plain\\ql" + text + "}",
                            z++, false);
          } else {
            body += "{" + Frame(it.x, it.y, width, it.h) + text + "}\n";
          }
          break;
        }
        case PreparedItem::Kind::Image: {
          if (it.image.isNull()) break;
          shapes += PictureShape(it.x, it.y, it.w, it.h, it.image, z++);
          break;
        }
        case PreparedItem::Kind::Box: {
          // A fill is a rectangle shape (type 1) without an outline. Each set frame side is then a
          // separate line shape (type 20) with zero thickness in one direction.
          if (!it.fill.empty()) {
            const long c = ShapeColor(it.fill);
            shapes += Shape(it.x, it.y, it.w, it.h, 1,
                            Prop("fFilled", "1") + Prop("fillColor", std::to_string(c)) + Prop("fLine", "0"), z++);
          }
          const std::pair<bool, std::array<double, 4>> sides[] = {{it.frameTop, {it.x, it.y, it.w, 0}},
                                                                  {it.frameBottom, {it.x, it.y + it.h, it.w, 0}},
                                                                  {it.frameLeft, {it.x, it.y, 0, it.h}},
                                                                  {it.frameRight, {it.x + it.w, it.y, 0, it.h}}};
          for (const auto& [on, r] : sides)
            if (on) shapes += Shape(r[0], r[1], r[2], r[3], 20, LineProps(it.lineColor, it.lineWidth), z++);
          break;
        }
        case PreparedItem::Kind::Bars: {
          // One picture per code, whole pixels per module: a reader scans
          // it, and a word processor opens it without a shape per module.
          if (it.bars.empty()) break;
          // The picture covers the box inset by barLeft and barTop on each side.
          shapes += PictureShape(it.x + it.barLeft, it.y + it.barTop, it.w - 2 * it.barLeft, it.h - 2 * it.barTop,
                                 BarsImage(it, CodeModulePixels(it)), z++);
          break;
        }
        case PreparedItem::Kind::Line: {
          const double x = std::min(it.x, it.x + it.w), y = std::min(it.y, it.y + it.h);
          std::string props = LineProps(it.lineColor, it.lineWidth);
          // A line shape is drawn from its box's top left to bottom right. When exactly one of w
          // and h is negative, it runs along the other diagonal and needs a vertical flip.
          // Example: w 10, h −5.
          if ((it.w < 0) != (it.h < 0) && it.w != 0 && it.h != 0) props += Prop("fFlipV", "1");
          shapes += Shape(x, y, std::fabs(it.w), std::fabs(it.h), 20, props, z++);
          break;
        }
      }
    }
    // The page's shapes hang on one small paragraph at its top.
    body += "\\pard\\plain\\fs2 " + shapes + "\\par\n";
  }

  // \ansicpg1252 declares the code page for Escape's \'hh bytes.
  std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n";
  out += tables.Header();
  // "FastReport" is used only when the caller gives no creator.
  out += "{\\*\\generator " + Escape(info.creator.empty() ? "FastReport" : info.creator) + ";}\n";
  out += "{\\info{\\title " + Escape(info.title) + "}}\n";
  // The document-wide paper size comes from the first page; each section still sets its own size.
  out += "\\paperw" + std::to_string(Twips(pages.front().width)) + "\\paperh" +
         std::to_string(Twips(pages.front().height)) + "\\margl0\\margr0\\margt0\\margb0\\viewkind1\n";
  out += body;
  out += "}\n";
  return out;
}

void RtfExporter::Export(const PreparedReport& report, const std::string& path, const DocumentInfo& info) {
  WriteFileAtomically(path, Render(report, info));
}

}  // namespace tarvo::report
