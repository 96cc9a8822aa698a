#include "report/engine/PagePainter.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QPen>
#include <QVector>

#include <algorithm>
#include <cmath>

#include "report/engine/TextMeasure.h"

namespace tarvo::report {

namespace {

double Px(double mm) { return mm * kPaintDpi / 25.4; }

QColor Color(const std::string& c) {
  QColor q(QString::fromStdString(c));
  return q.isValid() ? q : QColor(Qt::black);
}

// The symbol's size in its units, quiet zones included.
QSizeF SymbolUnits(const PreparedItem& it) {
  return QSizeF((it.w - 2 * it.barLeft) / it.barUnitX, (it.h - 2 * it.barTop) / it.barUnitY);
}

bool TwoDimensional(const PreparedItem& it) { return std::abs(it.barUnitX - it.barUnitY) < 1e-9; }

// One module in the symbol's units: its narrowest bar (every code has a
// bar or a square one module wide; the encoder's units may be finer).
double ModuleUnits(const PreparedItem& it) {
  double narrowest = 0;
  for (const BarRect& b : it.bars)
    if (b.w > 1e-9 && (narrowest == 0 || b.w < narrowest)) narrowest = b.w;
  return narrowest > 0 ? narrowest : 1;
}

void DrawBars(QPainter& p, const PreparedItem& it) {
  QVector<QRectF> rects;
  rects.reserve(static_cast<qsizetype>(it.bars.size()));
  for (const BarRect& b : it.bars) rects.append(QRectF(b.x, b.y, b.w, b.h));
  const bool smooth = p.testRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(Color(it.color));
  p.drawRects(rects);
  p.setBrush(Qt::NoBrush);
  p.setRenderHint(QPainter::Antialiasing, smooth);
}

// Bars on the device's pixel grid: a whole number of pixels per module
// (the largest that fits, at least one), the symbol centred where it
// would have stood.
void DrawBarsOnPixels(QPainter& p, const PreparedItem& it) {
  const QTransform outer = p.transform();
  const QPointF origin = outer.map(QPointF(Px(it.x + it.barLeft), Px(it.y + it.barTop)));
  const double mu = ModuleUnits(it);
  const double ux = Px(it.barUnitX) * outer.m11(), uy = Px(it.barUnitY) * outer.m22();
  const double sx = std::max(1.0, std::floor(ux * mu + 1e-6)) / mu;  // device pixels per unit
  const double sy = TwoDimensional(it) ? sx : uy;
  const QSizeF units = SymbolUnits(it);
  // Centred where the symbol would have stood, with the first bar's edge
  // on a whole pixel: every module edge then is one.
  const double bx = it.bars.front().x, by = it.bars.front().y;
  const double left = std::round(origin.x() + units.width() * (ux - sx) / 2 + bx * sx) - bx * sx;
  const double top =
      TwoDimensional(it) ? std::round(origin.y() + units.height() * (uy - sy) / 2 + by * sy) - by * sy : origin.y();
  p.setTransform(QTransform());
  p.translate(left, top);
  p.scale(sx, sy);
  DrawBars(p, it);
  p.setTransform(outer);
}

}  // namespace

double ModuleWidth(const PreparedItem& it) { return ModuleUnits(it) * it.barUnitX; }

double NarrowestModule(const std::vector<PreparedPage>& pages) {
  double narrowest = 0;
  for (const auto& page : pages)
    for (const auto& it : page.items)
      if (it.kind == PreparedItem::Kind::Bars && !it.bars.empty() && it.barUnitX > 0) {
        const double module = ModuleUnits(it) * it.barUnitX;
        if (narrowest == 0 || module < narrowest) narrowest = module;
      }
  return narrowest;
}

QImage BarsImage(const PreparedItem& it, int modulePx) {
  const QSizeF units = SymbolUnits(it);
  const double mu = ModuleUnits(it), perUnit = modulePx / mu;
  const int w = std::max(1, static_cast<int>(std::lround(units.width() * perUnit)));
  // Linear codes: rows in proportion to the box; 2-D codes: square modules.
  const int h = TwoDimensional(it)
                    ? std::max(1, static_cast<int>(std::lround(units.height() * perUnit)))
                    : std::max(1, static_cast<int>(std::lround(w * (it.h - 2 * it.barTop) / (it.w - 2 * it.barLeft))));
  const double perUnitY = h / units.height();
  // One bit a pixel, the modules set row by row: small and quick as PNG.
  QImage image(w, h, QImage::Format_Mono);
  image.setColorTable({(it.fill.empty() ? QColor(Qt::white) : Color(it.fill)).rgb(), Color(it.color).rgb()});
  image.fill(0);
  for (const BarRect& b : it.bars) {
    const int x0 = std::clamp(static_cast<int>(std::lround(b.x * perUnit)), 0, w);
    const int x1 = std::clamp(static_cast<int>(std::lround((b.x + b.w) * perUnit)), 0, w);
    const int y0 = std::clamp(static_cast<int>(std::lround(b.y * perUnitY)), 0, h);
    const int y1 = std::clamp(static_cast<int>(std::lround((b.y + b.h) * perUnitY)), 0, h);
    for (int y = y0; y < y1; ++y) {
      uchar* row = image.scanLine(y);
      for (int x = x0; x < x1; ++x) row[x >> 3] |= static_cast<uchar>(0x80 >> (x & 7));
    }
  }
  image.setDotsPerMeterX(static_cast<int>(std::lround(w / ((it.w - 2 * it.barLeft) / 1000))));
  image.setDotsPerMeterY(static_cast<int>(std::lround(h / ((it.h - 2 * it.barTop) / 1000))));
  return image;
}

void PaintPage(QPainter& p, const PreparedPage& page, PaintGrid grid) {
  for (const PreparedItem& it : page.items) {
    switch (it.kind) {
      case PreparedItem::Kind::Box: {
        const QRectF r(Px(it.x), Px(it.y), Px(it.w), Px(it.h));
        if (!it.fill.empty() && grid == PaintGrid::WholePixels) {
          // Edges rounded to device pixels: neighbours share their border.
          const QTransform outer = p.transform();
          const QRectF d = outer.mapRect(r);
          const QRectF snapped(QPointF(std::round(d.left()), std::round(d.top())),
                               QPointF(std::round(d.right()), std::round(d.bottom())));
          p.setTransform(QTransform());
          p.fillRect(snapped, Color(it.fill));
          p.setTransform(outer);
        } else if (!it.fill.empty()) {
          p.fillRect(r, Color(it.fill));
        }
        if (!(it.frameTop || it.frameBottom || it.frameLeft || it.frameRight)) break;
        QPen pen(Color(it.lineColor));
        pen.setWidthF(Px(it.lineWidth));
        pen.setCapStyle(Qt::SquareCap);
        p.setPen(pen);
        if (it.frameTop) p.drawLine(r.topLeft(), r.topRight());
        if (it.frameBottom) p.drawLine(r.bottomLeft(), r.bottomRight());
        if (it.frameLeft) p.drawLine(r.topLeft(), r.bottomLeft());
        if (it.frameRight) p.drawLine(r.topRight(), r.bottomRight());
        break;
      }
      case PreparedItem::Kind::Line: {
        QPen pen(Color(it.lineColor));
        pen.setWidthF(Px(it.lineWidth));
        p.setPen(pen);
        p.drawLine(QPointF(Px(it.x), Px(it.y)), QPointF(Px(it.x + it.w), Px(it.y + it.h)));
        break;
      }
      case PreparedItem::Kind::Bars: {
        // All modules in one call, in the symbol's units under a scaling
        // transform: one path of short whole numbers in a PDF, exact module
        // edges at any zoom; in raster output whole pixels per module.
        if (it.bars.empty()) break;
        if (grid == PaintGrid::WholePixels) {
          DrawBarsOnPixels(p, it);
          break;
        }
        const QTransform outer = p.transform();
        p.translate(Px(it.x + it.barLeft), Px(it.y + it.barTop));
        p.scale(Px(it.barUnitX), Px(it.barUnitY));
        DrawBars(p, it);
        p.setTransform(outer);
        break;
      }
      case PreparedItem::Kind::Image:
        if (!it.image.isNull()) p.drawImage(QRectF(Px(it.x), Px(it.y), Px(it.w), Px(it.h)), it.image);
        break;
      case PreparedItem::Kind::TextRun:
        p.setFont(MakeFont(it.font));
        p.setPen(Color(it.color));
        p.drawText(QPointF(Px(it.x), Px(it.y + it.baseline)), QString::fromStdString(it.text));
        break;
    }
  }
}

QSize PagePixelSize(const PreparedPage& page, double dpi) {
  return QSize(static_cast<int>(std::lround(page.width * dpi / 25.4)),
               static_cast<int>(std::lround(page.height * dpi / 25.4)));
}

std::string EncodePng(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

}  // namespace tarvo::report
