/*
 * Turns a filled Invoice into the text of a Cross Industry Invoice document. WriteCii walks the
 * invoice once, top to bottom, and appends each element to the string of a Writer. The Writer's
 * helpers open and close tags, escape leaf texts, and skip optional leaves whose text is empty.
 * Escape and Utf8Length keep the output well-formed UTF-8 XML whatever bytes the fields carry.
 * Date102, Amount and Rate turn dates and scaled integers into element texts. The order of calls
 * in WriteCii is the order of elements in the output, so moving a call moves its element.
 */
#include "report/einvoice/CiiWriter.h"

#include <cstdio>

#include "common/TextUtil.h"

namespace tarvo::report::einvoice {

namespace {

// The length of the UTF-8 sequence at `i` (1 to 4), 0 when it is none
// (a script may cut a character in two).
size_t Utf8Length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // Classifies the lead byte, then checks the continuation bytes and the ranges a valid sequence
  // needs. "\xC3\xA4" gives 2, while "\xC0\x80" (overlong) gives 0, as does a lead byte too close
  // to the string's end to hold its sequence.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                       // overlong
  if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
  if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
  if (n == 4 && (c > 0xF4 || (c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;  // not allowed in XML 1.0
    // A byte from 0x80 up must start a complete sequence; its n bytes are copied whole and `i`
    // skips past them, so a continuation byte is never judged on its own.
    if (u >= 0x80) {
      const size_t n = Utf8Length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a broken sequence
      } else {
        out.append(s, i, n);
        i += n - 1;
      }
      continue;
    }
    // Entities are applied to ASCII only. A carriage return becomes a character reference because
    // an XML parser would otherwise turn it into a line feed on reading.
    if (const char* entity = MarkupEntity(c))
      out += entity;
    else if (c == '\r')
      out += "&#13;";
    else
      out += c;
  }
  return out;
}

std::string Date102(const DateTime& d) {
  char b[16];
  // The modulo keeps each part within its field width, so the text is always eight digits,
  // yyyymmdd, and fits the buffer; a year of 12025 becomes 2025.
  std::snprintf(b, sizeof b, "%04d%02d%02d", d.year % 10000, d.month % 100, d.day % 100);
  return b;
}

std::string Amount(int64_t cents) { return FixedText(cents, kCent, 2); }
// A rate below zero, which Declaration.cpp stores for a rate that was not given, is written as 0.
std::string Rate(int64_t rate) { return FixedText(rate < 0 ? 0 : rate, kRateScale, 0); }

// Accumulates the document in `out`. Open and Close do not check nesting, so each Open needs its
// matching Close from the caller. Leaf escapes its text but not `attrs`, so callers escape data
// placed in attributes themselves, as for unitCode and currencyID.
class Writer {
 public:
  std::string out;
  void Open(const char* tag) { out += "<" + std::string(tag) + ">"; }
  void Close(const char* tag) { out += "</" + std::string(tag) + ">"; }
  void Leaf(const char* tag, const std::string& text, const std::string& attrs = {}) {
    out += "<" + std::string(tag) + attrs + ">" + Escape(text) + "</" + tag + ">";
  }
  void LeafIf(const char* tag, const std::string& text, const std::string& attrs = {}) {
    if (!text.empty()) Leaf(tag, text, attrs);
  }
  // `outer` holding the one leaf `tag`.
  void Wrapped(const char* outer, const char* tag, const std::string& text, const std::string& attrs = {}) {
    Open(outer);
    Leaf(tag, text, attrs);
    Close(outer);
  }
  // The same, written only for a text that is not empty.
  void WrappedIf(const char* outer, const char* tag, const std::string& text, const std::string& attrs = {}) {
    if (!text.empty()) Wrapped(outer, tag, text, attrs);
  }
  // The date in format 102, which Date102 writes as yyyymmdd.
  void Date(const char* tag, const DateTime& d) { Wrapped(tag, "udt:DateTimeString", Date102(d), " format=\"102\""); }
};

// Name and country are written even when empty. The contact block appears only when one of its
// three fields is set, and the tax number with scheme FC only for the seller.
void WriteParty(Writer& w, const char* tag, const Party& p, bool seller) {
  w.Open(tag);
  w.LeafIf("ram:ID", p.id);
  w.Leaf("ram:Name", p.name);
  if (!p.contactName.empty() || !p.contactPhone.empty() || !p.contactEmail.empty()) {
    w.Open("ram:DefinedTradeContact");
    w.LeafIf("ram:PersonName", p.contactName);
    w.WrappedIf("ram:TelephoneUniversalCommunication", "ram:CompleteNumber", p.contactPhone);
    w.WrappedIf("ram:EmailURIUniversalCommunication", "ram:URIID", p.contactEmail);
    w.Close("ram:DefinedTradeContact");
  }
  w.Open("ram:PostalTradeAddress");
  w.LeafIf("ram:PostcodeCode", p.postcode);
  w.LeafIf("ram:LineOne", p.street);
  w.LeafIf("ram:CityName", p.city);
  w.Leaf("ram:CountryID", p.country);
  w.Close("ram:PostalTradeAddress");
  w.WrappedIf("ram:URIUniversalCommunication", "ram:URIID", p.email, " schemeID=\"EM\"");
  w.WrappedIf("ram:SpecifiedTaxRegistration", "ram:ID", p.vatId, " schemeID=\"VA\"");
  if (seller) w.WrappedIf("ram:SpecifiedTaxRegistration", "ram:ID", p.taxNumber, " schemeID=\"FC\"");
  w.Close(tag);
}

// The three tax leaves shared by a line's ApplicableTradeTax and an allowance's or charge's
// CategoryTradeTax.
void WriteTax(Writer& w, const std::string& category, int64_t rate) {
  w.Leaf("ram:TypeCode", "VAT");
  w.Leaf("ram:CategoryCode", category);
  w.Leaf("ram:RateApplicablePercent", Rate(rate));
}

}  // namespace

// The amounts (lineTotal, taxBasis, vat and the rest) must already be filled by ComputeAmounts;
// this function only formats them. Reserving about 1 KiB per line avoids repeated growth of the
// buffer.
std::string WriteCii(const Invoice& inv) {
  Writer w;
  w.out.reserve(4096 + inv.lines.size() * 1024);
  w.out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rsm:CrossIndustryInvoice"
      " xmlns:rsm=\"urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100\""
      " xmlns:ram=\"urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100\""
      " xmlns:qdt=\"urn:un:unece:uncefact:data:standard:QualifiedDataType:100\""
      " xmlns:udt=\"urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100\">\n";
  w.Open("rsm:ExchangedDocumentContext");
  w.Wrapped("ram:GuidelineSpecifiedDocumentContextParameter", "ram:ID", kGuidelineEn16931);
  w.Close("rsm:ExchangedDocumentContext");
  // The line breaks between the large blocks only make the text easier to read; XML gives them no
  // meaning here.
  w.out += "\n";
  w.Open("rsm:ExchangedDocument");
  w.Leaf("ram:ID", inv.number);
  w.Leaf("ram:TypeCode", inv.typeCode);
  // issueDate is dereferenced without a check, so the invoice must carry an issue date.
  w.Date("ram:IssueDateTime", *inv.issueDate);
  w.WrappedIf("ram:IncludedNote", "ram:Content", inv.note);
  w.Close("rsm:ExchangedDocument");
  w.out += "\n";
  w.Open("rsm:SupplyChainTradeTransaction");
  w.out += "\n";
  // One line item per invoice line, in the order of inv.lines. Price and quantity are scaled by
  // kQuantum, while the line's net amount is in cents.
  for (const Line& l : inv.lines) {
    w.Open("ram:IncludedSupplyChainTradeLineItem");
    w.Open("ram:AssociatedDocumentLineDocument");
    w.Leaf("ram:LineID", l.id);
    w.WrappedIf("ram:IncludedNote", "ram:Content", l.note);
    w.Close("ram:AssociatedDocumentLineDocument");
    w.Open("ram:SpecifiedTradeProduct");
    w.Leaf("ram:Name", l.name);
    w.Close("ram:SpecifiedTradeProduct");
    w.Open("ram:SpecifiedLineTradeAgreement");
    w.Open("ram:NetPriceProductTradePrice");
    w.Leaf("ram:ChargeAmount", FixedText(l.price, kQuantum, 2));
    w.Close("ram:NetPriceProductTradePrice");
    w.Close("ram:SpecifiedLineTradeAgreement");
    w.Open("ram:SpecifiedLineTradeDelivery");
    w.Leaf("ram:BilledQuantity", FixedText(l.quantity, kQuantum, 0), " unitCode=\"" + Escape(l.unitCode) + "\"");
    w.Close("ram:SpecifiedLineTradeDelivery");
    w.Open("ram:SpecifiedLineTradeSettlement");
    w.Open("ram:ApplicableTradeTax");
    WriteTax(w, l.category, l.rate);
    w.Close("ram:ApplicableTradeTax");
    w.Open("ram:SpecifiedTradeSettlementLineMonetarySummation");
    w.Leaf("ram:LineTotalAmount", Amount(l.net));
    w.Close("ram:SpecifiedTradeSettlementLineMonetarySummation");
    w.Close("ram:SpecifiedLineTradeSettlement");
    w.Close("ram:IncludedSupplyChainTradeLineItem");
    w.out += "\n";
  }
  w.Open("ram:ApplicableHeaderTradeAgreement");
  w.LeafIf("ram:BuyerReference", inv.buyerReference);
  WriteParty(w, "ram:SellerTradeParty", inv.seller, true);
  WriteParty(w, "ram:BuyerTradeParty", inv.buyer, false);
  w.Close("ram:ApplicableHeaderTradeAgreement");
  w.out += "\n";
  w.Open("ram:ApplicableHeaderTradeDelivery");
  if (inv.deliveryDate) {
    w.Open("ram:ActualDeliverySupplyChainEvent");
    w.Date("ram:OccurrenceDateTime", *inv.deliveryDate);
    w.Close("ram:ActualDeliverySupplyChainEvent");
  }
  w.Close("ram:ApplicableHeaderTradeDelivery");
  w.out += "\n";
  w.Open("ram:ApplicableHeaderTradeSettlement");
  w.LeafIf("ram:PaymentReference", inv.paymentReference);
  w.Leaf("ram:InvoiceCurrencyCode", inv.currency);
  // The payment means block appears when an IBAN or a means code is given; with an IBAN alone, the
  // code falls back to "58".
  if (!inv.iban.empty() || !inv.paymentMeansCode.empty()) {
    w.Open("ram:SpecifiedTradeSettlementPaymentMeans");
    w.Leaf("ram:TypeCode", inv.paymentMeansCode.empty() ? "58" : inv.paymentMeansCode);
    if (!inv.iban.empty()) {
      w.Open("ram:PayeePartyCreditorFinancialAccount");
      w.Leaf("ram:IBANID", inv.iban);
      w.LeafIf("ram:AccountName", inv.accountName);
      w.Close("ram:PayeePartyCreditorFinancialAccount");
    }
    w.WrappedIf("ram:PayeeSpecifiedCreditorFinancialInstitution", "ram:BICID", inv.bic);
    w.Close("ram:SpecifiedTradeSettlementPaymentMeans");
  }
  // One tax group per entry of inv.vat. The exemption reason is written only for categories other
  // than S, Z, L and M, and then only when it is not empty.
  for (const VatBreakdown& v : inv.vat) {
    w.Open("ram:ApplicableTradeTax");
    w.Leaf("ram:CalculatedAmount", Amount(v.tax));
    w.Leaf("ram:TypeCode", "VAT");
    if (v.category != "S" && v.category != "Z" && v.category != "L" && v.category != "M")
      w.LeafIf("ram:ExemptionReason", v.exemptionReason);
    w.Leaf("ram:BasisAmount", Amount(v.basis));
    w.Leaf("ram:CategoryCode", v.category);
    w.Leaf("ram:RateApplicablePercent", Rate(v.rate));
    w.Close("ram:ApplicableTradeTax");
  }
  // The billing period is written when either end is known; a missing end is left out.
  if (inv.periodStart || inv.periodEnd) {
    w.Open("ram:BillingSpecifiedPeriod");
    if (inv.periodStart) w.Date("ram:StartDateTime", *inv.periodStart);
    if (inv.periodEnd) w.Date("ram:EndDateTime", *inv.periodEnd);
    w.Close("ram:BillingSpecifiedPeriod");
  }
  // Each allowance or charge states its indicator as the text "true" or "false" and carries its
  // own tax category and rate.
  for (const AllowanceCharge& a : inv.allowanceCharges) {
    w.Open("ram:SpecifiedTradeAllowanceCharge");
    w.Open("ram:ChargeIndicator");
    w.Leaf("udt:Indicator", a.charge ? "true" : "false");
    w.Close("ram:ChargeIndicator");
    w.Leaf("ram:ActualAmount", Amount(a.amount));
    w.LeafIf("ram:ReasonCode", a.reasonCode);
    w.LeafIf("ram:Reason", a.reason);
    w.Open("ram:CategoryTradeTax");
    WriteTax(w, a.category, a.rate);
    w.Close("ram:CategoryTradeTax");
    w.Close("ram:SpecifiedTradeAllowanceCharge");
  }
  if (!inv.paymentTerms.empty() || inv.dueDate) {
    w.Open("ram:SpecifiedTradePaymentTerms");
    w.LeafIf("ram:Description", inv.paymentTerms);
    if (inv.dueDate) w.Date("ram:DueDateDateTime", *inv.dueDate);
    w.Close("ram:SpecifiedTradePaymentTerms");
  }
  w.Open("ram:SpecifiedTradeSettlementHeaderMonetarySummation");
  w.Leaf("ram:LineTotalAmount", Amount(inv.lineTotal));
  // Both totals are written when they are not zero or when any allowance or charge exists. An
  // invoice with allowances only therefore still shows a zero charge total.
  if (inv.charges != 0 || !inv.allowanceCharges.empty()) w.Leaf("ram:ChargeTotalAmount", Amount(inv.charges));
  if (inv.allowances != 0 || !inv.allowanceCharges.empty()) w.Leaf("ram:AllowanceTotalAmount", Amount(inv.allowances));
  w.Leaf("ram:TaxBasisTotalAmount", Amount(inv.taxBasis));
  // Only the tax total carries the currency as an attribute, escaped because it comes from data.
  w.Leaf("ram:TaxTotalAmount", Amount(inv.taxTotal), " currencyID=\"" + Escape(inv.currency) + "\"");
  w.Leaf("ram:GrandTotalAmount", Amount(inv.grandTotal));
  if (inv.prepaid != 0) w.Leaf("ram:TotalPrepaidAmount", Amount(inv.prepaid));
  w.Leaf("ram:DuePayableAmount", Amount(inv.due));
  w.Close("ram:SpecifiedTradeSettlementHeaderMonetarySummation");
  w.Close("ram:ApplicableHeaderTradeSettlement");
  w.out += "\n";
  w.Close("rsm:SupplyChainTradeTransaction");
  w.out += "\n";
  w.Close("rsm:CrossIndustryInvoice");
  w.out += "\n";
  return w.out;
}

}  // namespace tarvo::report::einvoice
