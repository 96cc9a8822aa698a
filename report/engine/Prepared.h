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
};

// One dark module (bar) of a bar code, in mm from its item's top left corner.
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
  bool joined = false;  // continues the run before it on the same line (formatted text)
  std::string color = "#000000";  // a run's text, the bars of a code
  // Bars: a whole bar code as one item, its modules filled in `color` and
  // drawn in one go (one path in a PDF, whole rectangles in raster output).
  std::vector<BarRect> bars;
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

// The plain text of a page's runs in drawing order, one line each; joined
// runs continue their line (tests, text exports).
std::string PageText(const PreparedPage& page);

// The text a joined run adds to the run `before` it: a blank first when
// the gap between them stands for one.
std::string JoinedText(const PreparedItem& before, const PreparedItem& run);

}  // namespace tarvo::report
