/*
 * Does exact invoice arithmetic in fixed-point integers and checks the business rules on the
 * result. Doubles enter through ToFixed and are printed back as decimal text by FixedText; each
 * division rounds once, through RoundDiv, with halves going away from zero. ComputeAmounts must
 * run before CheckRules, which reads the nets, VAT rows and totals it fills and throws on the
 * first broken rule.
 */
#include "report/einvoice/Invoice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace tarvo::report::einvoice {

EInvoiceError::EInvoiceError(const std::string& rule, const std::string& sentence)
    : EReportError("E-Rechnung ungültig (" + rule + "): " + sentence), rule_(rule) {}

// Flips both signs so the divisor is positive, then rounds the magnitude: 5/2 gives 3 and -5/2
// gives -3. The 128-bit operands hold products such as quantity × price.
int64_t RoundDiv(__int128 a, __int128 b) {
  if (b < 0) {
    a = -a;
    b = -b;
  }
  const __int128 half = b / 2;
  const __int128 q = a >= 0 ? (a + half) / b : -((-a + half) / b);
  return static_cast<int64_t>(q);
}

// Refuses NaN and infinity before scaling. The final rounding takes halves away from zero, as
// RoundDiv does.
int64_t ToFixed(double value, int64_t scale) {
  if (!std::isfinite(value)) throw std::invalid_argument("keine Zahl");
  const double scaled = value * static_cast<double>(scale);
  // A bound far beyond any invoice keeps every product below in range.
  if (std::fabs(scaled) > 1e15) throw std::invalid_argument("Zahl zu groß");
  // Values arrive as binary doubles (0.1 + 0.2); the nearest decimal of the
  // scale is the one meant.
  return static_cast<int64_t>(std::llround(scaled));
}

std::string FixedText(int64_t value, int64_t scale, int minDecimals) {
  int decimals = 0;
  // Counts the decimals of the scale: 100 gives 2 and 10000 gives 4. The scale is taken to be a
  // power of ten, so the remainder never has more digits than that.
  for (int64_t s = scale; s > 1; s /= 10) ++decimals;
  const bool negative = value < 0;
  // Negated in unsigned arithmetic so that even the most negative int64_t has a magnitude.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string whole = std::to_string(magnitude / static_cast<uint64_t>(scale));
  std::string frac = std::to_string(magnitude % static_cast<uint64_t>(scale));
  // Restores the leading zeros the remainder lost: 123405 at scale 100 has remainder 5, written
  // "05". Trailing zeros are then dropped down to minDecimals, so a rate of 700 with minimum 0
  // prints as "7".
  frac.insert(0, static_cast<size_t>(decimals) - frac.size(), '0');
  while (static_cast<int>(frac.size()) > minDecimals && frac.back() == '0') frac.pop_back();
  std::string out = (negative ? "-" : "") + whole;
  if (!frac.empty()) out += "." + frac;
  return out;
}

// Example: 3 × 132.71 is 30000 × 1327100 = 39813000000, which divides to 39813 cents.
int64_t LineNet(int64_t quantity, int64_t price) {
  // quantity × price is in 1e-8; a cent is 1e6 of those.
  return RoundDiv(static_cast<__int128>(quantity) * price, kQuantum * kQuantum / kCent);
}

namespace {

// Categories with a rate of their own; the others carry 0 %.
bool TaxedCategory(const std::string& c) { return c == "S" || c == "L" || c == "M"; }

// The first reason given for the category wins. If there is none, the reason is empty, which
// CheckRules refuses for rows outside S, Z, L and M.
std::string ExemptionReason(const Invoice& inv, const std::string& category) {
  for (const auto& [c, r] : inv.exemptionReasons)
    if (c == category) return r;
  return {};
}

std::string Euro(int64_t cents) { return FixedText(cents, kCent, 2); }

}  // namespace

// Clears the computed fields first, so calling it again after a change recomputes instead of
// adding up.
void ComputeAmounts(Invoice& inv) {
  inv.vat.clear();
  inv.lineTotal = inv.allowances = inv.charges = 0;
  // Finds or appends the row for a category and rate; a rate of -1 (none given) counts as 0 %. The
  // returned reference is used at once, before a later push_back can move the rows.
  auto rowFor = [&](const std::string& category, int64_t rate) -> VatBreakdown& {
    const int64_t r = rate < 0 ? 0 : rate;
    for (auto& v : inv.vat)
      if (v.category == category && v.rate == r) return v;
    inv.vat.push_back(VatBreakdown{category, r, 0, 0, ExemptionReason(inv, category)});
    return inv.vat.back();
  };
  for (auto& l : inv.lines) {
    l.net = LineNet(l.quantity, l.price);
    inv.lineTotal += l.net;
    // A line without a category still counts toward the line total but gets no breakdown row.
    if (!l.category.empty()) rowFor(l.category, l.rate).basis += l.net;
  }
  for (const auto& a : inv.allowanceCharges) {
    (a.charge ? inv.charges : inv.allowances) += a.amount;
    // Charges raise the basis of their row and allowances lower it: the test's 10.00 allowance at
    // S 7 % turns the 398.13 basis into 388.13.
    if (!a.category.empty()) rowFor(a.category, a.rate).basis += a.charge ? a.amount : -a.amount;
  }
  // Sorts categories in descending order and rates ascending within one category; the test's rows
  // come out as S 7 %, S 19 %, E 0 %.
  std::stable_sort(inv.vat.begin(), inv.vat.end(), [](const VatBreakdown& a, const VatBreakdown& b) {
    return a.category != b.category ? a.category > b.category : a.rate < b.rate;  // S before E
  });
  inv.taxTotal = 0;
  for (auto& v : inv.vat) {
    // Rates are in hundredths of a per cent, hence the divisor 10000: a basis of 38813 at 700
    // gives 2716.91, which rounds to 2717 cents. Categories other than S, L and M pay no tax,
    // whatever rate they carry.
    v.tax = TaxedCategory(v.category) ? RoundDiv(static_cast<__int128>(v.basis) * v.rate, 100 * kRateScale) : 0;
    inv.taxTotal += v.tax;
  }
  // Computed from the totals above. due goes negative when more was prepaid than the grand total,
  // which the BR-61 and BR-CO-25 checks accept.
  inv.taxBasis = inv.lineTotal - inv.allowances + inv.charges;
  inv.grandTotal = inv.taxBasis + inv.taxTotal;
  inv.due = inv.grandTotal - inv.prepaid;
}

// The checks run in a fixed order and the first failure throws, so a template that breaks several
// rules reports only the earliest of them.
void CheckRules(const Invoice& inv) {
  auto need = [](bool ok, const std::string& rule, const std::string& sentence) {
    if (!ok) throw EInvoiceError(rule, sentence);
  };
  need(!inv.number.empty(), "BR-2", "Die Rechnungsnummer fehlt.");
  need(inv.issueDate.has_value() && inv.issueDate->HasValidDate(), "BR-3", "Das Rechnungsdatum fehlt.");
  static const std::set<std::string> kTypes = {"380", "381", "384", "389", "326", "875", "876", "877", "751"};
  need(kTypes.count(inv.typeCode) > 0, "BR-4",
       "Die Rechnungsart \"" + inv.typeCode + "\" wird nicht unterstützt (380, 381, 384, 389, 326, 875, 876, 877).");
  need(inv.currency.size() == 3, "BR-5", "Die Währung fehlt oder ist kein dreistelliger Code.");
  need(!inv.seller.name.empty(), "BR-6", "Der Name des Verkäufers fehlt.");
  need(!inv.buyer.name.empty(), "BR-7", "Der Name des Käufers fehlt.");
  need(!inv.seller.city.empty() || !inv.seller.postcode.empty() || !inv.seller.street.empty(), "BR-8",
       "Die Anschrift des Verkäufers fehlt.");
  need(inv.seller.country.size() == 2, "BR-9", "Das Land des Verkäufers fehlt (zweistelliger Ländercode).");
  need(!inv.buyer.city.empty() || !inv.buyer.postcode.empty() || !inv.buyer.street.empty(), "BR-10",
       "Die Anschrift des Käufers fehlt.");
  need(inv.buyer.country.size() == 2, "BR-11", "Das Land des Käufers fehlt (zweistelliger Ländercode).");
  need(!inv.lines.empty(), "BR-16", "Die Rechnung hat keine Position.");
  // Applies only when an IBAN is given or the payment means is 58 or 30, and is met without an
  // IBAN when nothing is due.
  if (!inv.iban.empty() || inv.paymentMeansCode == "58" || inv.paymentMeansCode == "30")
    need(!inv.iban.empty() || inv.due <= 0, "BR-61", "Für die Überweisung fehlt die IBAN des Zahlungsempfängers.");
  need(inv.due <= 0 || inv.dueDate.has_value() || !inv.paymentTerms.empty(), "BR-CO-25",
       "Bei einem offenen Betrag müssen Fälligkeitsdatum oder Zahlungsbedingungen angegeben sein.");
  if (inv.periodStart && inv.periodEnd)
    need(!(DaysFromCivil(inv.periodEnd->year, static_cast<unsigned>(inv.periodEnd->month),
                         static_cast<unsigned>(inv.periodEnd->day)) <
           DaysFromCivil(inv.periodStart->year, static_cast<unsigned>(inv.periodStart->month),
                         static_cast<unsigned>(inv.periodStart->day))),
         "BR-29", "Das Ende des Leistungszeitraums liegt vor seinem Beginn.");
  bool anyS = false, anyExempt = false;
  for (size_t i = 0; i < inv.lines.size(); ++i) {
    const Line& l = inv.lines[i];
    // Messages name a line by its id, or by its 1-based position when the id is empty.
    const std::string at = "Position " + (l.id.empty() ? std::to_string(i + 1) : l.id) + ": ";
    need(!l.id.empty(), "BR-21", at + "Die Positionsnummer fehlt.");
    need(!l.unitCode.empty(), "BR-23", at + "Die Mengeneinheit fehlt.");
    need(!l.name.empty(), "BR-25", at + "Die Bezeichnung der Leistung fehlt.");
    need(l.price >= 0, "BR-27", at + "Der Nettopreis darf nicht negativ sein.");
    need(!l.category.empty(), "BR-CO-4", at + "Die Umsatzsteuerkategorie fehlt.");
    if (l.category == "S") {
      anyS = true;
      need(l.rate > 0, "BR-S-5", at + "Bei der Kategorie S (Regelsteuersatz) muss der Steuersatz größer als 0 sein.");
    } else if (l.category == "E" || l.category == "Z" || l.category == "AE" || l.category == "K" || l.category == "G") {
      // Z is left out of anyExempt, so Z lines alone do not require the seller's VAT id or tax
      // number.
      anyExempt = anyExempt || l.category != "Z";
      need(l.rate <= 0, "BR-" + l.category + "-5",
           at + "Bei der Kategorie " + l.category + " muss der Steuersatz 0 sein.");
    } else if (l.category != "O" && l.category != "L" && l.category != "M") {
      need(false, "BR-CO-4", at + "Die Umsatzsteuerkategorie \"" + l.category + "\" ist unbekannt.");
    }
  }
  for (const auto& a : inv.allowanceCharges) {
    const char* what = a.charge ? "Zuschlag" : "Nachlass";
    need(a.amount >= 0, a.charge ? "BR-36" : "BR-31",
         std::string("Der Betrag eines ") + (a.charge ? "Zuschlags" : "Nachlasses") + " darf nicht negativ sein.");
    need(!a.category.empty(), a.charge ? "BR-37" : "BR-32",
         std::string(what) + " \"" + a.reason + "\": Die Umsatzsteuerkategorie fehlt.");
    need(!a.reason.empty() || !a.reasonCode.empty(), a.charge ? "BR-38" : "BR-33",
         std::string(what) + ": Grund oder Code des " + (a.charge ? "Zuschlags" : "Nachlasses") + " fehlt.");
    if (a.category == "S") anyS = true;
    if (a.category == "E" || a.category == "AE" || a.category == "K" || a.category == "G") anyExempt = true;
  }
  // BR-S-2 is reported whenever any S line or amount exists; BR-E-2 is reported only when exempt
  // ones alone call for the number.
  if (anyS || anyExempt)
    need(!inv.seller.vatId.empty() || !inv.seller.taxNumber.empty(), anyS ? "BR-S-2" : "BR-E-2",
         "Die Umsatzsteuer-Identifikationsnummer oder Steuernummer des Verkäufers fehlt.");
  for (const auto& v : inv.vat) {
    if (v.category != "S" && v.category != "Z" && v.category != "L" && v.category != "M")
      need(!v.exemptionReason.empty(), "BR-" + v.category + "-10",
           "Für die Kategorie " + v.category + " fehlt der Grund der Steuerbefreiung.");
  }
  // A VAT id, when given, needs more than two characters and must begin with two upper-case
  // letters.
  for (const std::string* id : {&inv.seller.vatId, &inv.buyer.vatId})
    if (!id->empty())
      need(id->size() > 2 && std::isupper(static_cast<unsigned char>((*id)[0])) &&
               std::isupper(static_cast<unsigned char>((*id)[1])),
           "BR-CO-9", "Die Umsatzsteuer-Identifikationsnummer \"" + *id + "\" beginnt nicht mit dem Ländercode.");
  // The template's own figures against the computed ones.
  const Expected& e = inv.expected;
  auto same = [&](const std::optional<int64_t>& stated, int64_t computed, const char* rule, const std::string& what) {
    if (stated && *stated != computed)
      throw EInvoiceError(rule, what + " der Vorlage (" + Euro(*stated) + ") weicht vom berechneten Betrag (" +
                                    Euro(computed) + ") ab.");
  };
  same(e.lineTotal, inv.lineTotal, "BR-CO-10", "Die Summe der Positionen");
  same(e.taxBasis, inv.taxBasis, "BR-CO-13", "Der Nettobetrag");
  same(e.tax, inv.taxTotal, "BR-CO-14", "Die Umsatzsteuer");
  same(e.grandTotal, inv.grandTotal, "BR-CO-15", "Der Bruttobetrag");
  same(e.due, inv.due, "BR-CO-16", "Der Zahlbetrag");
  for (const auto& ev : e.vat) {
    const VatBreakdown* row = nullptr;
    for (const auto& v : inv.vat)
      if (v.rate == ev.rate && (ev.category.empty() || v.category == ev.category)) row = &v;
    const std::string rate = FixedText(ev.rate, kRateScale, 0) + " %";
    if (!row) throw EInvoiceError("BR-CO-18", "Zum Steuersatz " + rate + " der Vorlage gibt es keine Position.");
    same(ev.basis, row->basis, row->category == "S" ? "BR-S-8" : "BR-CO-18", "Die Bemessungsgrundlage zu " + rate);
    same(ev.tax, row->tax, "BR-CO-17", "Die Umsatzsteuer zu " + rate);
  }
}

}  // namespace tarvo::report::einvoice
