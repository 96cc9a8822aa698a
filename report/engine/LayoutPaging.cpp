// Bands on pages: page and column headers and footers, master and detail
// bands, groups kept together, bands kept with the next, new pages, and the
// texts evaluated after the last page.
#include "report/engine/LayoutImpl.h"

#include <algorithm>
#include <cmath>

#include "common/TextUtil.h"

namespace tarvo::report {

using layout::Atom;
using layout::BandInstance;
using layout::DeferredText;
using layout::MasterUnit;

using layout::kEps;

// Places built bands on pages. RunPage sorts a page's bands into page headers and footers, titles,
// summaries and master units, opens the first page, then runs titles, units and summaries. RunUnit
// walks the master rows, closes and opens groups as their conditions change, and prints master and
// detail bands through Print. Print either keeps a band for a group that keeps together, holds it
// while it keeps with the next, or hands it to PlaceKept and PlaceBand. Those add pages through
// NewPage and FinishPage, which share the page state y, contentTop and footerTop. Texts that need
// the page count are recorded by Emit and filled in by ResolveDeferred after the last page.
void ReportEngine::Impl::StartKeeping(size_t level) {
  keeping = true;
  keepLevel = level;
  kept.clear();
  totalsBeforeKept = totals;
}

void ReportEngine::Impl::PlaceKeptGroup() {
  keeping = false;
  std::vector<Kept> entries = std::move(kept);
  kept.clear();
  // The totals go back to their state before the group and are replayed entry by entry, so the
  // bands are placed with the totals changing between them as they first did.
  totals = totalsBeforeKept;
  PublishTotals();
  double height = 0;
  for (const auto& h : held) height += h.first.height;
  for (const auto& k : entries)
    if (k.band) height += k.inst.height;
  // A new page is started only when the group does not fit in the space left but fits an empty
  // page: with 40 mm left, a group of 60 mm and 200 mm of content per page moves on, while a group
  // of 250 mm stays and breaks.
  if (!Fresh() && height > footerTop - y + kEps && height <= footerTop - contentTop + kEps) NewPage();
  for (auto& k : entries) {
    if (k.band) {
      // A kept band that keeps with the next one still waits for the band after it.
      if (k.band->keepWithNext)
        held.emplace_back(std::move(k.inst), k.band);
      else
        PlaceKept(std::move(k.inst), *k.band);
    } else if (k.reset) {
      ResetTotals(*k.reset);
    } else {
      ApplyCount(k.count);
    }
  }
}

double ReportEngine::Impl::AtomTop(const Atom& a) {
  // A line's height may be negative, so its top and bottom are taken as the min and max of its two
  // ends.
  return a.item.kind == PreparedItem::Kind::Line ? std::min(a.item.y, a.item.y + a.item.h) : a.item.y;
}

double ReportEngine::Impl::AtomBottom(const Atom& a) {
  return a.item.kind == PreparedItem::Kind::Line ? std::max(a.item.y, a.item.y + a.item.h) : a.item.y + a.item.h;
}

void ReportEngine::Impl::Emit(Atom& a, double offsetY) {
  const double left = page->marginLeft;
  if (a.deferred) {
    // A deferred text records its page and its absolute rectangle instead of an item;
    // ResolveDeferred fills it in.
    deferred.push_back({a.deferred, Out().pages.size() - 1, left + a.item.x, offsetY + a.item.y, a.item.w, a.item.h});
    return;
  }
  PreparedItem it = std::move(a.item);
  it.x += left;
  it.y += offsetY;
  Out().pages.back().items.push_back(std::move(it));
}

void ReportEngine::Impl::EmitAll(BandInstance& inst) {
  // Every atom is placed at the current y, and y then advances by the band's height, not by how
  // far its atoms reach.
  for (auto& a : inst.atoms) Emit(a, y);
  y += inst.height;
}

void ReportEngine::Impl::PlaceBand(BandInstance inst, const BandDef& b) {
  if (b.startNewPage && !Fresh()) NewPage();
  if (inst.height <= footerTop - y + kEps) {
    EmitAll(inst);
    return;
  }
  // A band that does not fit moves to a new page when it may not split or when it fits a whole
  // page; one that may split and is taller than a page breaks right here.
  if (!Fresh() && (!b.allowSplit || inst.height <= footerTop - contentTop + kEps)) {
    NewPage();
    if (inst.height <= footerTop - y + kEps) {
      EmitAll(inst);
      return;
    }
  }
  // Taller than the space left: break it across pages.
  while (inst.height > footerTop - y + kEps) {
    const double avail = footerTop - y;
    double cut = avail;
    // The cut moves up above every non-splittable atom it crosses, repeating because the higher
    // cut may cross another: with 50 mm free and a text line from 48 to 53, the cut becomes 48,
    // and a picture from 45 to 49 then moves it to 45.
    for (bool moved = true; moved;) {
      moved = false;
      for (const auto& a : inst.atoms) {
        if (a.splittable) continue;
        if (AtomTop(a) < cut - kEps && AtomBottom(a) > cut + kEps) {
          cut = AtomTop(a);
          moved = true;
        }
      }
    }
    // Nothing fits above the cut: a used page gives way to a fresh one and the band tries again,
    // while on a fresh page the band is cut at the free height, which keeps the loop going.
    if (cut <= kEps) {
      if (!Fresh()) {
        NewPage();
        continue;
      }
      cut = avail;  // nothing fits even on a fresh page: cut through it
    }
    BandInstance rest;
    rest.height = inst.height - cut;
    for (auto& a : inst.atoms) {
      const double top = AtomTop(a), bottom = AtomBottom(a);
      // Atoms that end above the cut go on this page, as does a non-splittable atom crossed by a
      // forced cut.
      if (bottom <= cut + kEps || (!a.splittable && top < cut - kEps)) {
        Emit(a, y);
      } else if (top >= cut - kEps) {
        Atom moved = std::move(a);  // the rest of a long band is moved page by page, never copied
        moved.item.y -= cut;
        rest.atoms.push_back(std::move(moved));
      } else {  // a box across the cut
        // A box across the cut is drawn up to the cut here, and its remainder starts at the top of
        // the rest.
        Atom head = a;
        head.item.h = cut - top;
        Emit(head, y);
        Atom tail = a;
        tail.item.y = 0;
        tail.item.h = bottom - cut;
        rest.atoms.push_back(std::move(tail));
      }
    }
    y += cut;
    NewPage();
    inst = std::move(rest);
  }
  EmitAll(inst);
}

bool ReportEngine::Impl::Print(const BandDef& b) {
  // An invisible band prints nothing but lets the preparation go on.
  if (!b.visible) return true;
  if (!b.beforePrint.empty()) {
    Value r = S().Run(b.beforePrint, "Band " + b.name);
    if (Cancelled()) return false;
    // Only an explicit false suppresses the band; any other result prints it.
    if (r.IsBool() && !r.Bool()) return true;
  }
  BandInstance inst = Build(b);
  // While a group is kept, the band is built now, with the current row's values, and placed later
  // by PlaceKeptGroup.
  if (keeping) {
    Kept k;
    k.inst = std::move(inst);
    k.band = &b;
    kept.push_back(std::move(k));
    return !Cancelled();
  }
  if (b.keepWithNext) {
    held.emplace_back(std::move(inst), &b);
    return !Cancelled();
  }
  PlaceKept(std::move(inst), b);
  return !Cancelled();
}

void ReportEngine::Impl::PlaceKept(BandInstance inst, const BandDef& b) {
  if (!held.empty()) {
    double together = inst.height;
    for (const auto& h : held) together += h.first.height;
    // The held bands and this band move on together when they fit an empty page but not the space
    // left; if they do not fit even an empty page, they are placed one by one here.
    if (!Fresh() && together > footerTop - y + kEps && together <= footerTop - contentTop + kEps) NewPage();
    auto waiting = std::move(held);
    held.clear();
    for (auto& h : waiting) PlaceBand(std::move(h.first), *h.second);
  }
  PlaceBand(std::move(inst), b);
}

void ReportEngine::Impl::FlushHeld() {
  auto waiting = std::move(held);
  held.clear();
  for (auto& h : waiting) PlaceBand(std::move(h.first), *h.second);
}

bool ReportEngine::Impl::PageBandWanted(const BandDef& b, bool lastPage) {
  if (!b.visible) return false;
  // The first page is the one while exactly one page has been prepared.
  const bool first = Out().pages.size() == 1;
  switch (b.pages) {
    case BandDef::Pages::All:
      break;
    case BandDef::Pages::First:
      if (!first) return false;
      break;
    case BandDef::Pages::NotFirst:
      if (first) return false;
      break;
    case BandDef::Pages::Last:
      if (!lastPage) return false;
      break;
    case BandDef::Pages::NotLast:
      if (lastPage) return false;
      break;
  }
  if (b.beforePrint.empty()) return true;
  Value r = S().Run(b.beforePrint, "Band " + b.name);
  if (Cancelled()) return false;
  return !(r.IsBool() && !r.Bool());
}

void ReportEngine::Impl::FinishPage(bool lastPage) {
  if (!pageOpen) return;
  // Footers are built when the page closes, so their expressions see the state after its last
  // band, and are stacked downwards from footerTop.
  double fy = footerTop;
  for (const BandDef* f : footers) {
    if (!PageBandWanted(*f, lastPage)) continue;
    BandInstance inst = Build(*f);
    for (auto& a : inst.atoms) Emit(a, fy);
    fy += inst.height;
  }
  pageOpen = false;
}

void ReportEngine::Impl::NewPage() {
  FinishPage();
  PreparedPage pg;
  pg.width = page->width;
  pg.height = page->height;
  Out().pages.push_back(std::move(pg));
  pageOpen = true;
  SetPageGlobals();
  // Totals that reset per page start again on each new page.
  ResetTotals(TotalDef::Reset::Page);
  double footerHeight = 0;
  // The footer area is reserved by the design heights of the visible footers, whatever their page
  // selection or scripts: footers of 10 and 8 mm put footerTop 18 mm above the bottom margin.
  for (const BandDef* f : footers)
    if (f->visible) footerHeight += f->height;
  footerTop = page->height - page->marginBottom - footerHeight;
  y = page->marginTop;
  for (const BandDef* h : headers) {
    if (!PageBandWanted(*h, false)) continue;
    BandInstance inst = Build(*h);
    EmitAll(inst);
  }
  // The column header of the unit now running repeats under the page headers.
  if (columnHeader && columnHeader->visible) {
    BandInstance inst = Build(*columnHeader);
    if (inst.height > footerTop - y + kEps)
      throw ETemplateError("Band " + columnHeader->name + ": Der Spaltenkopf ist höher als die Seite");
    EmitAll(inst);
  }
  contentTop = y;
  // Fewer than 1 mm of content between the header and footer areas is a template error.
  if (footerTop - contentTop < 1)
    throw ETemplateError("Seite " + page->name + ": Kopf- und Fußbereich lassen keinen Platz für Inhalt");
}

bool ReportEngine::Impl::RunUnit(const MasterUnit& u) {
  Cursor* c = nullptr;
  // A master band without a data set prints once.
  size_t rows = 1;
  if (!u.master->dataSet.empty()) {
    c = Find(u.master->dataSet);
    if (!c) throw ETemplateError("Band " + u.master->name + ": Datensatz " + u.master->dataSet + " unbekannt");
    rows = c->Count();
  }
  const size_t groups = u.groupHeaders.size();
  std::vector<Value> current(groups);
  // The column header heads the rows: printed with the first one and on
  // every page they run onto, never alone at the foot of a page.
  struct ColumnHeaderScope {
    const BandDef*& slot;
    ~ColumnHeaderScope() { slot = nullptr; }
  } columnScope{columnHeader};
  if (u.columnHeader && rows > 0 && u.columnHeader->visible) {
    BandInstance head = Build(*u.columnHeader);
    double kept = 0;  // bands held for what follows go with the header
    for (const auto& h : held) kept += h.first.height;
    // The header, the bands held for it and one master band's design height must fit together, or
    // they all start a new page.
    if (!Fresh() && kept + head.height + u.master->height > footerTop - y + kEps) NewPage();
    FlushHeld();
    if (head.height > footerTop - y + kEps)
      throw ETemplateError("Band " + u.columnHeader->name + ": Der Spaltenkopf ist höher als die Seite");
    EmitAll(head);
    columnHeader = u.columnHeader;
  }
  auto footerFor = [&](size_t level) -> const BandDef* {
    // groupFooters begins with the innermost group, so with two groups level 1 maps to footer 0
    // and level 0 to footer 1; a level without a footer gives null.
    const size_t k = groups - 1 - level;
    return k < u.groupFooters.size() ? u.groupFooters[k] : nullptr;
  };
  for (size_t i = 0; i < rows; ++i) {
    if (c) c->Go(i);
    S().SetGlobal("LINE", Value(static_cast<int64_t>(i + 1)));
    // Find the outermost group whose condition changed.
    size_t changed = groups;
    std::vector<Value> now(groups);
    for (size_t g = 0; g < groups; ++g) now[g] = S().Eval(u.groupHeaders[g]->condition);
    for (size_t g = 0; g < groups; ++g)
      if (i == 0 || !(now[g] == current[g])) {
        changed = g;
        break;
      }
    if (changed < groups) {
      if (i > 0) {
        // The cursor steps back a row while the footers print, so they show the last row of the
        // closing groups.
        if (c) c->Go(i - 1);
        // Groups close from the innermost one out to the one that changed.
        for (size_t g = groups; g-- > changed;)
          if (const BandDef* f = footerFor(g); f && !Print(*f)) return false;
        ResetTotals(TotalDef::Reset::Group);
        // The kept group is complete when its own level or an outer one changed.
        if (keeping && keepLevel >= changed) PlaceKeptGroup();
        if (c) c->Go(i);
      }
      for (size_t g = changed; g < groups; ++g) {
        // Only one group is kept at a time: the outermost opening header marked keepTogether
        // starts it.
        if (!keeping && u.groupHeaders[g]->keepTogether) StartKeeping(g);
        if (!Print(*u.groupHeaders[g])) return false;
      }
    }
    current = std::move(now);
    ResetTotals(TotalDef::Reset::Master);
    if (!Print(*u.master)) return false;
    if (c) CountRow(u.master->dataSet);
    for (const BandDef* d : u.details) {
      const DataSetDef* def = e.report_.FindDataSet(d->dataSet);
      if (!def) throw ETemplateError("Band " + d->name + ": Datensatz " + d->dataSet + " unbekannt");
      // The detail data set is opened again for each master row, so its parameter expressions see
      // the current master row.
      OpenDataSet(*def);
      Cursor* dc = Find(d->dataSet);
      for (size_t k = 0; k < dc->Count(); ++k) {
        dc->Go(k);
        if (!Print(*d)) return false;
        CountRow(d->dataSet);
      }
    }
  }
  // After the last row every group closes, with the cursor on that row.
  if (rows > 0) {
    if (c) c->Go(rows - 1);
    for (size_t g = groups; g-- > 0;)
      if (const BandDef* f = footerFor(g); f && !Print(*f)) return false;
    if (groups > 0) ResetTotals(TotalDef::Reset::Group);
    if (keeping) PlaceKeptGroup();
  }
  return true;
}

bool ReportEngine::Impl::RunPage(const PageDef& p) {
  page = &p;
  headers.clear();
  footers.clear();
  std::vector<const BandDef*> titles, summaries;
  std::vector<MasterUnit> units;
  std::vector<const BandDef*> pendingHeaders;
  const BandDef* pendingColumnHeader = nullptr;
  // Group headers and a column header attach to the next master band; detail bands and group
  // footers attach to the master band before them.
  for (const auto& b : p.bands) {
    switch (b.kind) {
      case BandKind::ColumnHeader:
        if (pendingColumnHeader) throw ETemplateError("Zwei Spaltenköpfe vor einem Datenband: " + b.name);
        pendingColumnHeader = &b;
        break;
      case BandKind::PageHeader:
        headers.push_back(&b);
        break;
      case BandKind::PageFooter:
        footers.push_back(&b);
        break;
      case BandKind::ReportTitle:
        titles.push_back(&b);
        break;
      case BandKind::ReportSummary:
        summaries.push_back(&b);
        break;
      case BandKind::GroupHeader:
        pendingHeaders.push_back(&b);
        break;
      case BandKind::MasterData: {
        MasterUnit u;
        u.groupHeaders = std::move(pendingHeaders);
        pendingHeaders.clear();
        u.columnHeader = pendingColumnHeader;
        pendingColumnHeader = nullptr;
        u.master = &b;
        units.push_back(std::move(u));
        break;
      }
      case BandKind::DetailData:
        if (units.empty()) throw ETemplateError("Detailband " + b.name + " ohne vorangehendes Datenband");
        units.back().details.push_back(&b);
        break;
      case BandKind::GroupFooter:
        if (units.empty()) throw ETemplateError("Gruppenfuß " + b.name + " ohne vorangehendes Datenband");
        units.back().groupFooters.push_back(&b);
        break;
    }
  }
  if (!pendingHeaders.empty())
    throw ETemplateError("Gruppenkopf " + pendingHeaders.front()->name + " ohne folgendes Datenband");
  if (pendingColumnHeader)
    throw ETemplateError("Spaltenkopf " + pendingColumnHeader->name + " ohne folgendes Datenband");
  NewPage();
  for (const BandDef* t : titles)
    if (!Print(*t)) return false;
  for (const auto& u : units)
    if (!RunUnit(u)) return false;
  for (const BandDef* s : summaries)
    if (!Print(*s)) return false;
  // Bands still waiting to keep with a next one are placed, since nothing follows them.
  FlushHeld();
  FinishPage(true);
  return true;
}

void ReportEngine::Impl::ResolveDeferred() {
  const int64_t total = static_cast<int64_t>(Out().pages.size());
  // Each deferred text sees the page count and its own page number, and is laid out in its
  // recorded rectangle without growing.
  S().SetGlobal("TOTALPAGES", Value(total));
  for (const auto& d : deferred) {
    S().SetGlobal("PAGE", Value(static_cast<int64_t>(d.pageIndex + 1)));
    std::vector<Atom> atoms;
    if (d.def->html)
      RichAtoms(*d.def, RichContent(*d.def), d.x, d.y, d.h, false, atoms);
    else
      TextAtoms(*d.def, Expand(d.def->text, *d.def), d.x, d.y, d.h, false, atoms);
    for (auto& a : atoms) Out().pages[d.pageIndex].items.push_back(std::move(a.item));
  }
}

}  // namespace tarvo::report
