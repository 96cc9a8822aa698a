/*
 * Writes a prepared report as one HTML file in two forms, registered as HTML and HTM. Both draw
 * each page as a fixed-size, relatively positioned block and place each item inside it as an
 * absolutely positioned element, converting millimetres to CSS pixels at 96 per inch. Print CSS
 * built from the distinct page sizes puts each page on a sheet of its own size. The HTML 4 form
 * writes each text style and picture on its own element. The HTML5 form collects identical font
 * styles and pictures into shared classes in one style element, so a logo repeated on every page
 * is embedded once.
 */
#include "report/engine/ExportHtml.h"

#include <QByteArray>
#include <QColor>
#include <QString>

#include <cmath>
#include <cstdio>
#include <map>

#include "common/TextUtil.h"
#include "report/engine/PagePainter.h"

namespace tarvo::report {

namespace {

// The format this file adds (Export.h).
const ExporterRegistration kRegisterHtml("HTML", [] { return std::make_unique<HtmlExporter>(); });
const ExporterRegistration kRegisterHtm("HTM", [] { return std::make_unique<Html5DivExporter>(); });

}  // namespace

namespace {

// Converts at 96 CSS px per 25.4 mm with two decimals, so 210 mm gives 793.70px and 297 mm gives
// 1122.52px.
std::string Px(double mm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fpx", mm * 96.0 / 25.4);
  return buf;
}

std::string Pt(double size) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fpt", size);
  return buf;
}

// Any colour string QColor cannot parse becomes black. Valid colours come out in #rrggbb form.
std::string Css(const std::string& c) {
  QColor q(QString::fromStdString(c));
  return (q.isValid() ? q : QColor(Qt::black)).name().toStdString();
}

// Characters that have a markup entity are replaced by it, and control bytes other than tab are
// dropped. Bytes from 128 upward pass unchanged, so UTF-8 text stays UTF-8 as the charset
// declaration says.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (const char* entity = MarkupEntity(c))
      out += entity;
    else if (static_cast<unsigned char>(c) >= 32 || c == '\t')
      out += c;
  }
  return out;
}

std::string Base64Png(const QImage& image) {
  return QByteArray::fromStdString(EncodePng(image)).toBase64().toStdString();
}

std::string FontCss(const TextFont& f, const std::string& color) {
  std::string s = "font-family:'" + Escape(f.family) + "';font-size:" + Pt(f.size) + ";color:" + Css(color);
  if (f.bold) s += ";font-weight:bold";
  if (f.italic) s += ";font-style:italic";
  if (f.underline) s += ";text-decoration:underline";
  return s;
}

std::string Position(const PreparedItem& it) {
  return "left:" + Px(it.x) + ";top:" + Px(it.y) + ";width:" + Px(it.w) + ";height:" + Px(it.h);
}

std::string Border(const char* side, const PreparedItem& it) {
  // A zero or tiny line width is raised to 0.1 mm (0.38px), so a frame never disappears.
  return std::string(";border-") + side + ":" + Px(std::max(it.lineWidth, 0.1)) + " solid " + Css(it.lineColor);
}

// A box as the style of an absolutely positioned element; its frame is
// drawn inside the box.
std::string BoxCss(const PreparedItem& it) {
  // With border-box, the frame is drawn inside the box's own width and height, so a framed box
  // covers the same area as an unframed one.
  std::string s = Position(it) + ";box-sizing:border-box";
  if (!it.fill.empty()) s += ";background-color:" + Css(it.fill);
  if (it.frameLeft) s += Border("left", it);
  if (it.frameTop) s += Border("top", it);
  if (it.frameRight) s += Border("right", it);
  if (it.frameBottom) s += Border("bottom", it);
  return s;
}

// A line: horizontal and vertical ones as borders, others as SVG.
std::string LineElement(const PreparedItem& it, const char* cls) {
  const std::string width = Px(std::max(it.lineWidth, 0.1));
  const std::string klass = std::string(" class=\"") + cls + "\"";
  // A zero width or height means an axis-aligned line, drawn as an empty div with a single border.
  // A negative w or h runs backwards, so the start is taken at the smaller end and the size is the
  // absolute value.
  if (std::fabs(it.h) < 1e-6 || std::fabs(it.w) < 1e-6) {
    const double x = std::min(it.x, it.x + it.w), y = std::min(it.y, it.y + it.h);
    const bool horizontal = std::fabs(it.h) < 1e-6;
    return "<div" + klass + " style=\"left:" + Px(x) + ";top:" + Px(y) +
           ";width:" + (horizontal ? Px(std::fabs(it.w)) : "0") +
           ";height:" + (horizontal ? "0" : Px(std::fabs(it.h))) + ";border-" + (horizontal ? "top" : "left") + ":" +
           width + " solid " + Css(it.lineColor) + "\"></div>\n";
  }
  const double x = std::min(it.x, it.x + it.w), y = std::min(it.y, it.y + it.h);
  const double w = std::fabs(it.w), h = std::fabs(it.h);
  // Endpoints are taken relative to the SVG's top-left corner. For example, a line from (10, 20)
  // with w 5 and h −5 sits at (10, 15) and runs from (0, 5) to (5, 0) in mm before conversion.
  const std::string x1 = Px(it.x - x), y1 = Px(it.y - y), x2 = Px(it.x + it.w - x), y2 = Px(it.y + it.h - y);
  // SVG attributes take unitless numbers, so the px suffix that Px appends is cut off.
  auto num = [](std::string s) { return s.substr(0, s.size() - 2); };
  return "<svg" + klass + " style=\"left:" + Px(x) + ";top:" + Px(y) + ";overflow:visible\" width=\"" + num(Px(w)) +
         "\" height=\"" + num(Px(h)) + "\"><line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) +
         "\" y2=\"" + num(y2) + "\" stroke=\"" + Css(it.lineColor) + "\" stroke-width=\"" + num(width) + "\"/></svg>\n";
}

// A bar code as one SVG path over its box, one rectangle a module.
std::string BarsElement(const PreparedItem& it) {
  // Uses the same conversion as Px but without a unit, for the SVG size and the path data.
  auto num = [](double mm) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", mm * 96.0 / 25.4);
    return std::string(buf);
  };
  std::string d;
  d.reserve(it.bars.size() * 32);
  for (const BarRect& bar : it.bars) {
    const BarRect b = BarInMm(it, bar);
    // Each bar becomes one closed rectangle in the shared path: a move to the corner BarInMm
    // gives, then relative horizontal, vertical and back-horizontal steps.
    d += "M" + num(b.x) + " " + num(b.y) + "h" + num(b.w) + "v" + num(b.h) + "h-" + num(b.w) + "z";
  }
  return "<svg style=\"" + Position(it) + "\" width=\"" + num(it.w) + "\" height=\"" + num(it.h) + "\"><path fill=\"" +
         Css(it.color) + "\" shape-rendering=\"crispEdges\" d=\"" + d + "\"/></svg>\n";
}

const std::vector<PreparedPage>& PagesOf(const PreparedReport& r) {
  // An empty report still yields one blank page of the default size, so PrintCss and SheetSizes
  // always have a sizes[0] to read.
  static const std::vector<PreparedPage> empty(1);
  return r.pages.empty() ? empty : r.pages;
}

std::string Mm(double mm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fmm", mm);
  return buf;
}

// The name of a page size's print page ("a" for the first size, ...).
std::string SheetName(const PreparedPage& page, const std::vector<std::pair<double, double>>& sizes) {
  // Sizes match within 0.01 mm. Given the SheetSizes of the same pages, every page finds its
  // index, so the s0 fallback is only reached for a page outside that list.
  for (size_t i = 0; i < sizes.size(); ++i)
    if (std::fabs(sizes[i].first - page.width) < 0.01 && std::fabs(sizes[i].second - page.height) < 0.01)
      return "s" + std::to_string(i);
  return "s0";
}

// Collects the distinct page sizes in first-seen order, and each index names an @page sN rule. For
// example, pages A4, A5, A4 give two sizes, named s0 and s1.
std::vector<std::pair<double, double>> SheetSizes(const std::vector<PreparedPage>& pages) {
  std::vector<std::pair<double, double>> sizes;
  for (const auto& p : pages) {
    bool known = false;
    for (const auto& s : sizes)
      known = known || (std::fabs(s.first - p.width) < 0.01 && std::fabs(s.second - p.height) < 0.01);
    if (!known) sizes.emplace_back(p.width, p.height);
  }
  return sizes;
}

// Printing: each report page on a sheet of its own size without margins
// (the layout's margins are in the page), a page break after each, fills
// printed (browsers leave backgrounds out unless told).
std::string PrintCss(const std::vector<PreparedPage>& pages, const char* pageSelector) {
  const auto sizes = SheetSizes(pages);
  // The unnamed @page rule makes the first page size the default for any page that has no named
  // sheet.
  std::string css = "@page{size:" + Mm(sizes[0].first) + " " + Mm(sizes[0].second) + ";margin:0}\n";
  for (size_t i = 0; i < sizes.size(); ++i)
    css += "@page s" + std::to_string(i) + "{size:" + Mm(sizes[i].first) + " " + Mm(sizes[i].second) + ";margin:0}\n";
  // The :last-child rule cancels the break after the final page so no blank sheet follows. This
  // relies on the pages being the last elements of body, as both renders write them.
  css += "@media print{*{-webkit-print-color-adjust:exact;print-color-adjust:exact}" + std::string(pageSelector) +
         "{margin:0;break-after:page;page-break-after:always;break-inside:avoid}" + pageSelector +
         ":last-child{break-after:auto;page-break-after:auto}}\n";
  return css;
}

}  // namespace

std::string HtmlExporter::Render(const PreparedReport& report, const DocumentInfo& info) {
  std::string out =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">\n"
      "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
      "<meta name=\"generator\" content=\"" +
      Escape(info.creator) +
      "\">\n"
      "<title>" +
      Escape(info.title) +
      "</title>\n"
      "<style type=\"text/css\">\n"
      "body{margin:0;padding:0}\n"
      "div.page{position:relative;overflow:hidden;margin:0 0 8px 0}\n"
      "div.page *{position:absolute;margin:0;padding:0}\n"
      "div.t{white-space:pre}\n" +
      PrintCss(PagesOf(report), "div.page") + "</style>\n</head>\n<body>\n";
  // Computed once, from the same pages PrintCss used, so each page's SheetName refers to the same
  // indices as the @page sN rules.
  const auto sheets = SheetSizes(PagesOf(report));
  for (const auto& page : PagesOf(report)) {
    out += "<div class=\"page\" style=\"width:" + Px(page.width) + ";height:" + Px(page.height) +
           ";page:" + SheetName(page, sheets) + "\">\n";
    for (const auto& it : page.items) {
      switch (it.kind) {
        case PreparedItem::Kind::TextRun:
          out += "<div class=\"t\" style=\"" + Position(it) + ";line-height:" + Px(it.h) + ";" +
                 FontCss(it.font, it.color) + "\">" + Escape(it.text) + "</div>\n";
          break;
        case PreparedItem::Kind::Box:
          out += "<div style=\"" + BoxCss(it) + "\"></div>\n";
          break;
        case PreparedItem::Kind::Bars:
          out += BarsElement(it);
          break;
        case PreparedItem::Kind::Line:
          out += LineElement(it, "l");
          break;
        case PreparedItem::Kind::Image:
          // An image with no pixels produces no element at all.
          if (it.image.isNull()) break;
          out += "<img style=\"" + Position(it) + "\" alt=\"\" src=\"data:image/png;base64," + Base64Png(it.image) +
                 "\">\n";
          break;
      }
    }
    out += "</div>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

void HtmlExporter::Export(const PreparedReport& report, const std::string& path, const DocumentInfo& info) {
  WriteFileAtomically(path, Render(report, info));
}

std::string Html5DivExporter::Render(const PreparedReport& report, const DocumentInfo& info) {
  // Classes are numbered in insertion order: the first distinct font style becomes s0 and the next
  // s1, and a style already seen reuses its class.
  std::map<std::string, std::string> textClasses;     // font css -> class
  std::map<std::string, std::string> pictureClasses;  // base64 png -> class
  std::string css =
      "body{margin:0;padding:0}\n"
      ".page{position:relative;overflow:hidden;margin:0 0 8px 0;background:#fff}\n"
      ".page>*{position:absolute;margin:0;padding:0}\n"
      ".t{white-space:pre}\n"
      ".p{background-size:100% 100%;background-repeat:no-repeat}\n" +
      PrintCss(PagesOf(report), ".page");
  std::string body;
  int number = 0;
  const auto sheets = SheetSizes(PagesOf(report));
  for (const auto& page : PagesOf(report)) {
    ++number;
    body += "<div class=\"page\" id=\"page" + std::to_string(number) + "\" style=\"width:" + Px(page.width) +
            ";height:" + Px(page.height) + ";page:" + SheetName(page, sheets) + "\">\n";
    for (const auto& it : page.items) {
      switch (it.kind) {
        case PreparedItem::Kind::TextRun: {
          const std::string font = FontCss(it.font, it.color);
          // For a font already seen, emplace leaves the map unchanged and returns the existing
          // entry, so each class rule is written to css only once.
          auto [c, added] = textClasses.emplace(font, "s" + std::to_string(textClasses.size()));
          if (added) css += "." + c->second + "{" + font + "}\n";
          body += "<div class=\"t " + c->second + "\" style=\"" + Position(it) + ";line-height:" + Px(it.h) + "\">" +
                  Escape(it.text) + "</div>\n";
          break;
        }
        case PreparedItem::Kind::Box:
          body += "<div style=\"" + BoxCss(it) + "\"></div>\n";
          break;
        case PreparedItem::Kind::Bars:
          body += BarsElement(it);
          break;
        case PreparedItem::Kind::Line:
          body += LineElement(it, "l");
          break;
        case PreparedItem::Kind::Image: {
          if (it.image.isNull()) break;
          const std::string data = Base64Png(it.image);
          // Pictures are keyed by their base64 data, so identical images on different pages share
          // one class and one embedded copy. Each picture is drawn as a div whose background the
          // .p rule stretches over the box.
          auto [c, added] = pictureClasses.emplace(data, "i" + std::to_string(pictureClasses.size()));
          if (added) css += "." + c->second + "{background-image:url(data:image/png;base64," + data + ")}\n";
          body += "<div class=\"p " + c->second + "\" role=\"img\" style=\"" + Position(it) + "\"></div>\n";
          break;
        }
      }
    }
    body += "</div>\n";
  }
  // The style element is put together only at the end, because classes are added to css while the
  // body is being written.
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"generator\" content=\"" +
         Escape(info.creator) + "\">\n<title>" + Escape(info.title) + "</title>\n<style>\n" + css +
         "</style>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

void Html5DivExporter::Export(const PreparedReport& report, const std::string& path, const DocumentInfo& info) {
  WriteFileAtomically(path, Render(report, info));
}

}  // namespace tarvo::report
