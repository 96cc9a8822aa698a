// Bar codes and 2-D codes through libzint, as filled rectangles (the
// modules) so that every exporter draws them as vectors: sharp in a PDF at
// any zoom, whole pixels in raster output. Also the text of the SEPA
// payment code (EPC QR code, "GiroCode").
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "report/engine/ReportError.h"

namespace tarvo::report {

// Data the symbology cannot encode; what() says why (zint's reason).
class EBarcodeError : public EReportError {
 public:
  using EReportError::EReportError;
};

enum class Symbology {
  Code128,
  Ean13,
  Qr,
  DataMatrix,
  GiroCode  // a QR code with error correction M and the data as bytes (UTF-8)
};

// "code128", "ean13", "qr", "datamatrix", "girocode"; letter case ignored.
// Raises std::invalid_argument for any other name.
Symbology ParseSymbology(const std::string& name);

struct BarcodeModule {
  double x, y, w, h;  // in symbol units, from the symbol's top left corner
};

// A symbol with its quiet zones: `width` by `height` units, dark modules.
struct BarcodeSymbol {
  double width = 0, height = 0;
  std::vector<BarcodeModule> modules;
  bool twoDimensional = false;  // scaled evenly; linear codes fill their box
};

// Encodes UTF-8 `data`. EAN-13 takes 12 digits (the check digit is added) or
// 13 with a correct check digit. Raises EBarcodeError for empty data and for
// data the symbology cannot encode (letters in EAN-13, too long for a QR
// code, ...). Thread-safe.
BarcodeSymbol EncodeBarcode(Symbology symbology, const std::string& data);

// The EPC QR code text (version 002, UTF-8, SEPA credit transfer) for a
// payment of `amount` euros to `iban` (blanks removed; BIC may be empty)
// of `recipient` with the unstructured remittance `reference`. Raises
// std::invalid_argument for a missing or too long recipient (70), IBAN (34)
// or reference (140), an amount outside 0.01 to 999,999,999.99 or an
// implausible IBAN or BIC.
std::string GiroCodeText(const std::string& iban, const std::string& bic, const std::string& recipient, double amount,
                         const std::string& reference);

}  // namespace tarvo::report
