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

bool PlainFill(const PreparedItem& it) {
  return it.kind == PreparedItem::Kind::Box && !it.fill.empty() &&
         !(it.frameTop || it.frameBottom || it.frameLeft || it.frameRight);
}

}  // namespace

void PaintPage(QPainter& p, const PreparedPage& page) {
  const auto& items = page.items;
  for (size_t i = 0; i < items.size(); ++i) {
    const PreparedItem& it = items[i];
    // A run of filled boxes of one colour without frames (the modules of a
    // bar code) is one drawing call: one path in a PDF, not one per module.
    if (PlainFill(it) && i + 1 < items.size() && PlainFill(items[i + 1]) && items[i + 1].fill == it.fill) {
      QVector<QRectF> rects;
      size_t j = i;
      for (; j < items.size() && PlainFill(items[j]) && items[j].fill == it.fill; ++j)
        rects.append(QRectF(Px(items[j].x), Px(items[j].y), Px(items[j].w), Px(items[j].h)));
      p.setPen(Qt::NoPen);
      p.setBrush(Color(it.fill));
      p.drawRects(rects);
      p.setBrush(Qt::NoBrush);
      i = j - 1;
      continue;
    }
    switch (it.kind) {
      case PreparedItem::Kind::Box: {
        const QRectF r(Px(it.x), Px(it.y), Px(it.w), Px(it.h));
        if (!it.fill.empty()) p.fillRect(r, Color(it.fill));
        // Bar-code modules are thousands of plain filled boxes: no pen for them.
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
