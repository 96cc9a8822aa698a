/*
 * Turns text into bar-code and 2-D code geometry through libzint, and builds the text of the SEPA
 * payment code. ParseSymbology maps a template's type name to a Symbology. EncodeBarcode checks
 * the data, sets up a zint symbol, has zint encode it into vector form and copies the dark
 * rectangles out as modules. GiroCodeText validates the payment fields and joins the EPC lines
 * that a GiroCode symbol then encodes as bytes.
 */
#include "report/engine/Barcode.h"

#include <zint.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

#include "common/TextUtil.h"

namespace tarvo::report {

namespace {

// Lets unique_ptr free the zint symbol, so every throw after ZBarcode_Create still releases it.
struct SymbolDeleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

// An empty string counts as not all digits.
bool AllDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Characters of a UTF-8 text (continuation bytes not counted).
size_t Characters(const std::string& s) {
  // Example: "Ä" is two bytes but counts once, so the limits of 70 and 140 in GiroCodeText are
  // characters, not bytes.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Symbology ParseSymbology(const std::string& name) {
  const std::string n = AsciiLower(name);
  if (n == "code128") return Symbology::Code128;
  if (n == "ean13") return Symbology::Ean13;
  if (n == "qr") return Symbology::Qr;
  if (n == "datamatrix") return Symbology::DataMatrix;
  if (n == "girocode") return Symbology::GiroCode;
  throw std::invalid_argument("Unbekannte Strichcodeart \"" + name + "\"");
}

// Length and digits are checked here so the message names the rule; thirteen digits with a wrong
// check digit pass and are left for zint to reject.
BarcodeSymbol EncodeBarcode(Symbology symbology, const std::string& data) {
  if (data.empty()) throw EBarcodeError("Keine Daten");
  if (symbology == Symbology::Ean13 && (!AllDigits(data) || (data.size() != 12 && data.size() != 13)))
    throw EBarcodeError("EAN-13 braucht 12 oder 13 Ziffern, nicht \"" + data + "\"");
  std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
  if (!s) throw EBarcodeError("Kein Speicher für den Strichcode");
  // GiroCode switches to DATA_MODE below, so its EPC lines go in as raw bytes.
  s->input_mode = UNICODE_MODE;
  s->show_hrt = 0;  // the text beside a code is the template's own text object
  s->output_options |= BARCODE_QUIET_ZONES;
  switch (symbology) {
    case Symbology::Code128:
      s->symbology = BARCODE_CODE128;
      break;
    case Symbology::Ean13:
      s->symbology = BARCODE_EANX;
      break;
    case Symbology::Qr:
      s->symbology = BARCODE_QRCODE;
      break;
    case Symbology::DataMatrix:
      s->symbology = BARCODE_DATAMATRIX;
      break;
    case Symbology::GiroCode:
      s->symbology = BARCODE_QRCODE;
      s->option_1 = 2;  // error correction level M
      s->input_mode = DATA_MODE;
      break;
  }
  // A rotation of 0 keeps the symbol upright; zint fills s->vector, a linked list of rectangles,
  // rather than a bitmap.
  const int rc = ZBarcode_Encode_and_Buffer_Vector(s.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                                   static_cast<int>(data.size()), 0);
  // Return codes below ZINT_ERROR are warnings, and the symbol is still used.
  if (rc >= ZINT_ERROR) {
    std::string why = s->errtxt;
    // zint prefixes its reasons with a number: "Error 800: ..."
    if (const size_t colon = why.find(": "); why.rfind("Error ", 0) == 0 && colon != std::string::npos)
      why = why.substr(colon + 2);
    throw EBarcodeError(why.empty() ? "Die Daten lassen sich nicht codieren" : why);
  }
  BarcodeSymbol out;
  out.twoDimensional =
      symbology == Symbology::Qr || symbology == Symbology::DataMatrix || symbology == Symbology::GiroCode;
  if (!s->vector) throw EBarcodeError("Der Strichcode hat keine Vektorform");
  out.width = s->vector->width;
  out.height = s->vector->height;
  // Only rectangles with one of the two colour values tested become modules, while width and
  // height still span the whole symbol including quiet zones.
  for (const zint_vector_rect* r = s->vector->rectangles; r; r = r->next)
    if (r->colour == -1 || r->colour == 7) out.modules.push_back({r->x, r->y, r->width, r->height});
  return out;
}

std::string GiroCodeText(const std::string& iban, const std::string& bic, const std::string& recipient, double amount,
                         const std::string& reference) {
  // Blanks are removed and letters upper-cased, so "de02 1203 0000 0000 2020 51" becomes
  // "DE02120300000000202051"; it then needs 15 to 34 characters, two letters, two digits, and only
  // letters and digits.
  std::string i;
  for (char c : iban)
    if (c != ' ') i += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (i.size() < 15 || i.size() > 34 || !std::isalpha(static_cast<unsigned char>(i[0])) ||
      !std::isalpha(static_cast<unsigned char>(i[1])) || !AllDigits(i.substr(2, 2)))
    throw std::invalid_argument("GiroCode: \"" + iban + "\" ist keine IBAN");
  for (char c : i)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      throw std::invalid_argument("GiroCode: \"" + iban + "\" ist keine IBAN");
  // An empty BIC stays empty and gives an empty BIC line.
  std::string b = Trim(bic);
  for (auto& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!b.empty() && b.size() != 8 && b.size() != 11)
    throw std::invalid_argument("GiroCode: \"" + bic + "\" ist keine BIC");
  const std::string name = Trim(recipient);
  if (name.empty() || Characters(name) > 70)
    throw std::invalid_argument("GiroCode: der Empfänger muss 1 bis 70 Zeichen lang sein");
  if (Characters(reference) > 140)
    throw std::invalid_argument("GiroCode: der Verwendungszweck darf höchstens 140 Zeichen lang sein");
  // The bound 0.005 admits every amount that rounds to at least one cent.
  if (!std::isfinite(amount) || amount < 0.005 || amount > 999999999.99)
    throw std::invalid_argument("GiroCode: der Betrag muss zwischen 0,01 und 999999999,99 liegen");
  for (const std::string* t : {&name, &reference})
    if (t->find('\n') != std::string::npos || t->find('\r') != std::string::npos)
      throw std::invalid_argument("GiroCode: Empfänger und Verwendungszweck sind einzeilig");
  char euros[32];
  // Rounding to whole cents first gives the nearest cent even where amount times 100 lies just
  // below it; for example, 0.29 gives "EUR0.29" and 1234.5 gives "EUR1234.50".
  std::snprintf(euros, sizeof euros, "EUR%.2f", std::round(amount * 100) / 100);
  // Service tag, version, character set (UTF-8), identification, BIC, name,
  // IBAN, amount, purpose, structured reference, unstructured reference.
  return "BCD\n002\n1\nSCT\n" + b + "\n" + name + "\n" + i + "\n" + euros + "\n\n\n" + reference;
}

}  // namespace tarvo::report
