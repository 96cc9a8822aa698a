#include "report/engine/ExportJpeg.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>

#include <numeric>

#include "report/engine/PagePainter.h"
#include "report/engine/TextMeasure.h"

namespace tarvo::report {
namespace {

PreparedPage A4() {
  PreparedPage p;
  PreparedItem text;
  text.kind = PreparedItem::Kind::TextRun;
  text.x = 20, text.y = 20, text.w = 60, text.h = 5, text.baseline = 4;
  text.text = "Seite";
  p.items.push_back(text);
  return p;
}

PreparedPage WithCode(double moduleMm) {
  PreparedPage p = A4();
  PreparedItem bars;
  bars.kind = PreparedItem::Kind::Bars;
  bars.x = 20, bars.y = 40, bars.w = 100 * moduleMm, bars.h = 5;
  bars.barUnitX = moduleMm, bars.barUnitY = 5;
  bars.bars = {{10, 0, 1, 1}, {12, 0, 2, 1}, {88, 0, 1, 1}};
  p.items.push_back(bars);
  return p;
}

// Page counts around the height limit (A4 is 1123 pixels at 96 dpi, so 58
// pages fit): the heights drawn are the heights planned, and their sum
// stays within the limit where rounding each page used to push it over
// (94 pages at 697 pixels = 65,518).
TEST(JpegPlan, PageCountsAroundTheHeightLimit) {
  for (int n : {1, 2, 57, 58, 59, 60, 61, 87, 88, 89, 90, 92, 94, 95, 100, 117, 233, 1000}) {
    const std::vector<PreparedPage> pages(static_cast<size_t>(n), A4());
    const JpegPlan plan = JpegExporter::Plan(pages, 96);
    ASSERT_EQ(plan.pageHeights.size(), static_cast<size_t>(n));
    EXPECT_EQ(std::accumulate(plan.pageHeights.begin(), plan.pageHeights.end(), 0), plan.height) << n;
    EXPECT_LE(plan.height, JpegExporter::kMaxSide) << n;
    if (n <= 58) {
      EXPECT_EQ(plan.dpi, 96) << n;
      EXPECT_EQ(plan.height, 1123 * n) << n;
    } else {
      EXPECT_LT(plan.dpi, 96) << n;
      EXPECT_GT(plan.height, JpegExporter::kMaxSide - 2 * n) << n << ": no more resolution lost than needed";
    }
  }
}

// A code raises the resolution until its narrowest module is two pixels,
// up to 600 dpi; the height limit still wins.
TEST(JpegPlan, BarCodesRaiseTheResolution) {
  const struct {
    double module;
    int pages;
    double dpi;
  } cases[] = {
      {0.3, 1, 170},   // 2 × 25.4 / 0.3 = 169.3
      {0.6, 1, 96},    // already two pixels at 96 dpi
      {0.05, 1, 600},  // capped
      {0.3, 20, 170},  // 20 × 1,984 pixels fit
      {0.3, 40, 0},    // too tall at 170 dpi: scaled to the limit
  };
  for (const auto& c : cases) {
    std::vector<PreparedPage> pages(static_cast<size_t>(c.pages), A4());
    pages[0] = WithCode(c.module);
    const JpegPlan plan = JpegExporter::Plan(pages, 96);
    if (c.dpi > 0) {
      EXPECT_EQ(plan.dpi, c.dpi) << c.module << " mm, " << c.pages << " pages";
    } else {
      EXPECT_LT(plan.dpi, 170);
      EXPECT_GT(plan.height, JpegExporter::kMaxSide - 2 * c.pages);
    }
    EXPECT_LE(plan.height, JpegExporter::kMaxSide);
  }
}

// Reports at the page counts that failed before are written and decode
// at the planned size.
TEST(JpegExport, LongReportsAtTheLimitAreWritten) {
  EnsureGuiApplication();
  for (int n : {87, 94}) {
    PreparedReport r;
    r.pages.assign(static_cast<size_t>(n), A4());
    const std::string bytes = JpegExporter::Render(r);
    QByteArray data = QByteArray::fromStdString(bytes);
    QBuffer buffer(&data);
    QImageReader reader(&buffer, "jpeg");
    const QSize size = reader.size();
    EXPECT_EQ(size, QSize(JpegExporter::Plan(r.pages, 96).width, JpegExporter::Plan(r.pages, 96).height)) << n;
    EXPECT_LE(size.height(), JpegExporter::kMaxSide);
  }
}

// Header cells side by side, their borders between pixels: the row is
// one colour from the first cell to the last, no lighter column between.
TEST(JpegExport, AdjacentFillsLeaveNoSeam) {
  EnsureGuiApplication();
  PreparedReport r;
  r.pages.resize(1);
  const double edges[] = {20, 30.13, 113.07, 125.21, 150.33, 165.5, 195};
  for (size_t i = 0; i + 1 < std::size(edges); ++i) {
    PreparedItem cell;
    cell.kind = PreparedItem::Kind::Box;
    cell.x = edges[i], cell.y = 50.37, cell.w = edges[i + 1] - edges[i], cell.h = 6;
    cell.fill = "#1f4e79";
    r.pages[0].items.push_back(cell);
  }
  const QImage img = JpegExporter::Paint(r);
  const int y = static_cast<int>(53 / 25.4 * 96);
  const int from = static_cast<int>(std::ceil(20 / 25.4 * 96)), to = static_cast<int>(195 / 25.4 * 96) - 1;
  for (int x = from; x <= to; ++x) EXPECT_EQ(img.pixelColor(x, y), QColor("#1f4e79")) << "column " << x;
  EXPECT_EQ(img.pixelColor(from - 2, y), QColor(Qt::white));
}

}  // namespace
}  // namespace tarvo::report
