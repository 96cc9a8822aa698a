// The worker's two e-invoice formats: "zugferd" (the rendered document as
// PDF/A-3b with the invoice's CII XML embedded) and "cii" (the XML alone).
// Both evaluate the template's <einvoice> declaration on the prepared
// report; a broken business rule fails the export (EInvoiceError) before
// any file is written.
#pragma once

#include <string>

#include "common/FormatSettings.h"
#include "report/engine/Export.h"

namespace tarvo::report {
class ReportEngine;
}

namespace tarvo::report::einvoice {

// True for "ZUGFERD" and "CII" (upper case).
bool IsEInvoiceFormat(const std::string& upperFormat);

// Writes the file of `upperFormat` for the engine's prepared report to
// `path` (complete or not at all). Raises EInvoiceError, ETemplateError,
// EScriptError or EExportError.
void ExportEInvoice(const std::string& upperFormat, ReportEngine& engine, const FormatSettings& fs,
                    const std::string& path, const DocumentInfo& info);

}  // namespace tarvo::report::einvoice
