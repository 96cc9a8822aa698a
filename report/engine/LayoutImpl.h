// The report engine's own state and steps, shared by the source files that
// implement ReportEngine along its parts: LayoutCursors.cpp (data sets and
// their cursors), LayoutBuiltins.cpp (the script built-ins), LayoutItems.cpp
// (text, rich-text, bar-code and picture items of a band),
// LayoutTotals.cpp (running totals) and LayoutPaging.cpp (bands on pages,
// keep-together, page bands, the deferred texts). Layout.cpp holds the
// engine's public calls. Not part of the engine's interface; include only
// from those files.
#pragma once

#include <QImage>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/engine/Layout.h"
#include "report/engine/RichText.h"

namespace tarvo::report {

namespace layout {

inline constexpr double kEps = 0.001;

struct Atom {
  PreparedItem item;                    // y relative to the band
  bool splittable = false;              // boxes may be cut, text lines and pictures not
  const ObjectDef* deferred = nullptr;  // text evaluated after the last page
  const ObjectDef* object = nullptr;    // the picture object an image came from
};

struct BandInstance {
  double height = 0;
  std::vector<Atom> atoms;
};

struct DeferredText {
  const ObjectDef* def;
  size_t pageIndex;
  double x, y, w, h;
};

struct MasterUnit {
  const BandDef* columnHeader = nullptr;
  std::vector<const BandDef*> groupHeaders;
  const BandDef* master = nullptr;
  std::vector<const BandDef*> details;
  std::vector<const BandDef*> groupFooters;  // first closes the innermost group
};

}  // namespace layout

struct ReportEngine::Impl {
  using Atom = layout::Atom;
  using BandInstance = layout::BandInstance;
  using DeferredText = layout::DeferredText;
  using MasterUnit = layout::MasterUnit;

  ReportEngine& e;
  std::map<std::string, std::unique_ptr<Cursor>> cursors;  // upper-case data set names
  std::vector<std::string> detailSets;                     // upper-case
  // Page state.
  const PageDef* page = nullptr;
  double y = 0, contentTop = 0, footerTop = 0;
  bool pageOpen = false;
  std::vector<const BandDef*> headers, footers;
  std::vector<DeferredText> deferred;
  BandInstance* building = nullptr;       // the band Build is laying out
  const BandDef* columnHeader = nullptr;  // repeated at the top of each new page while set
  // Bands that keep with the next one, waiting for it.
  std::vector<std::pair<BandInstance, const BandDef*>> held;
  // Running totals, in template order.
  struct Total {
    const TotalDef* def;
    std::string dataSet;  // upper case
    double sum = 0;
    int64_t count = 0;
    Value min = {}, max = {};
    bool allInteger = true;
  };
  std::vector<Total> totals;
  // A group that keeps together is laid out into `kept` first, with the
  // changes of the running totals between its bands, and placed when it
  // is complete: on a fresh page when it does not fit here but would there.
  struct Kept {
    BandInstance inst;
    const BandDef* band = nullptr;                // null: a change of the totals
    std::vector<std::pair<size_t, Value>> count;  // a row counted: value per total
    std::optional<TotalDef::Reset> reset;         // totals started again
  };
  bool keeping = false;
  size_t keepLevel = 0;
  std::vector<Kept> kept;
  std::vector<Total> totalsBeforeKept;

  explicit Impl(ReportEngine& engine) : e(engine) {}

  ScriptEngine& S() { return *e.script_; }
  PreparedReport& Out() { return e.prepared_; }
  bool Cancelled() { return S().Cancelled(); }

  bool Fresh() const { return y <= contentTop + layout::kEps; }

  void SetPageGlobals() { S().SetGlobal("PAGE", Value(static_cast<int64_t>(Out().pages.size()))); }

  // --- data sets (LayoutCursors.cpp)
  Cursor& CursorFor(const std::string& name);
  void OpenDataSet(const DataSetDef& d);
  Cursor* Find(const std::string& name);

  // --- script built-ins (LayoutBuiltins.cpp)
  void AddBuiltins();

  // --- items of a band (LayoutItems.cpp)
  // The text an [expression] part of object `o` writes: its value in the
  // object's display format.
  std::string ExpressionText(const std::string& expr, const ObjectDef& o);
  // Text with [expression] parts; brackets nest, so Buchung["NAME"] works.
  // `escape`: values are written so that the HTML tag reader shows them as
  // they are (tags come from the template, never from the data).
  std::string Expand(const std::string& text, const ObjectDef& o, bool escape = false);
  // Lays one text out in a rectangle; returns the atoms and the height used.
  double TextAtoms(const ObjectDef& o, const std::string& content, double left, double top, double height, bool grow,
                   std::vector<Atom>& atoms);
  // The fill and frame of a text object, when it has any.
  static void FrameAtom(const ObjectDef& o, double left, double top, double height, std::vector<Atom>& atoms);
  // The formatted text of a rich object (its RTF, or fields giving RTF)
  // or of a text object with HTML tags, its expressions filled in.
  RichText RichContent(const ObjectDef& o);
  // Lays formatted text out in a rectangle, as TextAtoms does plain text:
  // each line's runs share its baseline; joined runs continue the line.
  double RichAtoms(const ObjectDef& o, const RichText& doc, double left, double top, double height, bool grow,
                   std::vector<Atom>& atoms);
  QImage LoadPicture(const ObjectDef& o);
  // A bar code as one atom over the object's box, its dark modules as bars
  // inside it: 2-D codes scaled evenly and centred, linear codes filling the
  // box. Empty data draws nothing.
  void BarcodeAtoms(const ObjectDef& o, std::vector<Atom>& atoms);
  BandInstance Build(const BandDef& b);
  static std::string WithoutEmptyLines(const std::string& text);

  // --- running totals (LayoutTotals.cpp)
  void InitTotals();
  void ResetTotals(TotalDef::Reset which);
  static Value TotalValue(const Total& t);
  void PublishTotals();
  // After a row of `dataSet` has been placed.
  void CountRow(const std::string& dataSet);
  void ApplyCount(const std::vector<std::pair<size_t, Value>>& values);

  // --- bands on pages (LayoutPaging.cpp)
  void StartKeeping(size_t level);
  // Places the kept group as its bands would have been placed one by one,
  // the totals changing between them as they did, after a new page when
  // the group (with bands held for it) does not fit in the space left but
  // fits an empty page. A group longer than a page breaks as any bands do.
  void PlaceKeptGroup();
  static double AtomTop(const Atom& a);
  static double AtomBottom(const Atom& a);
  // Puts the atom on the current page; its item is moved there.
  void Emit(Atom& a, double offsetY);
  void EmitAll(BandInstance& inst);
  void PlaceBand(BandInstance inst, const BandDef& b);
  // Prints a band unless its before-print script says false; returns false
  // when the preparation was cancelled.
  bool Print(const BandDef& b);
  // Places the held bands and then `inst`; when they do not fit together
  // on this page but would on a fresh one, they all begin a new page.
  void PlaceKept(BandInstance inst, const BandDef& b);
  void FlushHeld();
  // Whether a page band prints on the current page: its page selection and
  // its before-print script (which may also cancel).
  bool PageBandWanted(const BandDef& b, bool lastPage);
  void FinishPage(bool lastPage = false);
  void NewPage();
  bool RunUnit(const MasterUnit& u);
  bool RunPage(const PageDef& p);
  void ResolveDeferred();
};

}  // namespace tarvo::report
