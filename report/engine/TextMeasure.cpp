/*
 * Measures and lays out report text with Qt at a fixed 720 dpi on an off-screen image, returning
 * sizes and positions in millimetres. Plain text goes through LayoutText, which splits it into
 * lines. Rich text goes through LayoutRichText, which joins each paragraph's spans into one
 * formatted QTextLayout and cuts each line into positioned runs. Both build their fonts with
 * MakeFont, which maps common family names to installed faces. EnsureGuiApplication has to run
 * first, because Qt's font measurement needs a QGuiApplication.
 */
#include "report/engine/TextMeasure.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

namespace tarvo::report {

namespace {

constexpr double kDpi = 720;
double Mm(double px) { return px * 25.4 / kDpi; }
double Px(double mm) { return mm * kDpi / 25.4; }

// One 8x8 image, created on first use, is the paint device for all metrics. Its dots per metre are
// 720 / 0.0254 rounded, which is 28346, so Qt measures at kDpi.
QPaintDevice* Device() {
  static QImage image = [] {
    QImage img(8, 8, QImage::Format_ARGB32);
    const int dpm = static_cast<int>(kDpi / 0.0254 + 0.5);
    img.setDotsPerMeterX(dpm);
    img.setDotsPerMeterY(dpm);
    return img;
  }();
  return &image;
}

// CRLF is replaced before lone CR and LF, so a Windows line break becomes one line separator
// instead of two. Tabs become single spaces.
QString Normalised(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
  s.replace(QLatin1Char('\r'), QChar::LineSeparator);
  s.replace(QLatin1Char('\n'), QChar::LineSeparator);
  s.replace(QLatin1Char('\t'), QLatin1Char(' '));
  return s;
}

}  // namespace

// Family names are matched trimmed and lower-cased, so " Arial " maps to Liberation Sans. A name
// missing from the table is returned exactly as given, untrimmed.
std::string InstalledFace(const std::string& family) {
  static const std::map<QString, std::string> twins = {
      {"arial", "Liberation Sans"},  {"helvetica", "Liberation Sans"},   {"times new roman", "Liberation Serif"},
      {"times", "Liberation Serif"}, {"courier new", "Liberation Mono"}, {"courier", "Liberation Mono"}};
  auto it = twins.find(QString::fromStdString(family).trimmed().toLower());
  return it == twins.end() ? family : it->second;
}

QFont MakeFont(const TextFont& font) {
  QFont f(QString::fromStdString(InstalledFace(font.family)));
  f.setPointSizeF(font.size);
  f.setBold(font.bold);
  f.setItalic(font.italic);
  f.setUnderline(font.underline);
  f.setHintingPreference(QFont::PreferNoHinting);
  f.setKerning(true);
  // Any letter spacing set on the font makes Qt's shaper leave out the
  // ligatures (liga, clig, dlig); 100 % keeps every advance as it is. A
  // ligature glyph would reach the PDF as one code point (U+FB02 for "fl"):
  // copied text and searches would not find "Tagesausflug".
  f.setLetterSpacing(QFont::PercentageSpacing, 100);
  return f;
}

double LineHeight(const TextFont& font) {
  QFontMetricsF fm(MakeFont(font), Device());
  return Mm(fm.height());
}

// Empty text yields no lines at all. Without word wrap the width is 1e9 px, so lines break only at
// the text's own line breaks. With wrap, 50 mm becomes about 1417 px, and the width never drops
// below 1 px.
std::vector<TextLine> LayoutText(const std::string& text, const TextFont& font, double widthMm, bool wordWrap) {
  std::vector<TextLine> out;
  if (text.empty()) return out;
  const QString s = Normalised(text);
  QTextLayout layout(s, MakeFont(font), Device());
  QTextOption opt;
  opt.setWrapMode(wordWrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  layout.setTextOption(opt);
  layout.beginLayout();
  const double width = wordWrap ? std::max(1.0, Px(widthMm)) : 1e9;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    QString part = s.mid(line.textStart(), line.textLength());
    while (!part.isEmpty() && (part.back() == QChar::LineSeparator || part.back().isSpace())) part.chop(1);
    TextLine tl;
    tl.text = part.toStdString();
    tl.width = Mm(line.naturalTextWidth());
    tl.height = Mm(line.height());
    tl.ascent = Mm(line.ascent());
    if (!part.isEmpty()) {
      QFontMetricsF fm(MakeFont(font), Device());
      tl.width = Mm(fm.horizontalAdvance(part));
    }
    out.push_back(std::move(tl));
  }
  layout.endLayout();
  return out;
}

// Relies on RichFormat converting to TextFont. Only the font fields carry over; the colour is
// copied into each run separately.
TextFont FontOf(const RichFormat& format) { return format; }

namespace {

// Tabs are not blanks here, because they separate pieces instead.
bool Blank(QChar c) { return c == QLatin1Char(' ') || c == QChar::LineSeparator || c == QChar::Nbsp; }

}  // namespace

// Paragraphs are stacked from y = 0. An infinite maxHeightMm lays out everything. A finite one
// stops after the first line that passes it, so the last line may overflow, and out.height reports
// the full height reached.
RichLayout LayoutRichText(const RichText& text, double widthMm, bool wordWrap, double maxHeightMm) {
  RichLayout out;
  const bool bounded = std::isfinite(maxHeightMm);
  double y = 0;
  for (const auto& para : text.paragraphs) {
    if (y > maxHeightMm) break;
    y += para.spaceBefore;
    const double avail = std::max(1.0, widthMm - para.leftIndent - para.rightIndent);
    QString s;
    QList<QTextLayout::FormatRange> ranges;
    // formats points into text's spans, so text must outlive this call. Empty spans get no range,
    // which keeps ranges and formats parallel and every range non-empty.
    std::vector<const RichFormat*> formats;  // per range
    double smallest = 500;
    for (const auto& span : para.spans) {
      QString t = QString::fromStdString(span.text);
      t.replace(QLatin1Char('\n'), QChar::LineSeparator);
      if (t.isEmpty()) continue;
      QTextLayout::FormatRange r;
      r.start = static_cast<int>(s.size());
      r.length = static_cast<int>(t.size());
      r.format.setFont(MakeFont(FontOf(span.format)));
      ranges.append(r);
      formats.push_back(&span.format);
      smallest = std::min(smallest, span.format.size);
      s += t;
    }
    // A paragraph without text still takes one line, sized by its end format.
    if (s.isEmpty()) {
      QFontMetricsF fm(MakeFont(FontOf(para.endFormat)), Device());
      RichLine line;
      line.top = y;
      line.height = Mm(fm.height());
      line.ascent = Mm(fm.ascent());
      y += line.height + para.spaceAfter;
      out.lines.push_back(std::move(line));
      continue;
    }
    if (bounded) {
      // A clipped object shows no more characters than this, however
      // narrow they are; the rest is never shaped.
      const double pt = 25.4 / 72 * std::max(1.0, smallest);
      // Example: a smallest size of 10 pt gives pt = 3.53 mm. With 20 mm left that allows
      // ceil(5.67) + 2 = 8 lines, and 50 mm of wrapped width allows ceil(141.7) + 2 = 144
      // characters per line, so the cap is 1152.
      const double lines = std::ceil(std::max(0.0, maxHeightMm - y) / pt) + 2;
      const double perLine = std::ceil((wordWrap ? avail + std::fabs(para.firstIndent) : 2000) / (0.1 * pt)) + 2;
      const double cap = std::min(lines * perLine, 1e9);
      if (s.size() > cap) {
        const int n = static_cast<int>(cap);
        s.truncate(n);
        // Ranges that start at or beyond the cut are removed, and the last one kept is shortened.
        // The cap is at least 6, so the range at position 0 always survives and ranges.front()
        // below exists.
        while (!ranges.isEmpty() && ranges.back().start >= n) {
          ranges.removeLast();
          formats.pop_back();
        }
        if (!ranges.isEmpty()) ranges.back().length = std::min(ranges.back().length, n - ranges.back().start);
      }
    }
    // The layout's base font comes from the first span; setFormats then applies each range's own
    // font.
    QTextLayout layout(s, ranges.front().format.font(), Device());
    layout.setFormats(ranges);
    QTextOption opt;
    opt.setWrapMode(wordWrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    opt.setTabStopDistance(Px(12.5));
    // Only justified paragraphs are aligned by Qt. Right and centre lines are laid out from the
    // left and shifted afterwards.
    const bool justify = para.align == HAlign::Justify;
    opt.setAlignment(justify ? Qt::AlignJustify : Qt::AlignLeft);
    layout.setTextOption(opt);
    layout.beginLayout();
    bool first = true;
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      // Only the first line is indented by firstIndent, and lineAvail never falls below 1 mm.
      const double indent = first ? para.firstIndent : 0;
      const double lineAvail = std::max(1.0, avail - indent);
      line.setLineWidth(wordWrap ? Px(lineAvail) : 1e9);
      first = false;
      const int start = line.textStart();
      int end = start + line.textLength();
      while (end > start && Blank(s[end - 1])) --end;
      RichLine rl;
      rl.top = y;
      rl.height = Mm(line.height());
      rl.ascent = Mm(line.ascent());
      double right = 0;
      // Each format range that overlaps the line adds its own runs, so a run never mixes fonts or
      // colours.
      for (qsizetype k = 0; k < ranges.size(); ++k) {
        const int a = std::max(start, ranges[k].start);
        const int b = std::min(end, ranges[k].start + ranges[k].length);
        // Pieces: split at tabs, and at blanks where blanks are stretched.
        int p = a;
        // With justification each word becomes its own run, placed by cursorToX, so the widened
        // gaps that Qt chose carry over into the run positions.
        while (p < b) {
          int q = p;
          while (q < b && s[q] != QLatin1Char('\t') && !(justify && s[q] == QLatin1Char(' '))) ++q;
          // Blanks that open a line or stand between stretched words are
          // room, not text.
          int from = p;
          while ((p == start || justify) && from < q && Blank(s[from])) ++from;
          // A piece made only of blanks produces no run.
          bool ink = false;
          for (int k2 = from; k2 < q && !ink; ++k2) ink = !Blank(s[k2]);
          if (ink) {
            RichRun run;
            run.text = s.mid(from, q - from).toStdString();
            run.font = FontOf(*formats[static_cast<size_t>(k)]);
            run.color = formats[static_cast<size_t>(k)]->color;
            run.x = Mm(line.cursorToX(from));
            run.width = Mm(line.cursorToX(q)) - run.x;
            right = std::max(right, run.x + run.width);
            rl.runs.push_back(std::move(run));
          }
          // Steps past the tab or space that ended the piece.
          p = q < b ? q + 1 : q;
        }
      }
      // Example: with lineAvail at 50 mm and text ending at 30 mm, right-aligned runs shift by 20
      // mm and centred runs by 10 mm, on top of the indents.
      double shift = para.leftIndent + indent;
      if (para.align == HAlign::Right)
        shift += lineAvail - right;
      else if (para.align == HAlign::Center)
        shift += (lineAvail - right) / 2;
      for (auto& run : rl.runs) run.x += shift;
      y += rl.height;
      out.lines.push_back(std::move(rl));
      if (y > maxHeightMm) break;
    }
    layout.endLayout();
    y += para.spaceAfter;
  }
  out.height = y;
  return out;
}

// Does nothing when a Qt application already exists. Otherwise it selects the offscreen platform
// unless QT_QPA_PLATFORM is already set. argc, argv and the application are kept in statics
// because QGuiApplication uses argc and argv for its whole lifetime.
void EnsureGuiApplication() {
  if (QCoreApplication::instance()) return;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "tarvoreport";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
}

}  // namespace tarvo::report
