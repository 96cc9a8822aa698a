// The prepared report: finished pages of positioned items, the one model
// every exporter reads. Coordinates in millimetres from the page's top
// left corner; font sizes in points.
#pragma once

#include <QImage>

#include <string>
#include <vector>

namespace tarvo::report {

struct TextFont {
  std::string family = "DejaVu Sans";
  double size = 10;
  bool bold = false, italic = false, underline = false;
  bool operator==(const TextFont&) const = default;
};

// Dark modules (bars) of a bar code, in the symbol's own units: the whole
// numbers its encoder gives.
struct BarRect {
  double x, y, w, h;
};

struct PreparedItem {
  enum class Kind { TextRun, Box, Line, Image, Bars };
  Kind kind = Kind::TextRun;
  // run: the line's box; line: from (x,y) by (w,h); bars: the code object's box
  double x = 0, y = 0, w = 0, h = 0;
  // Text run: one laid-out line; `baseline` is the offset from y.
  std::string text;
  TextFont font;
  double baseline = 0;
  bool joined = false;            // continues the run before it on the same line (formatted text)
  std::string color = "#000000";  // a run's text, the bars of a code
  // Bars: a whole bar code as one item, its modules filled in `color` and
  // drawn in one go (one path in a PDF, whole pixels in raster output).
  // Unit (0,0) of `bars` lies `barLeft`, `barTop` mm from the item's top
  // left corner; one unit is `barUnitX` by `barUnitY` mm (BarInMm).
  std::vector<BarRect> bars;
  double barLeft = 0, barTop = 0, barUnitX = 1, barUnitY = 1;
  // Box: fill and frame sides.
  std::string fill;
  bool frameLeft = false, frameTop = false, frameRight = false, frameBottom = false;
  double lineWidth = 0.2;
  std::string lineColor = "#000000";
  // Image, already decoded.
  QImage image;
};

struct PreparedPage {
  double width = 210, height = 297;
  std::vector<PreparedItem> items;
};

struct PreparedReport {
  std::string name;
  std::vector<PreparedPage> pages;
};

// A module of a Bars item in mm from the item's top left corner.
inline BarRect BarInMm(const PreparedItem& item, const BarRect& bar) {
  return {item.barLeft + bar.x * item.barUnitX, item.barTop + bar.y * item.barUnitY, bar.w * item.barUnitX,
          bar.h * item.barUnitY};
}

// The plain text of a page's runs in drawing order, one line each; joined
// runs continue their line (tests, text exports).
std::string PageText(const PreparedPage& page);

// The text a joined run adds to the run `before` it: a blank first when
// the gap between them stands for one.
std::string JoinedText(const PreparedItem& before, const PreparedItem& run);

}  // namespace tarvo::report
