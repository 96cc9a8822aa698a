/*
 * ReportEngine holds the template, the data provider and the format settings. Each Prepare builds
 * a fresh script engine and Impl, then runs the preparation steps in a fixed order. A thread-local
 * pointer marks the engine whose Prepare is running, so script built-ins reach it through
 * Active(). DataSet and ReplacePicture go through the Impl of the latest Prepare. They give null
 * or false before the first Prepare, and ReplacePicture also does so while no band is being built.
 */
#include "report/engine/Layout.h"

#include <QImage>

#include <algorithm>

#include "common/TextUtil.h"
#include "report/engine/LayoutImpl.h"

namespace tarvo::report {

ReportEngine::ReportEngine(ReportDef& report, IDataProvider& data, const FormatSettings& fs,
                           const FunctionRegistry* functions)
    : report_(report), data_(data), fs_(fs), functions_(functions) {}

ReportEngine::~ReportEngine() = default;

namespace {
// Per thread, so preparations running on different threads each see their own engine.
thread_local ReportEngine* tActiveEngine = nullptr;
}

ReportEngine* ReportEngine::Active() { return tActiveEngine; }

Cursor* ReportEngine::DataSet(const std::string& name) { return impl_ ? impl_->Find(name) : nullptr; }

// Matches object names by ASCII letter case and replaces only the first matching picture atom. The
// new box starts from the object's template position and size. With keepAspect, an object of 40 ×
// 20 mm and an image of 200 × 200 px give a scale of min(0.2, 0.1) = 0.1. The picture becomes 20 ×
// 20 mm, moved 10 mm right to stay centred.
bool ReportEngine::ReplacePicture(const std::string& objectName, const QImage& image) {
  if (!impl_ || !impl_->building || image.isNull()) return false;
  const std::string name = AsciiUpper(objectName);
  for (auto& a : impl_->building->atoms) {
    if (!a.object || a.item.kind != PreparedItem::Kind::Image || AsciiUpper(a.object->name) != name) continue;
    const ObjectDef& o = *a.object;
    double w = o.width, h = o.height, x = o.left, y = o.top;
    if (o.keepAspect && image.width() > 0 && image.height() > 0) {
      const double scale = std::min(w / image.width(), h / image.height());
      x += (w - image.width() * scale) / 2;
      y += (h - image.height() * scale) / 2;
      w = image.width() * scale;
      h = image.height() * scale;
    }
    a.item.x = x;
    a.item.y = y;
    a.item.w = w;
    a.item.h = h;
    a.item.image = image;
    return true;
  }
  return false;
}

bool ReportEngine::Prepare() {
  // The destructor restores the outer engine on every exit: early returns, exceptions and nested
  // Prepare calls.
  struct ActiveScope {
    ReportEngine* outer = tActiveEngine;
    ~ActiveScope() { tActiveEngine = outer; }
  } active;
  tActiveEngine = this;
  prepared_ = PreparedReport{};
  prepared_.name = report_.name;
  // The old Impl is released before script_ is replaced and before the new Impl is built.
  impl_.reset();
  script_ = std::make_unique<ScriptEngine>(fs_, functions_);
  impl_ = std::make_unique<Impl>(*this);
  Impl& im = *impl_;
  im.AddBuiltins();
  im.InitTotals();
  if (OnBeginDoc) OnBeginDoc();
  for (const auto& [name, value] : report_.variables) script_->SetGlobal(name, value);
  // Set after the report variables, so a variable with one of these names is overwritten with 0.
  script_->SetGlobal("PAGE", Value(int64_t{0}));
  script_->SetGlobal("TOTALPAGES", Value(int64_t{0}));
  script_->SetGlobal("LINE", Value(int64_t{0}));
  // Data sets bound to a detail band are recorded in upper case and skipped by the opening loop
  // below.
  for (const auto& p : report_.pages)
    for (const auto& b : p.bands)
      if (b.kind == BandKind::DetailData) im.detailSets.push_back(AsciiUpper(b.dataSet));
  // Every data set gets its global now, so scripts may name any of them.
  for (const auto& d : report_.dataSets) im.CursorFor(d.name);
  for (const auto& d : report_.dataSets) {
    if (std::find(im.detailSets.begin(), im.detailSets.end(), AsciiUpper(d.name)) != im.detailSets.end()) continue;
    im.OpenDataSet(d);
  }
  // A cancelling report script stops before any page is laid out.
  if (!report_.script.empty()) {
    script_->Run(report_.script, "Script");
    if (script_->Cancelled()) return false;
  }
  for (const auto& p : report_.pages) {
    if (p.dialog || !p.visible) continue;
    // Stops at the first page whose layout reports failure.
    if (!im.RunPage(p)) return false;
  }
  im.ResolveDeferred();
  // Deferred texts are resolved first, so a cancel raised while resolving them still makes the
  // result false.
  return !script_->Cancelled();
}

}  // namespace tarvo::report
