// Text measurement shared by the layout and the painters: fonts without
// hinting measured on a fixed 720 dpi device, so that the lines laid out
// here are exactly the lines every exporter draws.
#pragma once

#include <QFont>

#include <string>
#include <vector>

#include "report/engine/Prepared.h"
#include "report/engine/RichText.h"

namespace tarvo::report {

// The faces the engine draws with, provided by the install script's font
// packages: DejaVu Sans (the default) and Liberation Sans, Serif and Mono.
// The Windows faces templates name are drawn with their metric twins, so
// text takes the same room on every machine: Arial and Helvetica with
// Liberation Sans, Times New Roman and Times with Liberation Serif, Courier
// New and Courier with Liberation Mono (letter case ignored). Other names
// are passed to fontconfig as they are.
std::string InstalledFace(const std::string& family);

// The font for `font`, its family through InstalledFace.
QFont MakeFont(const TextFont& font);

// The font of a character format (its colour aside).
TextFont FontOf(const RichFormat& format);

struct TextLine {
  std::string text;
  double width = 0;   // mm
  double height = 0;  // mm, line spacing
  double ascent = 0;  // mm
};

// Breaks `text` into lines no wider than `widthMm` (word wrap; a word longer
// than the width is broken anywhere). Without wrapping only line breaks in
// the text (LF, CR LF or CR) end lines. An empty text gives no lines.
std::vector<TextLine> LayoutText(const std::string& text, const TextFont& font, double widthMm, bool wordWrap);

// One piece of formatted text on a line: `x` from the left edge of the
// width laid out in, mm.
struct RichRun {
  std::string text;
  TextFont font;
  std::string color;
  double x = 0, width = 0;
};

// A laid-out line: its runs share the baseline at `ascent` below `top`.
struct RichLine {
  std::vector<RichRun> runs;
  double top = 0, height = 0, ascent = 0;  // mm; top from the text's top
};

struct RichLayout {
  std::vector<RichLine> lines;
  double height = 0;  // mm, the last paragraph's spacing included
};

// Lays out formatted text in `widthMm`: paragraphs with their alignment
// (justified lines stretch their blanks, the last line of a paragraph does
// not), indents and spacing; lines hold the tallest font's height. Without
// wrapping only line breaks end lines. Stops after the first line that
// ends below `maxHeightMm`, so that a clipped object's text costs no more
// than what it shows. Tabs stand at every 12.5 mm.
RichLayout LayoutRichText(const RichText& text, double widthMm, bool wordWrap, double maxHeightMm);

// Height of one line of the font, mm.
double LineHeight(const TextFont& font);

// Makes sure a Qt GUI application object exists (fonts need one); creates an
// offscreen one when the process has none. Call from the main thread.
void EnsureGuiApplication();

}  // namespace tarvo::report
