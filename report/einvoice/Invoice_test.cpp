// The amounts of an e-invoice and the rules the worker checks itself.
#include "report/einvoice/Invoice.h"

#include "report/einvoice/CiiWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tarvo::report::einvoice {
namespace {

// Quantity and price are both fixed-point at kQuantum scale (four decimals, since FixedText prints
// 20000 as 2), so 24286 * 100 is 242.86; every line gets the same unit code and a name built from
// its id.
Line L(const char* id, int64_t quantity, int64_t price, const char* category, int64_t rate) {
  Line l;
  l.id = id;
  l.name = std::string("Leistung ") + id;
  l.quantity = quantity;
  l.unitCode = "C62";
  l.price = price;
  l.category = category;
  l.rate = rate;
  return l;
}

// A valid invoice: three rates (19 %, 7 %, exempt), a discount and a charge,
// a deposit.
Invoice Valid() {
  Invoice inv;
  inv.number = "R-1";
  inv.issueDate = DateTime{2027, 4, 1};
  inv.seller.name = "TARVO Reisen GmbH";
  inv.seller.street = "Hafenstraße 12";
  inv.seller.postcode = "20457";
  inv.seller.city = "Hamburg";
  inv.seller.country = "DE";
  inv.seller.vatId = "DE000000000";
  // The buyer starts as a copy of the seller so it has a full address and country, then gets its
  // own name and no VAT id.
  inv.buyer = inv.seller;
  inv.buyer.name = "Elbe Logistik GmbH";
  inv.buyer.vatId.clear();
  // Line nets: 2 x 242.86 = 485.72 and 3 x 132.71 = 398.13 at standard rates, and 12 x 24.00 =
  // 288.00 exempt.
  inv.lines = {L("1", 2 * kQuantum, 24286 * 100, "S", 1900),  // 2 x 242.86
               L("2", 3 * kQuantum, 13271 * 100, "S", 700),   // 3 x 132.71
               L("3", 12 * kQuantum, 2400 * 100, "E", 0)};    // 12 x 24.00
  // Amounts in cents: an allowance of 10.00 in the 7 % group, with reason and code, and a charge
  // of 25.00 in the 19 % group; the first field marks a charge.
  inv.allowanceCharges = {AllowanceCharge{false, 1000, "Rabatt", "95", "S", 700},
                          AllowanceCharge{true, 2500, "Bearbeitung", "", "S", 1900}};
  inv.exemptionReasons = {{"E", "Steuerfrei nach § 4 Nr. 10 UStG"}};
  inv.iban = "DE34200505501234567890";
  inv.paymentTerms = "Zahlbar sofort";
  inv.prepaid = 50000;
  // ComputeAmounts derives every total from the fields set above, so it has to run again after any
  // edit, as the rule test does.
  ComputeAmounts(inv);
  return inv;
}

TEST(EInvoiceAmounts, LineNetIsQuantityTimesPriceRoundedHalfAwayFromZero) {
  struct Case {
    int64_t quantity, price, net;
  } cases[] = {
      {3 * kQuantum, 3350, 101},                     // 3 x 0.335 = 1.005 -> 1.01
      {-1 * kQuantum, 50, -1},                       // -1 x 0.005 = -0.005 -> -0.01
      {15000, 3333, 50},                             // 1.5 x 0.3333 = 0.49995 -> 0.50
      {2 * kQuantum, 2428571, 48571},                // 2 x 242.8571 = 485.7142 -> 485.71
      {1000000 * kQuantum, 99999999, 999999990000},  // large amounts stay exact
  };
  // The cases pin the rounding: 3 x 3350 is exactly 1.005 and goes up to 101 cents, its negative
  // twin goes down to -1, and the last case keeps its large product exact.
  for (const auto& c : cases) EXPECT_EQ(LineNet(c.quantity, c.price), c.net) << c.quantity << " x " << c.price;
}

TEST(EInvoiceAmounts, VatIsRoundedPerRateNotPerLineAndTheSumsFollow) {
  // Two lines of 0.13 at 19 %: per line 0.02 each, per rate 0.26 x 19 % = 0.0494 -> 0.05.
  Invoice inv = Valid();
  // Both lines share category and rate, so they form a single VAT group.
  inv.lines = {L("1", kQuantum, 1300, "S", 1900), L("2", kQuantum, 1300, "S", 1900)};
  // With no allowances, charges or prepayment, the grand total is just basis plus tax: 26 + 5 = 31
  // cents.
  inv.allowanceCharges.clear();
  inv.prepaid = 0;
  ComputeAmounts(inv);
  ASSERT_EQ(inv.vat.size(), 1u);
  EXPECT_EQ(inv.vat[0].basis, 26);
  EXPECT_EQ(inv.vat[0].tax, 5);
  EXPECT_EQ(inv.grandTotal, 31);

  inv = Valid();
  // 485.72 + 398.13 + 288.00; 7 % basis less the discount, 19 % plus the charge.
  EXPECT_EQ(inv.lineTotal, 48572 + 39813 + 28800);
  ASSERT_EQ(inv.vat.size(), 3u);
  EXPECT_EQ(inv.vat[0].category, "S");
  EXPECT_EQ(inv.vat[0].rate, 700);
  EXPECT_EQ(inv.vat[0].basis, 39813 - 1000);
  EXPECT_EQ(inv.vat[0].tax, 2717);  // 388.13 x 7 % = 27.1691
  EXPECT_EQ(inv.vat[1].rate, 1900);
  EXPECT_EQ(inv.vat[1].basis, 48572 + 2500);
  EXPECT_EQ(inv.vat[1].tax, 9704);  // 510.72 x 19 % = 97.0368
  EXPECT_EQ(inv.vat[2].category, "E");
  EXPECT_EQ(inv.vat[2].tax, 0);
  EXPECT_EQ(inv.vat[2].exemptionReason, "Steuerfrei nach § 4 Nr. 10 UStG");
  EXPECT_EQ(inv.allowances, 1000);
  EXPECT_EQ(inv.charges, 2500);
  // With lineTotal 117185 cents the basis is 117185 - 1000 + 2500 = 118685, the tax 2717 + 9704 =
  // 12421, the grand total 131106 and the due amount 81106 after 50000 prepaid.
  EXPECT_EQ(inv.taxBasis, inv.lineTotal - 1000 + 2500);
  EXPECT_EQ(inv.taxTotal, 2717 + 9704);
  EXPECT_EQ(inv.grandTotal, inv.taxBasis + inv.taxTotal);
  EXPECT_EQ(inv.due, inv.grandTotal - 50000);
  EXPECT_NO_THROW(CheckRules(inv));
}

TEST(EInvoiceAmounts, FixedPointTextAndConversion) {
  // The third argument is a minimum of decimals: zeros beyond it are dropped (20000 at kQuantum
  // prints as 2), but significant digits are kept (242.8571 with a minimum of 2).
  EXPECT_EQ(FixedText(123450, kCent, 2), "1234.50");
  EXPECT_EQ(FixedText(-5, kCent, 2), "-0.05");
  EXPECT_EQ(FixedText(2428571, kQuantum, 2), "242.8571");
  EXPECT_EQ(FixedText(20000, kQuantum, 0), "2");
  EXPECT_EQ(FixedText(1900, kRateScale, 0), "19");
  EXPECT_EQ(ToFixed(0.1 + 0.2, kCent), 30);
  EXPECT_EQ(ToFixed(-1.005, kCent), -100);  // the double below -1.005
  // Values outside the fixed-point range, and NaN, raise invalid_argument instead of giving a
  // number.
  EXPECT_THROW(ToFixed(1e300, kCent), std::invalid_argument);
  EXPECT_THROW(ToFixed(std::nan(""), kCent), std::invalid_argument);
}

// Each broken rule fails with its number; one case per rule.
TEST(EInvoiceRules, EachBrokenRuleIsNamed) {
  // Each case pairs the rule id CheckRules should report with one edit to an otherwise valid
  // invoice.
  struct Case {
    const char* rule;
    std::function<void(Invoice&)> breakIt;
  } cases[] = {
      {"BR-2", [](Invoice& i) { i.number.clear(); }},
      {"BR-3", [](Invoice& i) { i.issueDate.reset(); }},
      {"BR-4", [](Invoice& i) { i.typeCode = "999"; }},
      {"BR-6", [](Invoice& i) { i.seller.name.clear(); }},
      {"BR-7", [](Invoice& i) { i.buyer.name.clear(); }},
      {"BR-11", [](Invoice& i) { i.buyer.country.clear(); }},
      {"BR-16", [](Invoice& i) { i.lines.clear(); }},
      {"BR-CO-4", [](Invoice& i) { i.lines[1].category.clear(); }},
      {"BR-CO-4", [](Invoice& i) { i.lines[1].category = "X"; }},
      {"BR-S-5", [](Invoice& i) { i.lines[0].rate = 0; }},
      {"BR-E-5", [](Invoice& i) { i.lines[2].rate = 700; }},
      {"BR-E-10", [](Invoice& i) { i.exemptionReasons.clear(); }},
      {"BR-S-2", [](Invoice& i) { i.seller.vatId.clear(); }},
      {"BR-CO-9", [](Invoice& i) { i.seller.vatId = "000000000"; }},
      {"BR-33", [](Invoice& i) { i.allowanceCharges[0].reason = i.allowanceCharges[0].reasonCode = ""; }},
      {"BR-37", [](Invoice& i) { i.allowanceCharges[1].category.clear(); }},
      {"BR-61", [](Invoice& i) { i.iban.clear(); }},
      {"BR-CO-25", [](Invoice& i) { i.paymentTerms.clear(); }},
      {"BR-29",
       [](Invoice& i) {
         i.periodStart = DateTime{2027, 5, 28}, i.periodEnd = DateTime{2027, 5, 14};
       }},
      // The template's own figures, a cent off the computed ones.
      {"BR-CO-16", [](Invoice& i) { i.expected.due = i.due + 1; }},
      {"BR-CO-15", [](Invoice& i) { i.expected.grandTotal = i.grandTotal - 1; }},
      {"BR-CO-17",
       [](Invoice& i) {
         // Stated VAT groups are {category, rate, basis, tax}; nullopt leaves that figure
         // unchecked, so only the tax or only the basis is a cent off.
         i.expected.vat = {{"S", 1900, std::nullopt, i.vat[1].tax + 1}};
       }},
      {"BR-S-8",
       [](Invoice& i) {
         i.expected.vat = {{"S", 700, i.vat[0].basis - 1, std::nullopt}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Invoice inv = Valid();
    c.breakIt(inv);
    // Amounts are recomputed after the edit, so only the rule under test breaks and the stated
    // figures are compared against fresh totals.
    ComputeAmounts(inv);
    try {
      CheckRules(inv);
      ADD_FAILURE() << "no rule broken";
    } catch (const EInvoiceError& e) {
      EXPECT_EQ(e.Rule(), c.rule) << e.what();
      // rfind at position 0 checks that the message begins with the German prefix followed by the
      // rule id.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("E-Rechnung ungültig (") + c.rule + "): ", 0), 0u) << e.what();
    }
  }
  // Stated figures that match are no fault; a fully paid invoice needs no terms.
  Invoice inv = Valid();
  inv.expected.due = inv.due;
  inv.expected.vat = {{"S", 1900, inv.vat[1].basis, inv.vat[1].tax}};
  EXPECT_NO_THROW(CheckRules(inv));
  // Paying the whole grand total in advance brings the due amount to 0, and with nothing due
  // neither payment terms nor an IBAN are required.
  inv.prepaid = inv.grandTotal;
  inv.paymentTerms.clear();
  inv.iban.clear();
  // The stated figures are cleared, because the stated due amount would no longer match the
  // recomputed 0.
  inv.expected = {};
  ComputeAmounts(inv);
  EXPECT_EQ(inv.due, 0);
  EXPECT_NO_THROW(CheckRules(inv));
}

// Texts from the database or a script reach the XML well-formed: markup
// escaped, control characters dropped, a character cut in two replaced.
TEST(CiiWriter, TextsAreEscapedAndStayWellFormedUtf8) {
  Invoice inv = Valid();
  // Markup, two control bytes, a lone lead byte and a sequence cut off at the end; the expected
  // text has the controls dropped and each broken piece replaced, the cut-off end once per byte.
  inv.buyer.name = std::string("M\xC3\xBCller <&> \"Co\"\x01\x07 \xC3 Ende \xE2\x82");
  // CR comes out as a character reference, LF stays literal, and a complete four-byte sequence
  // passes through untouched.
  inv.lines[0].name = "Flug\r\nHamburg \xF0\x9F\x9B\xAB";
  const std::string xml = WriteCii(inv);
  EXPECT_NE(
      xml.find("<ram:Name>Müller &lt;&amp;&gt; &quot;Co&quot; \xEF\xBF\xBD Ende \xEF\xBF\xBD\xEF\xBF\xBD</ram:Name>"),
      std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<ram:Name>Flug&#13;\nHamburg \xF0\x9F\x9B\xAB</ram:Name>"), std::string::npos);
  // Amounts in the XML: the line net with two decimals, the quantity 2 with none, and the unit
  // price as 242.86.
  EXPECT_NE(xml.find("<ram:LineTotalAmount>485.72</ram:LineTotalAmount>"), std::string::npos);
  EXPECT_NE(xml.find("<ram:BilledQuantity unitCode=\"C62\">2</ram:BilledQuantity>"), std::string::npos);
  EXPECT_NE(xml.find("<ram:ChargeAmount>242.86</ram:ChargeAmount>"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::report::einvoice
