// The invoice of an e-invoice (EN 16931 model): what the template's
// declaration gives, and the amounts computed from it the way the norm
// computes them. Amounts are whole cents, quantities and prices whole
// ten-thousandths, VAT rates hundredths of a per cent: no binary fractions
// reach a sum.
//
// ComputeAmounts fills every computed amount; CheckRules then refuses an
// invoice that breaks a business rule the worker can check itself, with
// the rule's number and a German sentence (EInvoiceError). Plain C++,
// single-threaded use per object.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "report/engine/ReportError.h"

namespace tarvo::report::einvoice {

// An invoice that breaks a business rule: `rule` is its number (e.g.
// "BR-CO-15"), what() "E-Rechnung ungültig (RULE): sentence".
class EInvoiceError : public EReportError {
 public:
  EInvoiceError(const std::string& rule, const std::string& sentence);
  const std::string& Rule() const { return rule_; }

 private:
  std::string rule_;
};

// Scales of the fixed-point numbers.
constexpr int64_t kCent = 100;       // amounts: 1.00 = 100
constexpr int64_t kQuantum = 10000;  // quantities and prices: 1.0000 = 10000
constexpr int64_t kRateScale = 100;  // VAT rates: 19 % = 1900

// Rounds a/b to the nearest whole number, halves away from zero.
int64_t RoundDiv(__int128 a, __int128 b);
// A decimal number rounded to `scale` (100: cents); raises
// std::invalid_argument for text that is no number or a value out of range.
int64_t ToFixed(double value, int64_t scale);
// "1234.50" for 123450 at scale 100; `minDecimals` digits at least, trailing
// zeros beyond them dropped (prices, quantities).
std::string FixedText(int64_t value, int64_t scale, int minDecimals);

struct Party {
  std::string name;          // BT-27 / BT-44
  std::string street;        // BT-35 / BT-50
  std::string postcode;      // BT-38 / BT-53
  std::string city;          // BT-37 / BT-52
  std::string country;       // BT-40 / BT-55, ISO 3166-1 alpha-2
  std::string vatId;         // BT-31 / BT-48
  std::string taxNumber;     // BT-32 (seller only)
  std::string email;         // BT-34 / BT-49 electronic address (scheme EM)
  std::string contactName;   // BT-41
  std::string contactPhone;  // BT-42
  std::string contactEmail;  // BT-43
  std::string id;            // BT-29 / BT-46
};

struct Line {
  std::string id;        // BT-126
  std::string name;      // BT-153
  std::string note;      // BT-127
  int64_t quantity = 0;  // BT-129, ten-thousandths
  std::string unitCode;  // BT-130 (UN/ECE Rec 20, e.g. C62, DAY, HUR)
  int64_t price = 0;     // BT-146, ten-thousandths
  std::string category;  // BT-151 (S, Z, E, AE, K, G, O)
  int64_t rate = -1;     // BT-152, hundredths of a per cent; -1: none given
  int64_t net = 0;       // BT-131, computed: quantity × price, to the cent
};

// A document level allowance (BG-20) or charge (BG-21).
struct AllowanceCharge {
  bool charge = false;
  int64_t amount = 0;      // BT-92 / BT-99
  std::string reason;      // BT-97 / BT-104
  std::string reasonCode;  // BT-98 / BT-105
  std::string category;    // BT-95 / BT-102
  int64_t rate = -1;       // BT-96 / BT-103
};

// One row of the VAT breakdown (BG-23), computed.
struct VatBreakdown {
  std::string category;         // BT-118
  int64_t rate = 0;             // BT-119
  int64_t basis = 0;            // BT-116
  int64_t tax = 0;              // BT-117
  std::string exemptionReason;  // BT-120
};

// Figures the template states itself and expects the computed ones to
// equal (so that what it prints by its own arithmetic cannot differ from
// the XML); each is checked when given.
struct Expected {
  std::optional<int64_t> lineTotal, taxBasis, tax, grandTotal, due;
  struct Vat {
    std::string category;
    int64_t rate = 0;
    std::optional<int64_t> basis, tax;
  };
  std::vector<Vat> vat;
};

struct Invoice {
  std::string number;                    // BT-1
  std::string typeCode = "380";          // BT-3
  std::optional<DateTime> issueDate;     // BT-2
  std::string currency = "EUR";          // BT-5
  std::string note;                      // BT-22
  std::string buyerReference;            // BT-10
  std::optional<DateTime> periodStart;   // BT-73
  std::optional<DateTime> periodEnd;     // BT-74
  std::optional<DateTime> deliveryDate;  // BT-72
  Party seller, buyer;
  std::vector<Line> lines;
  std::vector<AllowanceCharge> allowanceCharges;
  // Exemption reasons (BT-120) by VAT category, for E, AE, K, G, O.
  std::vector<std::pair<std::string, std::string>> exemptionReasons;
  std::string paymentMeansCode = "58";  // BT-81 (58: SEPA credit transfer)
  std::string iban;                     // BT-84
  std::string bic;                      // BT-86
  std::string accountName;              // BT-85
  std::string paymentReference;         // BT-83
  std::string paymentTerms;             // BT-20
  std::optional<DateTime> dueDate;      // BT-9
  int64_t prepaid = 0;                  // BT-113
  Expected expected;

  // Computed by ComputeAmounts.
  std::vector<VatBreakdown> vat;
  int64_t lineTotal = 0;   // BT-106
  int64_t allowances = 0;  // BT-107
  int64_t charges = 0;     // BT-108
  int64_t taxBasis = 0;    // BT-109
  int64_t taxTotal = 0;    // BT-110
  int64_t grandTotal = 0;  // BT-112
  int64_t due = 0;         // BT-115
};

// The line's net amount: quantity × price, rounded to the cent.
int64_t LineNet(int64_t quantity, int64_t price);

// Fills the computed amounts: line nets; per VAT category and rate the
// basis (line nets plus charges less allowances) and the tax (basis × rate,
// rounded to the cent); the sums BT-106 to BT-115.
void ComputeAmounts(Invoice& invoice);

// Raises EInvoiceError for the first business rule the invoice breaks
// among those the worker checks (listed in docs/einvoice.md).
void CheckRules(const Invoice& invoice);

}  // namespace tarvo::report::einvoice
