#include "report/engine/PagePainter.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QPen>
#include <QVector>

#include <cmath>

#include "report/engine/TextMeasure.h"

namespace tarvo::report {

namespace {

double Px(double mm) { return mm * kPaintDpi / 25.4; }

QColor Color(const std::string& c) {
  QColor q(QString::fromStdString(c));
  return q.isValid() ? q : QColor(Qt::black);
}

}  // namespace

void PaintPage(QPainter& p, const PreparedPage& page) {
  for (const PreparedItem& it : page.items) {
    switch (it.kind) {
      case PreparedItem::Kind::Box: {
        const QRectF r(Px(it.x), Px(it.y), Px(it.w), Px(it.h));
        if (!it.fill.empty()) p.fillRect(r, Color(it.fill));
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
        // edges at any zoom. Without antialiasing the modules keep whole
        // device pixels in raster output: sharp edges a reader can find.
        QVector<QRectF> rects;
        rects.reserve(static_cast<qsizetype>(it.bars.size()));
        for (const BarRect& b : it.bars) rects.append(QRectF(b.x, b.y, b.w, b.h));
        const QTransform outer = p.transform();
        const bool smooth = p.testRenderHint(QPainter::Antialiasing);
        p.translate(Px(it.x + it.barLeft), Px(it.y + it.barTop));
        p.scale(Px(it.barUnitX), Px(it.barUnitY));
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(Color(it.color));
        p.drawRects(rects);
        p.setBrush(Qt::NoBrush);
        p.setRenderHint(QPainter::Antialiasing, smooth);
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
