// Paints prepared pages with QPainter for the PDF, raster and picture-based
// exports: one page onto a painter whose device units are pixels at the
// 720 dpi the layout measured with, or a page as an image at any dpi.
#pragma once

#include <QImage>
#include <QPainter>

#include <string>

#include "report/engine/Prepared.h"

namespace tarvo::report {

// Device pixels per inch of PaintPage's coordinates (the measuring device).
inline constexpr double kPaintDpi = 720;

// How items meet the device's grid: as drawn (vector output), or snapped
// to whole device pixels for raster output: fills on whole pixels (two
// boxes side by side leave no light seam between them) and bar codes with
// every module the same whole number of pixels (the symbol a little
// smaller, centred on its place), so that readers find its edges.
enum class PaintGrid { Exact, WholePixels };

// Draws every item of `page` in drawing order; the painter's coordinates
// must be pixels at kPaintDpi (scale the painter for other resolutions).
void PaintPage(QPainter& painter, const PreparedPage& page, PaintGrid grid = PaintGrid::Exact);

// The narrowest module of any bar code on the pages, mm; 0 without codes.
double NarrowestModule(const std::vector<PreparedPage>& pages);

// The width of one module of a Bars item, mm.
double ModuleWidth(const PreparedItem& bars);

// A Bars item alone as a picture: `modulePx` pixels per module, white
// (or the code's fill) around the dark modules, the symbol's quiet zones
// included; its resolution set so that it measures the item's box.
QImage BarsImage(const PreparedItem& bars, int modulePx);

// A page's size in pixels at `dpi`, rounded to whole pixels.
QSize PagePixelSize(const PreparedPage& page, double dpi);

// The image bytes in PNG.
std::string EncodePng(const QImage& image);

}  // namespace tarvo::report
