/*
 * Builds an Invoice from the template's <einvoice> declaration. Each attribute of a declared
 * element is a template text evaluated by the report's script engine. The Evaluator turns the
 * results into trimmed text, fixed-point amounts and dates, and throws an error naming tag,
 * attribute and line on bad input. Build reads the head, then the elements in declaration order,
 * repeating line, allowance, charge and expectvat once per row of their data set, and finishes
 * with ComputeAmounts. AddInvoiceBuiltin registers the script function ERECHNUNG, which answers
 * from an invoice built on first use and kept in its closure.
 */
#include "report/einvoice/Declaration.h"

#include <cstdlib>
#include <optional>

#include "common/TextUtil.h"
#include "report/engine/Layout.h"
#include "report/engine/Script.h"
#include "report/engine/Template.h"

namespace tarvo::report::einvoice {

namespace {

// A template text: "[expr]" alone gives the expression's value; otherwise
// the text with every [expression] part replaced by its value as text.
Value Evaluate(ScriptEngine& script, const FormatSettings& fs, const std::string& text) {
  std::string out;
  std::optional<Value> whole;
  const size_t open = WalkExpressions(
      text, [&](std::string_view run) { out += run; },
      [&](const std::string& expr) {
        Value v = script.Eval(expr);
        // The expression with its two brackets spans the whole text only when it stands alone:
        // "[Menge]" has 7 characters and its expression 5. The Value then keeps its type, such as
        // a number or date, instead of becoming text.
        if (expr.size() + 2 == text.size()) {  // "[expr]" alone
          whole = std::move(v);
          return;
        }
        out += v.ToText(fs);
      });
  if (whole) return *whole;
  if (open != std::string::npos) out += text.substr(open);  // no closing bracket: literal text
  return Value(out);
}

// Converts declaration attributes into the types of Invoice against the engine's current data set
// rows. Conversion errors go through Bad as ETemplateError; script errors are rethrown with the
// element's tag, attribute and line.
class Evaluator {
 public:
  Evaluator(ReportEngine& engine, const FormatSettings& fs) : engine_(engine), fs_(fs) {}

  // A missing attribute gives a null Value, which the converters below treat as "not given".
  Value Get(const DeclElement& e, const char* name) {
    auto it = e.attrs.find(name);
    if (it == e.attrs.end()) return Value();
    try {
      return Evaluate(engine_.Script(), fs_, it->second);
    } catch (const EScriptError& err) {
      throw EScriptError("E-Rechnung, <" + e.tag + "> " + name + " (Zeile " + std::to_string(e.line) +
                         "): " + err.what());
    }
  }
  std::string Text(const DeclElement& e, const char* name) {
    const Value v = Get(e, name);
    return Trim(v.ToText(fs_));
  }
  // Null or empty text: nothing given.
  std::optional<double> Number(const DeclElement& e, const char* name) {
    const Value v = Get(e, name);
    if (v.IsNull()) return std::nullopt;
    if (v.IsNumber()) return v.IsInteger() ? static_cast<double>(v.Integer()) : v.Float();
    if (v.IsBool()) Bad(e, name, "ist keine Zahl");
    std::string t = Trim(v.ToText(fs_));
    if (t.empty()) return std::nullopt;
    // A decimal comma is accepted by turning every comma into a point, so "1,5" gives 1.5. strtod
    // must then consume the whole text, so "1.000,50" becomes "1.000.50" and is rejected.
    for (char& c : t)
      if (c == ',') c = '.';
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    if (*end != 0) Bad(e, name, "\"" + t + "\" ist keine Zahl");
    return d;
  }
  std::optional<int64_t> Fixed(const DeclElement& e, const char* name, int64_t scale) {
    const auto d = Number(e, name);
    if (!d) return std::nullopt;
    // Any exception from ToFixed, such as one for a value that does not fit the scale, is reported
    // as a template error naming the attribute.
    try {
      return ToFixed(*d, scale);
    } catch (const std::exception&) {
      Bad(e, name, "liegt außerhalb des zulässigen Bereichs");
    }
  }
  std::optional<DateTime> Date(const DeclElement& e, const char* name) {
    const Value v = Get(e, name);
    // A DateTime value from the script is taken as it is. Any other value is read as text and must
    // parse as an ISO date; an empty text means no date.
    if (v.IsDateTime()) return v.AsDateTimeValue();
    const std::string t = Trim(v.ToText(fs_));
    if (t.empty()) return std::nullopt;
    if (auto d = ParseIsoDateTime(t, {true, true})) return d;
    Bad(e, name, "\"" + t + "\" ist kein Datum");
  }
  [[noreturn]] void Bad(const DeclElement& e, const char* name, const std::string& why) {
    throw ETemplateError("E-Rechnung, <" + e.tag + "> " + name + " (Zeile " + std::to_string(e.line) + "): " + why);
  }

  // Calls `each` once, or once per row of the element's data set (the
  // cursor put back where it stood afterwards); rows whose `when` is false
  // are left out.
  template <class F>
  void ForRows(const DeclElement& e, F each) {
    // The condition is evaluated for each row after the cursor has moved to it. Null, zero, an
    // empty text, and (ignoring case) "false", "0" and "nein" count as false; any other text
    // counts as true.
    auto when = [&] {
      if (!e.attrs.count("when")) return true;
      const Value v = Get(e, "when");
      if (v.IsBool()) return v.Bool();
      if (v.IsNull()) return false;
      if (v.IsNumber()) return v.ToNumber() != 0;
      const std::string t = AsciiLower(Trim(v.ToText(fs_)));
      return !(t.empty() || t == "false" || t == "0" || t == "nein");
    };
    auto ds = e.attrs.find("dataset");
    if (ds == e.attrs.end()) {
      if (when()) each();
      return;
    }
    Cursor* c = engine_.DataSet(ds->second);
    if (!c) Bad(e, "dataset", "Den Datensatz \"" + ds->second + "\" gibt es nicht");
    const size_t keep = c->Pos();
    // The guard puts the cursor back even when `each` or `when` throws, so the rest of the report
    // sees the row the cursor stood on; an empty data set calls `each` not at all.
    struct Restore {
      Cursor* c;
      size_t pos;
      ~Restore() { c->Go(pos); }
    } restore{c, keep};
    for (size_t i = 0; i < c->Count(); ++i) {
      c->Go(i);
      if (when()) each();
    }
  }

  ReportEngine& engine_;
  const FormatSettings& fs_;
};

// Reads every party attribute. The country code is upper-cased; the other texts stay as trimmed.
void FillParty(Evaluator& ev, const DeclElement& e, Party& p) {
  p.name = ev.Text(e, "name");
  p.street = ev.Text(e, "street");
  p.postcode = ev.Text(e, "postcode");
  p.city = ev.Text(e, "city");
  p.country = AsciiUpper(ev.Text(e, "country"));
  p.vatId = ev.Text(e, "vatid");
  p.taxNumber = ev.Text(e, "taxnumber");
  p.email = ev.Text(e, "email");
  p.id = ev.Text(e, "id");
  p.contactName = ev.Text(e, "contact");
  p.contactPhone = ev.Text(e, "phone");
  p.contactEmail = ev.Text(e, "contactemail");
}

const Declaration& DeclarationOf(ReportEngine& engine) {
  if (!engine.Report().einvoice)
    throw ETemplateError("Die Vorlage enthält keine E-Rechnungsangaben (<einvoice>), siehe docs/einvoice.md");
  return *engine.Report().einvoice;
}

// The tag decides between charge and allowance. A missing amount counts as 0 and a missing rate as
// -1, which CiiWriter writes as 0.
AllowanceCharge ReadAllowanceCharge(Evaluator& ev, const DeclElement& e) {
  AllowanceCharge a;
  a.charge = e.tag == "charge";
  a.amount = ev.Fixed(e, "amount", kCent).value_or(0);
  a.reason = ev.Text(e, "reason");
  a.reasonCode = ev.Text(e, "reasoncode");
  a.category = AsciiUpper(ev.Text(e, "category"));
  a.rate = ev.Fixed(e, "rate", kRateScale).value_or(-1);
  return a;
}

Invoice Build(ReportEngine& engine, const FormatSettings& fs) {
  const Declaration& d = DeclarationOf(engine);
  Evaluator ev(engine, fs);
  Invoice inv;
  const DeclElement& h = d.head;
  // type and currency are assigned only when given, so otherwise the defaults of Invoice stay.
  if (h.attrs.count("type")) inv.typeCode = ev.Text(h, "type");
  inv.number = ev.Text(h, "number");
  inv.issueDate = ev.Date(h, "issuedate");
  if (h.attrs.count("currency")) inv.currency = AsciiUpper(ev.Text(h, "currency"));
  inv.note = ev.Text(h, "note");
  inv.buyerReference = ev.Text(h, "buyerreference");
  inv.deliveryDate = ev.Date(h, "deliverydate");
  // A second seller, buyer, period, payment or expect element overwrites the first. Line,
  // allowance, charge, exemption and expectvat elements add entries instead.
  for (const DeclElement& e : d.elements) {
    if (e.tag == "seller") {
      FillParty(ev, e, inv.seller);
    } else if (e.tag == "buyer") {
      FillParty(ev, e, inv.buyer);
    } else if (e.tag == "period") {
      inv.periodStart = ev.Date(e, "start");
      inv.periodEnd = ev.Date(e, "end");
    } else if (e.tag == "line") {
      ev.ForRows(e, [&] {
        Line l;
        l.id = ev.Text(e, "id");
        l.name = ev.Text(e, "name");
        l.note = ev.Text(e, "note");
        l.quantity = ev.Fixed(e, "quantity", kQuantum).value_or(0);
        l.unitCode = e.attrs.count("unit") ? ev.Text(e, "unit") : "C62";
        l.price = ev.Fixed(e, "price", kQuantum).value_or(0);
        l.category = AsciiUpper(ev.Text(e, "category"));
        l.rate = ev.Fixed(e, "rate", kRateScale).value_or(-1);
        inv.lines.push_back(std::move(l));
      });
    } else if (e.tag == "allowance" || e.tag == "charge") {
      ev.ForRows(e, [&] { inv.allowanceCharges.push_back(ReadAllowanceCharge(ev, e)); });
    } else if (e.tag == "exemption") {
      inv.exemptionReasons.emplace_back(AsciiUpper(ev.Text(e, "category")), ev.Text(e, "reason"));
    } else if (e.tag == "payment") {
      if (e.attrs.count("means")) inv.paymentMeansCode = ev.Text(e, "means");
      inv.iban = ev.Text(e, "iban");
      // Blanks are removed from the IBAN, so "AB12 3456" is kept as "AB123456".
      std::erase(inv.iban, ' ');
      inv.bic = ev.Text(e, "bic");
      inv.accountName = ev.Text(e, "accountname");
      inv.paymentReference = ev.Text(e, "reference");
      inv.paymentTerms = ev.Text(e, "terms");
      inv.dueDate = ev.Date(e, "duedate");
      inv.prepaid = ev.Fixed(e, "prepaid", kCent).value_or(0);
    } else if (e.tag == "expect") {
      inv.expected.lineTotal = ev.Fixed(e, "linetotal", kCent);
      inv.expected.taxBasis = ev.Fixed(e, "taxbasis", kCent);
      inv.expected.tax = ev.Fixed(e, "tax", kCent);
      inv.expected.grandTotal = ev.Fixed(e, "grandtotal", kCent);
      inv.expected.due = ev.Fixed(e, "due", kCent);
    } else if (e.tag == "expectvat") {
      ev.ForRows(e, [&] {
        Expected::Vat v;
        v.category = AsciiUpper(ev.Text(e, "category"));
        // Unlike line and allowance rates, a missing expected rate counts as 0; missing expected
        // amounts stay empty optionals.
        v.rate = ev.Fixed(e, "rate", kRateScale).value_or(0);
        v.basis = ev.Fixed(e, "basis", kCent);
        v.tax = ev.Fixed(e, "tax", kCent);
        inv.expected.vat.push_back(v);
      });
    }
  }
  // ComputeAmounts fills the amounts from everything read above, so it must run after the loop.
  ComputeAmounts(inv);
  return inv;
}

double Money(int64_t cents) { return static_cast<double>(cents) / kCent; }

}  // namespace

// Unlike the ERECHNUNG builtin, this also runs CheckRules on the built invoice.
Invoice BuildInvoice(ReportEngine& engine, const FormatSettings& fs) {
  Invoice inv = Build(engine, fs);
  CheckRules(inv);
  return inv;
}

// The function captures `engine` and `fs` by reference, so both must outlive every script call of
// ERECHNUNG. The cache lives as long as the registered function.
void AddInvoiceBuiltin(ReportEngine& engine, const FormatSettings& fs) {
  // The document's amounts are computed once per preparation, on the first
  // call that needs them; a line's net amount from the current row alone.
  struct Cache {
    std::optional<Invoice> invoice;
    bool building = false;
  };
  auto cache = std::make_shared<Cache>();
  engine.Script().AddBuiltin("ERECHNUNG", [&engine, &fs, cache](const std::vector<Value>& a) -> Value {
    if (a.empty()) throw EScriptError("ERECHNUNG: der Name des Betrags fehlt");
    // The name is trimmed and upper-cased, so "netto" and " bt-109 " both select BT-109. A name
    // that is no alias is used as a BT code itself.
    const std::string key = AsciiUpper(Trim(a[0].ToText(fs)));
    static const std::map<std::string, std::string> aliases = {
        {"ZEILENNETTO", "BT-131"}, {"POSITIONSSUMME", "BT-106"}, {"NACHLAESSE", "BT-107"}, {"ZUSCHLAEGE", "BT-108"},
        {"NETTO", "BT-109"},       {"MWST", "BT-110"},           {"BRUTTO", "BT-112"},     {"VORAUSZAHLUNG", "BT-113"},
        {"ZAHLBETRAG", "BT-115"},  {"BASIS", "BT-116"},          {"STEUER", "BT-117"}};
    auto alias = aliases.find(key);
    const std::string bt = alias == aliases.end() ? key : alias->second;
    // BT-131 bypasses the cache: it reads quantity and price of the first <line> element at the
    // data set's current row and passes them to LineNet, so its value changes from row to row.
    if (bt == "BT-131") {
      // The line of the current row of the lines' data set.
      const Declaration& d = DeclarationOf(engine);
      Evaluator ev(engine, fs);
      for (const DeclElement& e : d.elements)
        if (e.tag == "line")
          return Money(
              LineNet(ev.Fixed(e, "quantity", kQuantum).value_or(0), ev.Fixed(e, "price", kQuantum).value_or(0)));
      throw ETemplateError("E-Rechnung: die Vorlage erklärt keine <line>");
    }
    if (!cache->invoice) {
      // An expression of the declaration that asks for the amounts it is
      // computing would never end.
      if (cache->building) throw EScriptError("ERECHNUNG: die E-Rechnungsangaben lesen ihre eigenen Beträge");
      // The Done guard clears the flag even when Build throws; the cache then stays empty and the
      // next call tries again.
      cache->building = true;
      struct Done {
        bool& flag;
        ~Done() { flag = false; }
      } done{cache->building};
      cache->invoice = Build(engine, fs);
    }
    const Invoice& inv = *cache->invoice;
    if (bt == "BT-106") return Money(inv.lineTotal);
    if (bt == "BT-107") return Money(inv.allowances);
    if (bt == "BT-108") return Money(inv.charges);
    if (bt == "BT-109") return Money(inv.taxBasis);
    if (bt == "BT-110") return Money(inv.taxTotal);
    if (bt == "BT-112") return Money(inv.grandTotal);
    if (bt == "BT-113") return Money(inv.prepaid);
    if (bt == "BT-115") return Money(inv.due);
    // The tax groups are matched on the rate, compared exactly after scaling, and on the category
    // when a third argument gives one. ERECHNUNG("STEUER", 19) adds the tax of every group at rate
    // 19 in any category; no match gives 0.
    if (bt == "BT-116" || bt == "BT-117") {
      if (a.size() < 2) throw EScriptError("ERECHNUNG(\"" + bt + "\"): der Steuersatz fehlt");
      const int64_t rate = ToFixed(a[1].ToNumber(), kRateScale);
      const std::string category = a.size() > 2 ? AsciiUpper(Trim(a[2].ToText(fs))) : "";
      int64_t sum = 0;
      for (const auto& v : inv.vat)
        if (v.rate == rate && (category.empty() || v.category == category)) sum += bt == "BT-116" ? v.basis : v.tax;
      return Money(sum);
    }
    // The error quotes the name as the caller wrote it, not the upper-cased key.
    throw EScriptError("ERECHNUNG: unbekannter Betrag \"" + a[0].ToText(fs) + "\"");
  });
}

}  // namespace tarvo::report::einvoice
