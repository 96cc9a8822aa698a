/*
 * Turns a prepared report into one JPEG. Plan measures every page at one resolution, raising it
 * for bar codes and lowering it until the stacked pages fit the side limit. Paint allocates a
 * white image of the planned size and draws each page below the previous one. It offsets each page
 * by the planned page heights, so the drawn picture matches the plan. Render compresses that image
 * in memory, and Export writes the bytes to a file.
 */
#include "report/engine/ExportJpeg.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "report/engine/PagePainter.h"

namespace tarvo::report {

namespace {

// The format this file adds (Export.h).
const ExporterRegistration kRegisterJpg("JPG", [] { return std::make_unique<JpegExporter>(); });

}  // namespace

namespace {

// An empty report is treated as one default page, so Plan never gets an empty list, which would
// measure to zero pixels and throw.
const std::vector<PreparedPage>& PagesOf(const PreparedReport& report) {
  static const std::vector<PreparedPage> empty(1);
  return report.pages.empty() ? empty : report.pages;
}

}  // namespace

JpegPlan JpegExporter::Plan(const std::vector<PreparedPage>& pages, double dpi) {
  const double module = NarrowestModule(pages);
  // Example: a narrowest module of 0.3 mm gives ceil(2 × 25.4 / 0.3) = ceil(169.3) = 170 dpi,
  // about 2.01 pixels per module. The result is capped at kMaxCodeDpi and never drops below the
  // caller's dpi. A module of zero or less leaves dpi as given.
  if (module > 0) dpi = std::max(dpi, std::min(kMaxCodeDpi, std::ceil(2 * 25.4 / module)));
  JpegPlan plan;
  // Width is the widest page; height is the sum of each page's rounded height, kept per page for
  // Paint's offsets.
  auto measure = [&](double d) {
    plan.dpi = d;
    plan.width = plan.height = 0;
    plan.pageHeights.clear();
    for (const auto& p : pages) {
      const QSize ps = PagePixelSize(p, d);
      plan.width = std::max(plan.width, ps.width());
      plan.height += ps.height();
      plan.pageHeights.push_back(ps.height());
    }
  };
  measure(dpi);
  // Each page rounds by at most half a pixel: scaling to the limit less one
  // pixel per page always fits; checked on the heights that are drawn.
  const int slack = static_cast<int>(pages.size());
  // Example: 59 A4 pages at 96 dpi are 59 × 1123 = 66,257 pixels. The factor is (65,500 − 59) /
  // 66,257 ≈ 0.9877, giving about 94.8 dpi. The loop measures again in case rounding still exceeds
  // the limit.
  while (plan.height > kMaxSide || plan.width > kMaxSide) {
    // With at least kMaxSide pages, the one-pixel-per-page slack leaves no room to scale into.
    if (kMaxSide <= slack)
      throw EExportError("JPEG-Ausgabe: " + std::to_string(pages.size()) +
                         " Seiten passen nicht in ein Bild (h\xC3\xB6"
                         "chstens " +
                         std::to_string(kMaxSide) + " Pixel hoch)");
    // Dividing by the larger side makes both width and height fit with the same factor.
    const double factor = static_cast<double>(kMaxSide - slack) / std::max(plan.height, plan.width);
    measure(plan.dpi * factor);
  }
  // Catches pages so small, or a factor so low, that rounding leaves zero pixels.
  if (plan.width < 1 || plan.height < 1)
    throw EExportError("JPEG-Ausgabe: " + std::to_string(pages.size()) + " Seiten ergeben bei " +
                       std::to_string(plan.dpi) + " dpi kein Bild");
  return plan;
}

QImage JpegExporter::Paint(const PreparedReport& report, double dpi) {
  const auto& pages = PagesOf(report);
  const JpegPlan plan = Plan(pages, dpi);
  QImage image(plan.width, plan.height, QImage::Format_RGB32);
  // A null QImage here means the pixel buffer could not be allocated.
  if (image.isNull()) throw EExportError("JPEG-Ausgabe: kein Speicher f\xC3\xBCr das Bild");
  image.fill(Qt::white);
  // Fonts are sized for the measuring device; the painter scales down.
  const int paintDpm = static_cast<int>(std::lround(kPaintDpi / 0.0254));
  image.setDotsPerMeterX(paintDpm);
  image.setDotsPerMeterY(paintDpm);
  {
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    int top = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      // save and restore keep each page's translation and scale from adding up over the following
      // pages.
      painter.save();
      painter.translate(0, top);
      // The painter works in units of kPaintDpi, and this scale maps them to the planned
      // resolution.
      painter.scale(plan.dpi / kPaintDpi, plan.dpi / kPaintDpi);
      PaintPage(painter, pages[i], PaintGrid::WholePixels);
      painter.restore();
      top += plan.pageHeights[i];
    }
  }
  // After drawing, the stored resolution becomes the planned one, e.g. 96 dpi → lround(96 /
  // 0.0254) = 3780 dots per metre.
  const int dpm = static_cast<int>(std::lround(plan.dpi / 0.0254));
  image.setDotsPerMeterX(dpm);
  image.setDotsPerMeterY(dpm);
  return image;
}

// The writer is given quality 0–100. A failed write throws with Qt's message and the pixel size.
std::string JpegExporter::Render(const PreparedReport& report, double dpi, int quality) {
  const QImage image = Paint(report, dpi);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(image))
    throw EExportError("JPEG-Ausgabe: " + writer.errorString().toStdString() + " (" + std::to_string(image.width()) +
                       " \xC3\x97 " + std::to_string(image.height()) + " Pixel)");
  return bytes.toStdString();
}

// Uses the defaults of 96 dpi and quality 90. The document info is not used.
void JpegExporter::Export(const PreparedReport& report, const std::string& path, const DocumentInfo&) {
  WriteFileAtomically(path, Render(report));
}

}  // namespace tarvo::report
