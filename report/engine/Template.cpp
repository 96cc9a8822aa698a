/*
 * Turns a report template's XML into a ReportDef, resolves a parent template by reading it
 * recursively and merging the child over it, and splits text into literal runs and [expression]
 * parts. Reader walks the document with one QXmlStreamReader. Each of its Read methods is entered
 * with the reader on its element's start tag, checks the attributes against a fixed list, reads
 * the children with readNextStartElement and returns once the element's end tag is consumed.
 * Reader's errors, malformed XML included, become an ETemplateError naming the current line, so a
 * template that fails anywhere yields nothing. ReadTemplate reads the child first, then loads and
 * reads its parent through the caller's loader and merges the two.
 */
#include "report/engine/Template.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/TextUtil.h"
#include "report/einvoice/Declaration.h"

namespace tarvo::report {

namespace {

// Single-use parser: Read consumes the stream, and seenRoot_ records whether a <report> element
// was reached.
class Reader {
 public:
  explicit Reader(const std::string& xml) : x_(QByteArray::fromStdString(xml)) {}

  // Skips everything before the first start element (declaration, comments, whitespace), requires
  // it to be <report>, reads it and stops; anything after its end tag is not examined.
  ReportDef Read() {
    ReportDef r;
    while (!x_.atEnd()) {
      x_.readNext();
      if (x_.isStartElement()) {
        if (x_.name() != u"report") Fail("Das Wurzelelement muss <report> sein");
        Allow({"name", "parent"});
        r.name = Attr("name");
        r.parent = Attr("parent");
        ReadReport(r);
        break;
      }
    }
    // Checked before seenRoot_ so that a broken document reports the XML error, not a missing
    // root.
    CheckXml();
    if (!seenRoot_) Fail("Die Vorlage enthält kein <report>-Element");
    return r;
  }

 private:
  // Never returns; callers rely on this in place of a return value, as Bool does after its last
  // check.
  [[noreturn]] void Fail(const std::string& what) {
    throw ETemplateError("Vorlage fehlerhaft (Zeile " + std::to_string(x_.lineNumber()) + "): " + what);
  }
  void CheckXml() {
    if (x_.hasError())
      throw ETemplateError("Vorlage fehlerhaft (Zeile " + std::to_string(x_.lineNumber()) +
                           "): " + x_.errorString().toStdString());
  }
  std::string Name() const { return x_.name().toString().toStdString(); }
  // Refuses an attribute of the current element that is not in `known`:
  // a misspelt or unsupported setting must not be ignored silently.
  void Allow(std::initializer_list<const char*> known) {
    for (const auto& a : x_.attributes()) {
      const QString n = a.name().toString();
      // An attribute with a namespace is always accepted, whatever `known` holds.
      bool ok = !a.namespaceUri().isEmpty();  // xml:space and the like
      for (const char* k : known)
        if (n == QLatin1String(k)) ok = true;
      if (!ok) Fail("Unbekanntes Attribut " + n.toStdString() + " in <" + Name() + ">");
    }
  }
  bool Has(const char* name) const { return x_.attributes().hasAttribute(QString::fromLatin1(name)); }
  std::string Attr(const char* name, const std::string& def = {}) const {
    auto a = x_.attributes();
    QString n = QString::fromLatin1(name);
    return a.hasAttribute(n) ? a.value(n).toString().toStdString() : def;
  }
  // Missing attribute gives `def`; a present one must be a whole number text: strtod skips leading
  // whitespace, but any trailing character fails, so "12.5" passes and "12.5mm" or "" fails.
  double Num(const char* name, double def) {
    if (!Has(name)) return def;
    std::string v = Attr(name);
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != 0) Fail(std::string("Attribut ") + name + "=\"" + v + "\" ist keine Zahl");
    return d;
  }
  // Case-insensitive; "JA" is true and "Nein" is false, while an empty value or "on" fails.
  bool Bool(const char* name, bool def) {
    if (!Has(name)) return def;
    std::string v = AsciiLower(Attr(name));
    if (v == "true" || v == "1" || v == "yes" || v == "ja") return true;
    if (v == "false" || v == "0" || v == "no" || v == "nein") return false;
    Fail(std::string("Attribut ") + name + "=\"" + v + "\" ist kein Wahrheitswert");
  }
  std::string Text() {
    // Reads up to the element's end tag; a child element inside it is an XML error, which CheckXml
    // turns into a template error.
    QString t = x_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    CheckXml();
    return t.toStdString();
  }
  // Discards the element's content, children included, so unexpected content inside <param>,
  // <variable>, <total> or line/rect objects is ignored.
  void Skip() {
    x_.skipCurrentElement();
    CheckXml();
  }

  // Loops until the </report> end tag; child elements may come in any order and repeat, each
  // adding to the definition.
  void ReadReport(ReportDef& r) {
    seenRoot_ = true;
    while (x_.readNextStartElement()) {
      const auto n = x_.name();
      // A <datasets> container and a bare <dataset> directly under <report> are both accepted and
      // append to the same list.
      if (n == u"datasets") {
        Allow({});
        while (x_.readNextStartElement()) {
          if (x_.name() != u"dataset") Fail("Unbekanntes Element <" + Name() + "> in <datasets>");
          r.dataSets.push_back(ReadDataSet());
        }
      } else if (n == u"dataset") {
        r.dataSets.push_back(ReadDataSet());
      } else if (n == u"variables") {
        while (x_.readNextStartElement()) {
          if (x_.name() != u"variable") Fail("Unbekanntes Element <" + Name() + "> in <variables>");
          std::string name = Attr("name");
          Allow({"name", "value"});
          if (name.empty()) Fail("<variable> ohne name");
          // Values are kept as text; a second variable of the same name replaces the first in its
          // original position.
          r.SetVariable(name, Value(Attr("value")));
          Skip();
        }
      } else if (n == u"totals") {
        Allow({});
        while (x_.readNextStartElement()) {
          if (x_.name() != u"total") Fail("Unbekanntes Element <" + Name() + "> in <totals>");
          r.totals.push_back(ReadTotal());
        }
      } else if (n == u"script") {
        Allow({});
        // Several <script> elements are joined with a newline, in document order.
        if (!r.script.empty()) r.script += "\n";
        r.script += Text();
      } else if (n == u"page") {
        r.pages.push_back(ReadPage(false));
      } else if (n == u"dialog") {
        r.pages.push_back(ReadPage(true));
      } else if (n == u"einvoice") {
        // The e-invoice reader is handed the stream positioned on <einvoice> and must leave it
        // after that element's end tag for this loop to go on.
        r.einvoice = einvoice::ReadDeclaration(x_);
      } else {
        Fail("Unbekanntes Element <" + Name() + "> in <report>");
      }
    }
    CheckXml();
  }

  // Defaults are function "sum" and reset "report"; both are looked up lower-cased, so "SUM"
  // works, while the error message shows the value as written.
  TotalDef ReadTotal() {
    TotalDef t;
    Allow({"name", "function", "dataset", "expression", "reset"});
    t.name = Attr("name");
    t.dataSet = Attr("dataset");
    t.expression = Attr("expression");
    if (t.name.empty() || t.dataSet.empty()) Fail("<total> braucht name und dataset");
    static const std::map<std::string, TotalDef::Function> functions = {{"sum", TotalDef::Function::Sum},
                                                                        {"count", TotalDef::Function::Count},
                                                                        {"min", TotalDef::Function::Min},
                                                                        {"max", TotalDef::Function::Max},
                                                                        {"avg", TotalDef::Function::Avg}};
    static const std::map<std::string, TotalDef::Reset> resets = {{"report", TotalDef::Reset::Report},
                                                                  {"page", TotalDef::Reset::Page},
                                                                  {"group", TotalDef::Reset::Group},
                                                                  {"master", TotalDef::Reset::Master}};
    auto f = functions.find(AsciiLower(Attr("function", "sum")));
    if (f == functions.end()) Fail("Unbekannte Summenfunktion \"" + Attr("function") + "\"");
    t.function = f->second;
    auto rs = resets.find(AsciiLower(Attr("reset", "report")));
    if (rs == resets.end()) Fail("Unbekanntes reset=\"" + Attr("reset") + "\"");
    t.reset = rs->second;
    // Only a count may omit the expression.
    if (t.expression.empty() && t.function != TotalDef::Function::Count) Fail("<total> " + t.name + " ohne expression");
    Skip();
    return t;
  }

  // The SQL may come from the sql attribute or a <sql> child; a child read later replaces the
  // attribute's text.
  DataSetDef ReadDataSet() {
    DataSetDef d;
    Allow({"name", "sql"});
    d.name = Attr("name");
    if (d.name.empty()) Fail("<dataset> ohne name");
    d.sql = Attr("sql");
    while (x_.readNextStartElement()) {
      if (x_.name() == u"sql") {
        Allow({});
        d.sql = Text();
      } else if (x_.name() == u"param") {
        QueryParam p;
        Allow({"name", "type", "expression", "value"});
        p.name = Attr("name");
        if (p.name.empty()) Fail("<param> ohne name");
        // Type parsing errors are re-raised through Fail so they carry the line number.
        try {
          p.type = ParseDataType(Attr("type", "string"));
        } catch (const std::exception& e) {
          Fail(e.what());
        }
        p.expression = Attr("expression");
        // A fixed value is converted to the parameter's type while reading, so a value that does
        // not fit the type fails here; the expression is stored unevaluated.
        if (Has("value")) p.value = CoerceTo(Value(Attr("value")), p.type);
        d.params.push_back(std::move(p));
        Skip();
      } else {
        Fail("Unbekanntes Element <" + Name() + "> in <dataset>");
      }
    }
    return d;
  }

  // Attributes are read before Allow checks them, which is harmless since Allow fails on any
  // unknown one before the page is returned.
  PageDef ReadPage(bool dialog) {
    PageDef p;
    p.dialog = dialog;
    p.name = Attr("name");
    p.visible = Bool("visible", true);
    if (dialog) {
      Allow({"name", "visible"});
      // Dialog pages are kept with their controls but never laid out.
      while (x_.readNextStartElement()) {
        // Each control is kept as its element name plus its name attribute; its content is skipped
        // unread.
        p.dialogControls.emplace_back(Name(), Attr("name"));
        Skip();
      }
      return p;
    }
    Allow({"name", "visible", "size", "width", "height", "orientation", "margin", "marginleft", "margintop",
           "marginright", "marginbottom"});
    // Named sizes set width and height in millimetres (A4 is 210 by 297); "custom" keeps the
    // PageDef defaults, and explicit width/height attributes override either case.
    std::string size = AsciiLower(Attr("size", "a4"));
    if (size == "a4") {
      p.width = 210;
      p.height = 297;
    } else if (size == "a5") {
      p.width = 148;
      p.height = 210;
    } else if (size == "a3") {
      p.width = 297;
      p.height = 420;
    } else if (size == "letter") {
      p.width = 215.9;
      p.height = 279.4;
    } else if (size == "custom") {
    } else
      Fail("Unbekannte Seitengröße \"" + size + "\"");
    p.width = Num("width", p.width);
    p.height = Num("height", p.height);
    std::string o = AsciiLower(Attr("orientation", "portrait"));
    if (o == "landscape")
      p.landscape = true;
    else if (o != "portrait")
      Fail("Unbekannte Ausrichtung \"" + o + "\"");
    // Landscape swaps only a portrait-shaped size: A4 landscape becomes 297 by 210, while
    // width="300" height="200" stays as given.
    if (p.landscape && p.width < p.height) std::swap(p.width, p.height);
    // Each side defaults to the common margin, itself 10 when absent, so margin="5"
    // marginleft="20" gives 20, 5, 5, 5.
    double m = Num("margin", 10);
    p.marginLeft = Num("marginleft", m);
    p.marginTop = Num("margintop", m);
    p.marginRight = Num("marginright", m);
    p.marginBottom = Num("marginbottom", m);
    // The printable area must be positive: width 210 with left 100 and right 110 fails because 210
    // is not less than 210.
    if (p.width <= 0 || p.height <= 0 || p.marginLeft + p.marginRight >= p.width ||
        p.marginTop + p.marginBottom >= p.height)
      Fail("Seitengröße und Ränder passen nicht zusammen");
    while (x_.readNextStartElement()) {
      if (x_.name() != u"band") Fail("Unbekanntes Element <" + Name() + "> in <page>");
      p.bands.push_back(ReadBand());
    }
    return p;
  }

  BandDef ReadBand() {
    BandDef b;
    // "title" and "summary" are short forms of "reporttitle" and "reportsummary"; a band without
    // type fails, since the empty string is no key.
    static const std::map<std::string, BandKind> kinds = {
        {"title", BandKind::ReportTitle},        {"reporttitle", BandKind::ReportTitle},
        {"pageheader", BandKind::PageHeader},    {"pagefooter", BandKind::PageFooter},
        {"masterdata", BandKind::MasterData},    {"detaildata", BandKind::DetailData},
        {"groupheader", BandKind::GroupHeader},  {"groupfooter", BandKind::GroupFooter},
        {"summary", BandKind::ReportSummary},    {"reportsummary", BandKind::ReportSummary},
        {"columnheader", BandKind::ColumnHeader}};
    Allow({"type", "name", "height", "stretch", "allowsplit", "startnewpage", "visible", "dataset", "condition",
           "beforeprint", "pages", "keepwithnext", "shrink", "keeptogether"});
    std::string t = AsciiLower(Attr("type"));
    auto it = kinds.find(t);
    if (it == kinds.end()) Fail("Unbekannter Bandtyp \"" + t + "\"");
    b.kind = it->second;
    b.name = Attr("name");
    b.height = Num("height", 0);
    b.stretch = Bool("stretch", true);
    b.allowSplit = Bool("allowsplit", true);
    b.startNewPage = Bool("startnewpage", false);
    b.visible = Bool("visible", true);
    b.keepWithNext = Bool("keepwithnext", false);
    b.shrink = Bool("shrink", false);
    b.keepTogether = Bool("keeptogether", false);
    // The band rules below reject combinations the layout cannot honour, so a template fails on
    // reading rather than printing wrongly.
    if (b.keepTogether && b.kind != BandKind::GroupHeader)
      Fail("keeptogether= gilt nur für Gruppenköpfe (ein einzelnes Band hält allowsplit=\"false\" zusammen)");
    b.dataSet = Attr("dataset");
    b.condition = Attr("condition");
    b.beforePrint = Attr("beforeprint");
    const std::string pages = AsciiLower(Attr("pages", "all"));
    if (pages == "all")
      b.pages = BandDef::Pages::All;
    else if (pages == "first")
      b.pages = BandDef::Pages::First;
    else if (pages == "last")
      b.pages = BandDef::Pages::Last;
    else if (pages == "notfirst")
      b.pages = BandDef::Pages::NotFirst;
    else if (pages == "notlast")
      b.pages = BandDef::Pages::NotLast;
    else
      Fail("Unbekannte Seitenauswahl pages=\"" + pages + "\"");
    // Page selection applies only to page header and footer; any other band must keep "all".
    if (b.pages != BandDef::Pages::All && b.kind != BandKind::PageHeader && b.kind != BandKind::PageFooter)
      Fail("pages= gilt nur für Seitenkopf und Seitenfuß");
    // A header is laid out before the page's content, when it is not yet
    // known whether the page will be the last one.
    if (b.kind == BandKind::PageHeader && (b.pages == BandDef::Pages::Last || b.pages == BandDef::Pages::NotLast))
      Fail("Ein Seitenkopf kann nicht von der letzten Seite abhängen");
    // A detail band needs its own data set and a group header its break condition; both are left
    // unchecked against the report's data sets here.
    if (b.kind == BandKind::DetailData && b.dataSet.empty()) Fail("Detailband ohne dataset");
    if (b.kind == BandKind::GroupHeader && b.condition.empty()) Fail("Gruppenkopf ohne condition");
    while (x_.readNextStartElement()) b.objects.push_back(ReadObject());
    return b;
  }

  // The element name selects the kind; all kinds share one attribute list, with type and html then
  // restricted to barcode and text.
  ObjectDef ReadObject() {
    ObjectDef o;
    const auto n = x_.name();
    if (n == u"text")
      o.kind = ObjectKind::Text;
    else if (n == u"picture")
      o.kind = ObjectKind::Picture;
    else if (n == u"line")
      o.kind = ObjectKind::Line;
    else if (n == u"rect")
      o.kind = ObjectKind::Rect;
    else if (n == u"rich")
      o.kind = ObjectKind::Rich;
    else if (n == u"barcode")
      o.kind = ObjectKind::Barcode;
    else
      Fail("Unbekanntes Objekt <" + Name() + ">");
    Allow({"name",  "left",       "top",        "width",      "height",  "font",           "size",
           "style", "align",      "valign",     "wordwrap",   "stretch", "shift",          "color",
           "fill",  "frame",      "framewidth", "framecolor", "format",  "hidezero",       "source",
           "file",  "keepaspect", "tag",        "linewidth",  "type",    "skipemptylines", "html"});
    if (Has("type") && o.kind != ObjectKind::Barcode) Fail("Unbekanntes Attribut type in <" + Name() + ">");
    if (Has("html") && o.kind != ObjectKind::Text) Fail("Unbekanntes Attribut html in <" + Name() + ">");
    if (o.kind == ObjectKind::Barcode) {
      try {
        o.symbology = ParseSymbology(Attr("type", "code128"));
      } catch (const std::exception& e) {
        Fail(e.what());
      }
    }
    o.name = Attr("name");
    o.left = Num("left", 0);
    o.top = Num("top", 0);
    o.width = Num("width", 0);
    o.height = Num("height", 0);
    // Font family, size, colour, frame width and line width fall back to the defaults already set
    // in ObjectDef.
    o.fontFamily = Attr("font", o.fontFamily);
    o.fontSize = Num("size", o.fontSize);
    // Size must lie in (0, 500]; zero, negative and larger values fail, including a default of
    // zero.
    if (o.fontSize <= 0 || o.fontSize > 500) Fail("Schriftgröße außerhalb des Bereichs");
    // Styles may be separated by commas or spaces in any mix, and repeats are harmless: "bold,
    // italic bold" sets bold and italic.
    for (const std::string& s : Split(AsciiLower(Attr("style")))) {
      if (s == "bold")
        o.bold = true;
      else if (s == "italic")
        o.italic = true;
      else if (s == "underline")
        o.underline = true;
      else if (!s.empty())
        Fail("Unbekannter Schriftstil \"" + s + "\"");
    }
    std::string a = AsciiLower(Attr("align", "left"));
    if (a == "left")
      o.align = HAlign::Left;
    else if (a == "center")
      o.align = HAlign::Center;
    else if (a == "right")
      o.align = HAlign::Right;
    else if (a == "justify")
      o.align = HAlign::Justify;
    else
      Fail("Unbekannte Ausrichtung \"" + a + "\"");
    std::string v = AsciiLower(Attr("valign", "top"));
    if (v == "top")
      o.valign = VAlign::Top;
    else if (v == "center")
      o.valign = VAlign::Center;
    else if (v == "bottom")
      o.valign = VAlign::Bottom;
    else
      Fail("Unbekannte Ausrichtung \"" + v + "\"");
    o.wordWrap = Bool("wordwrap", true);
    // stretch="band" is the one non-boolean value: it also sets stretch, then any other value must
    // be a boolean.
    if (AsciiLower(Attr("stretch")) == "band") {
      o.stretch = true;
      o.stretchToBand = true;
    } else {
      o.stretch = Bool("stretch", false);
    }
    o.shift = Bool("shift", true);
    o.color = Attr("color", o.color);
    o.fill = Attr("fill");
    for (const std::string& s : Split(AsciiLower(Attr("frame")))) {
      if (s == "all")
        o.frame.left = o.frame.top = o.frame.right = o.frame.bottom = true;
      else if (s == "left")
        o.frame.left = true;
      else if (s == "top")
        o.frame.top = true;
      else if (s == "right")
        o.frame.right = true;
      else if (s == "bottom")
        o.frame.bottom = true;
      else if (!s.empty())
        Fail("Unbekannte Rahmenseite \"" + s + "\"");
    }
    o.frame.width = Num("framewidth", o.frame.width);
    o.frame.color = Attr("framecolor", o.frame.color);
    o.format = Attr("format");
    o.hideZero = Bool("hidezero", false);
    o.skipEmptyLines = Bool("skipemptylines", false);
    o.html = Bool("html", false);
    o.source = Attr("source");
    o.file = Attr("file");
    o.keepAspect = Bool("keepaspect", true);
    o.tag = Attr("tag");
    o.lineWidth = Num("linewidth", o.lineWidth);
    // A rectangle without a frame attribute gets all four sides; an explicit frame, even an empty
    // one, is used as given.
    if (o.kind == ObjectKind::Rect && !Has("frame")) o.frame.left = o.frame.top = o.frame.right = o.frame.bottom = true;
    // For rectangles linewidth also sets the frame width, overriding framewidth.
    if (o.kind == ObjectKind::Rect && Has("linewidth")) o.frame.width = o.lineWidth;
    // Picture data is the element text as Base64; whitespace and line breaks are removed first, an
    // empty text leaves no data, and any invalid character fails the template instead of giving
    // partial bytes.
    if (o.kind == ObjectKind::Picture) {
      std::string b64 = Text();
      std::string clean;
      for (char c : b64)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
      if (!clean.empty()) {
        QByteArray raw = QByteArray::fromStdString(clean);
        auto res = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
        if (!res) Fail("Eingebettete Bilddaten sind kein Base64");
        o.data = res.decoded.toStdString();
      }
    } else if (o.kind == ObjectKind::Line || o.kind == ObjectKind::Rect) {
      Skip();
    } else {
      // Text, rich and barcode objects keep their element text, which may contain [expression]
      // parts.
      o.text = Text();
    }
    return o;
  }

  // Splits on commas and spaces and drops empty pieces: "left,,top " gives "left" and "top".
  static std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
      if (c == ',' || c == ' ') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  QXmlStreamReader x_;
  bool seenRoot_ = false;
};

// Returns the first object with this non-empty name across all pages and bands in order; unnamed
// objects never match.
ObjectDef* FindObject(ReportDef& r, const std::string& name) {
  for (auto& p : r.pages)
    for (auto& b : p.bands)
      for (auto& o : b.objects)
        if (!o.name.empty() && o.name == name) return &o;
  return nullptr;
}

}  // namespace

// Data set names match without regard to ASCII letter case.
DataSetDef* ReportDef::FindDataSet(const std::string& name) {
  for (auto& d : dataSets)
    if (AsciiLower(d.name) == AsciiLower(name)) return &d;
  return nullptr;
}

// Variable names match exactly, letter case included; a new name is appended, keeping the
// declaration order.
void ReportDef::SetVariable(const std::string& name, Value value) {
  for (auto& v : variables)
    if (v.first == name) {
      v.second = std::move(value);
      return;
    }
  variables.emplace_back(name, std::move(value));
}

// The parent is taken by value and becomes the result; the child's parts then replace or extend
// it.
ReportDef MergeTemplates(ReportDef parent, const ReportDef& child) {
  ReportDef r = std::move(parent);
  // An unnamed child keeps the parent's name.
  r.name = child.name.empty() ? r.name : child.name;
  // Copies the child's parent reference, which ReadTemplate clears after merging.
  r.parent = child.parent;
  if (child.einvoice) r.einvoice = child.einvoice;
  // The parent's script runs first, so the child's functions and globals of the same name replace
  // the parent's.
  if (!child.script.empty()) r.script = r.script.empty() ? child.script : r.script + "\n" + child.script;
  // Data sets of the same name, in any letter case, are replaced whole, parameters included; new
  // ones are appended.
  for (const auto& d : child.dataSets) {
    if (DataSetDef* own = r.FindDataSet(d.name))
      *own = d;
    else
      r.dataSets.push_back(d);
  }
  for (const auto& v : child.variables) r.SetVariable(v.first, v.second);
  // Totals match by exact name and are replaced whole.
  for (const auto& t : child.totals) {
    auto it = std::find_if(r.totals.begin(), r.totals.end(), [&](const TotalDef& o) { return o.name == t.name; });
    if (it == r.totals.end())
      r.totals.push_back(t);
    else
      *it = t;
  }
  for (const auto& cp : child.pages) {
    // Pages match only by a non-empty name; a child page that is unnamed or new is appended whole
    // with its objects, and those objects are not compared with the parent's.
    auto pit = std::find_if(r.pages.begin(), r.pages.end(),
                            [&](const PageDef& p) { return !cp.name.empty() && p.name == cp.name; });
    if (pit == r.pages.end()) {
      r.pages.push_back(cp);
      continue;
    }
    // Same page: the child's settings, the parent's bands merged with the child's.
    std::vector<BandDef> bands = std::move(pit->bands);
    *pit = cp;
    pit->bands = std::move(bands);
    // Bands within a matched page merge by non-empty name: a matched band takes the child's
    // settings and keeps the parent's objects; other bands are appended without objects.
    for (const auto& cb : cp.bands) {
      auto bit = std::find_if(pit->bands.begin(), pit->bands.end(),
                              [&](const BandDef& b) { return !cb.name.empty() && b.name == cb.name; });
      BandDef* target;
      if (bit == pit->bands.end()) {
        BandDef copy = cb;
        copy.objects.clear();
        pit->bands.push_back(std::move(copy));
        target = &pit->bands.back();
      } else {
        // The parent band's objects are moved out before the child's band is copied over it, then
        // put back.
        std::vector<ObjectDef> objects = std::move(bit->objects);
        *bit = cb;
        bit->objects = std::move(objects);
        target = &*bit;
      }
      for (const auto& co : cb.objects) {
        // A named child object replaces the first object of that name anywhere in the result, even
        // on another page or band; otherwise it is added to this band. Objects added earlier in
        // this merge are searched too.
        if (ObjectDef* own = co.name.empty() ? nullptr : FindObject(r, co.name))
          *own = co;
        else
          target->objects.push_back(co);
      }
    }
  }
  // Objects of the child that override a parent object on a page the child
  // does not name are covered above, since FindObject searches every page.
  return r;
}

// Resolves a parent chain recursively: the grandparent is merged into the parent first, then the
// child over that result.
ReportDef ReadTemplate(const std::string& xml, const ParentLoader& loadParent) {
  ReportDef child = Reader(xml).Read();
  if (child.parent.empty()) return child;
  if (!loadParent)
    throw ETemplateError("Vorlage " + child.name + " nennt eine übergeordnete Vorlage, die nicht geladen werden kann");
  // A chain longer than this is a cycle.
  static thread_local int depth = 0;
  // depth counts the parent reads in progress on this thread; with the limit 16 a chain of up to
  // 17 ancestors loads, and the call that would read an 18th throws.
  if (depth > 16) throw ETemplateError("Die Kette der übergeordneten Vorlagen ist zu lang (" + child.parent + ")");
  ++depth;
  try {
    // depth is lowered both on success and in the catch, so an error in a parent leaves the
    // counter as it was for later calls on the thread.
    ReportDef parent = ReadTemplate(loadParent(child.parent), loadParent);
    --depth;
    ReportDef merged = MergeTemplates(std::move(parent), child);
    // The merged definition names no parent, so it is never resolved a second time.
    merged.parent.clear();
    return merged;
  } catch (...) {
    --depth;
    throw;
  }
}

// Feeds `literal` the text between expressions and `expression` the text inside each outermost
// bracket pair. Example: "Summe: [x] €" gives literal "Summe: ", expression "x", literal " €" and
// returns npos. Literal views point into `text`.
size_t WalkExpressions(const std::string& text, const std::function<void(std::string_view)>& literal,
                       const std::function<void(const std::string&)>& expression) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[') {
      const size_t end = std::min(text.find('[', i), text.size());
      literal(std::string_view(text).substr(i, end - i));
      i = end;
      continue;
    }
    // Brackets nest, so "[a[1]]" yields the expression "a[1]"; "[]" yields an empty expression.
    int depth = 0;
    size_t j = i;
    for (; j < text.size(); ++j) {
      if (text[j] == '[')
        ++depth;
      else if (text[j] == ']' && --depth == 0)
        break;
    }
    // An unclosed bracket stops the walk: "a [b" gives literal "a " and returns 2, the position of
    // the open bracket, with the rest undelivered.
    if (j >= text.size()) return i;
    expression(text.substr(i + 1, j - i - 1));
    i = j + 1;
  }
  return std::string::npos;
}

}  // namespace tarvo::report
