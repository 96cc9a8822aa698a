// JPEG: the prepared pages as one picture, page below page, at 96 dpi and
// quality 90, on white. Bar codes need at least two pixels per module to
// be read back: a report with codes is drawn at the resolution that gives
// its narrowest module two pixels (at most 600 dpi). A JPEG is at most
// 65,500 pixels high: a report whose pages together are taller is drawn at
// the lower resolution that fits.
#pragma once

#include <string>
#include <vector>

#include "report/engine/Export.h"

class QImage;

namespace tarvo::report {

// The picture's geometry: the resolution and each page's height in pixels,
// computed once and used both for drawing and for the limit.
struct JpegPlan {
  double dpi = 96;
  int width = 0, height = 0;
  std::vector<int> pageHeights;
};

class JpegExporter : public IExporter {
 public:
  static constexpr int kMaxSide = 65500;
  static constexpr double kMaxCodeDpi = 600;

  void Export(const PreparedReport& report, const std::string& path, const DocumentInfo& info) override;
  // The JPEG bytes without writing a file; `dpi` is the resolution without
  // bar codes.
  static std::string Render(const PreparedReport& report, double dpi = 96, int quality = 90);
  // The drawn picture before compression.
  static QImage Paint(const PreparedReport& report, double dpi = 96);
  // Raises EExportError when the pages cannot fit one picture at all.
  static JpegPlan Plan(const std::vector<PreparedPage>& pages, double dpi);
};

}  // namespace tarvo::report
