#include "report/engine/PdfExport.h"

#include <QBuffer>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>

#include "report/engine/PagePainter.h"

namespace tarvo::report {

std::string FinishPdf(const std::string& pdf, const std::string& author, const std::string& subject) {
  try {
    QPDF doc;
    doc.setSuppressWarnings(true);
    doc.processMemoryFile("report.pdf", pdf.data(), pdf.size());
    QPDFObjectHandle trailer = doc.getTrailer();
    QPDFObjectHandle info = trailer.getKey("/Info");
    if (!info.isDictionary()) {
      info = doc.makeIndirectObject(QPDFObjectHandle::newDictionary());
      trailer.replaceKey("/Info", info);
    }
    info.replaceKey("/Author", QPDFObjectHandle::newUnicodeString(author));
    info.replaceKey("/Subject", QPDFObjectHandle::newUnicodeString(subject));
    QPDFWriter w(doc);
    w.setOutputMemory();
    w.setStaticID(false);
    // AES-256, no user or owner password: anyone may open the document;
    // printing, changing, copying and annotating are allowed.
    w.setR6EncryptionParameters("", "", /*accessibility*/ true, /*extract*/ true, /*assemble*/ false,
                                /*annotate_and_form*/ true, /*form_filling*/ true, /*modify_other*/ true,
                                qpdf_r3p_full, /*encrypt_metadata*/ true);
    w.setMinimumPDFVersion("1.7");
    w.write();
    std::shared_ptr<Buffer> out = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
  } catch (const std::exception& e) {
    throw EExportError(std::string("PDF kann nicht fertiggestellt werden: ") + e.what());
  }
}

std::string PdfExporter::Render(const PreparedReport& report, const DocumentInfo& info) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setPdfVersion(QPagedPaintDevice::PdfVersion_1_6);
    writer.setResolution(static_cast<int>(kPaintDpi));
    writer.setCreator(QString::fromStdString(info.creator));
    writer.setTitle(QString::fromStdString(info.title));
    auto layoutFor = [](const PreparedPage& pg) {
      return QPageLayout(QPageSize(QSizeF(pg.width, pg.height), QPageSize::Millimeter),
                         QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    };
    std::vector<PreparedPage> empty(1);
    const auto& pages = report.pages.empty() ? empty : report.pages;
    writer.setPageLayout(layoutFor(pages.front()));
    QPainter painter;
    if (!painter.begin(&writer)) throw EExportError("PDF-Ausgabe kann nicht begonnen werden");
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) {
        writer.setPageLayout(layoutFor(pages[i]));
        writer.newPage();
      }
      PaintPage(painter, pages[i]);
    }
    painter.end();
  }
  return FinishPdf(buffer.data().toStdString(), info.author, info.subject);
}

void PdfExporter::Export(const PreparedReport& report, const std::string& path,
                         const DocumentInfo& info) {
  WriteFileAtomically(path, Render(report, info));
}

}  // namespace tarvo::report
