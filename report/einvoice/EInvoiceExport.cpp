/*
 * Builds and checks the invoice from the engine's report first, so a broken rule or a failing
 * expression stops the export before any file is written. Then it writes the CII XML alone for
 * "CII", or embedded in a PDF/A-3 of the prepared pages for any other format.
 */
#include "report/einvoice/EInvoiceExport.h"

#include "report/einvoice/CiiWriter.h"
#include "report/einvoice/Declaration.h"
#include "report/einvoice/PdfA3.h"
#include "report/engine/Layout.h"

namespace tarvo::report::einvoice {

bool IsEInvoiceFormat(const std::string& upperFormat) { return upperFormat == "ZUGFERD" || upperFormat == "CII"; }

void ExportEInvoice(const std::string& upperFormat, ReportEngine& engine, const FormatSettings& fs,
                    const std::string& path, const DocumentInfo& info) {
  const Invoice invoice = BuildInvoice(engine, fs);
  const std::string xml = WriteCii(invoice);
  if (upperFormat == "CII") {
    WriteFileAtomically(path, xml);
    return;
  }
  WriteFileAtomically(path, RenderPdfA3(engine.Prepared(), info, xml));
}

}  // namespace tarvo::report::einvoice
