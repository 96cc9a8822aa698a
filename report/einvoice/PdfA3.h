// The hybrid e-invoice: the prepared report as PDF/A-3b with the invoice's
// XML embedded (Factur-X 1.0 / ZUGFeRD 2.x).
//
// QPdfWriter writes the pages in its PDF/A mode: every font embedded, no
// transparency, an sRGB output intent with its ICC profile, our XMP
// metadata (pdfaid part 3, conformance B, the Factur-X properties with
// their extension schema). Its objects are then written once more, with
// what Qt has no words for: the XML as an embedded file stream (text/xml, with its
// modification date and size), its /Filespec dictionary with
// /AFRelationship, the catalog's /AF and /Names, and document information
// that matches the XMP. The file is not encrypted: PDF/A forbids it.
#pragma once

#include <string>

#include "report/engine/Export.h"
#include "report/engine/Prepared.h"

namespace tarvo::report::einvoice {

struct FacturX {
  std::string fileName = "factur-x.xml";      // fx:DocumentFileName
  std::string conformanceLevel = "EN 16931";  // fx:ConformanceLevel
  std::string version = "1.0";                // fx:Version
  std::string relationship = "Alternative";   // /AFRelationship (Germany: Alternative; EN 16931 also Data)
};

// The PDF bytes; raises EExportError.
std::string RenderPdfA3(const PreparedReport& report, const DocumentInfo& info, const std::string& xml,
                        const FacturX& fx = {});

// `pdf` (as QPdfWriter writes it: one cross-reference table, no object
// streams) written again with the additions described above, for a
// document created at `isoUtc` (YYYY-MM-DDThh:mm:ss). Raises EExportError
// for a PDF not laid out that way. Exposed for the tests.
std::string AttachInvoice(const std::string& pdf, const DocumentInfo& info, const std::string& xml, const FacturX& fx,
                          const std::string& isoUtc);

// The XMP packet of such a document.
std::string FacturXMetadata(const DocumentInfo& info, const FacturX& fx, const std::string& isoUtc);

}  // namespace tarvo::report::einvoice
