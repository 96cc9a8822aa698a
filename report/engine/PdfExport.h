// PDF through QPdfWriter: fonts embedded as subsets, one PDF page per
// prepared page. FinishPdf then rewrites Qt's output: the document
// information of DocumentInfo (Qt has no author or subject field), PDF
// version 1.7 and protection (AES-256, security handler revision 6, with
// OpenSSL) that allows printing, changing, copying and annotating, with no
// password to open the document. Every string and stream is encrypted with
// a new random file key per document.
#pragma once

#include <string>

#include "report/engine/Export.h"

namespace tarvo::report {

class PdfExporter : public IExporter {
 public:
  void Export(const PreparedReport& report, const std::string& path, const DocumentInfo& info) override;
  // The PDF bytes without writing a file.
  static std::string Render(const PreparedReport& report, const DocumentInfo& info);
};

// Which PDF QPdfWriter writes: version 1.6, or PDF/A-1b.
enum class PdfFlavour { Pdf16, A1b };

// Qt's PDF of the prepared pages, before any finishing: one PDF page per
// prepared page at that page's size (one empty page for a report without
// pages), creator and title of `info`, and `xmp`, when not empty, as the
// document's XMP metadata. Raises EExportError when painting cannot begin.
std::string PaintPdf(const PreparedReport& report, const DocumentInfo& info, PdfFlavour flavour,
                     const std::string& xmp = {});

// Finishes a PDF as described above and returns the new bytes. Reads the
// layout QPdfWriter writes: one cross-reference table, no object streams,
// no encryption. Raises EExportError when `pdf` cannot be read that way.
std::string FinishPdf(const std::string& pdf, const std::string& author, const std::string& subject);

// The password hash of PDF security handler revision 6 (ISO 32000-2,
// algorithm 2.B): the 32 bytes for `password` (UTF-8), an 8-byte `salt`
// and the user data (/U for the owner's hashes, else empty).
std::string PdfPasswordHashR6(const std::string& password, const std::string& salt, const std::string& userData);

}  // namespace tarvo::report
