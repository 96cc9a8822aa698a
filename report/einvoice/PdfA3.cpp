/*
 * Turns a PDF painted in PDF/A mode into a hybrid e-invoice with the XML embedded. RenderPdfA3
 * takes one UTC timestamp, builds the XMP from it for PaintPdf, and passes the painted bytes with
 * that timestamp to AttachInvoice, so the XMP dates, the /Info dates and the file's /ModDate all
 * agree. AttachInvoice reads the last trailer and its cross-reference table, copies the in-use
 * objects byte for byte in offset order except the catalog and /Info, writes those two anew,
 * appends the compressed XML and its /Filespec as objects /Size and /Size+1, and ends with a new
 * table and trailer. Any layout it cannot read raises EExportError.
 */
#include "report/einvoice/PdfA3.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "report/engine/PdfExport.h"
#include "report/engine/RichText.h"

namespace tarvo::report::einvoice {

namespace {

// Every failure here raises EExportError behind one German prefix; because it is noreturn, callers
// can use it as a guard without an else.
[[noreturn]] void Fail(const std::string& why) { throw EExportError("PDF/A-3 kann nicht geschrieben werden: " + why); }

// XML character data: control characters other than tab and line feed
// left out, markup characters escaped.
std::string XmlText(const std::string& s) {
  // Bytes from 0x20 up are kept, so multi-byte UTF-8 passes whole; every byte below that, CR
  // included, is dropped except tab and LF, since most of them may not appear in XML 1.0 at all.
  std::string kept;
  kept.reserve(s.size());
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') kept += c;
  return EscapeHtmlText(kept);
}

// A PDF text string: printable ASCII as a literal string, anything else
// UTF-16BE with its byte order mark, as hex.
std::string PdfText(const std::string& utf8) {
  bool plain = true;
  // Bytes from 0x7F up fail this test whether char is signed or not, so a single non-ASCII or
  // control byte sends the whole string to the hex form: factur-x.xml stays literal, Müller does
  // not.
  for (char c : utf8) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain) {
    std::string out = "(";
    for (char c : utf8) {
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    return out + ")";
  }
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "<FEFF";
  // Each UTF-16 code unit becomes four hex digits after the FEFF mark; a character outside the
  // basic plane comes out as its two surrogate units.
  for (char16_t ch : QString::fromStdString(utf8).toStdU16String())
    for (int shift : {12, 8, 4, 0}) out += digits[(ch >> shift) & 0xF];
  return out + ">";
}

// "D:YYYYMMDDhhmmssZ" of "YYYY-MM-DDThh:mm:ss".
std::string PdfDate(const std::string& iso) {
  // Only the digits survive, so 2027-01-01T00:00:00 becomes (D:20270101000000Z).
  std::string d = "D:";
  for (char c : iso)
    if (c >= '0' && c <= '9') d += c;
  return "(" + d + "Z)";
}

std::string NowIsoUtc() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // UTC, to match the Z that PdfDate and FacturXMetadata append; whole seconds are the finest
  // unit.
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  return b;
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// The text of object `number` from "N 0 obj" to "endobj" (exclusive).
std::string ObjectBody(const std::string& pdf, int number) {
  // The leading newline keeps 12 0 obj from matching inside 112 0 obj and requires the object to
  // begin a line; the first match wins.
  const std::string head = "\n" + std::to_string(number) + " 0 obj";
  size_t at = pdf.find(head);
  if (at == std::string::npos) Fail("Objekt " + std::to_string(number) + " fehlt");
  at += head.size();
  const size_t end = pdf.find("endobj", at);
  if (end == std::string::npos) Fail("Objekt " + std::to_string(number) + " ohne Ende");
  return pdf.substr(at, end - at);
}

// The number of the reference after `key` in `dict` ("/Root 6 0 R" -> 6).
int ReferenceAfter(const std::string& dict, const std::string& key) {
  const size_t at = dict.find(key);
  // 0 stands for an absent key or no digits after it, and callers treat it as missing; only the
  // first occurrence of the key is read.
  if (at == std::string::npos) return 0;
  size_t p = at + key.size();
  while (p < dict.size() && IsSpace(dict[p])) ++p;
  int n = 0;
  while (p < dict.size() && dict[p] >= '0' && dict[p] <= '9') n = n * 10 + (dict[p++] - '0');
  return n;
}

}  // namespace

std::string FacturXMetadata(const DocumentInfo& info, const FacturX& fx, const std::string& isoUtc) {
  const std::string date = isoUtc + "Z";
  // One entry of the extension schema; each fx property written below is declared here as external
  // Text, since PDF/A requires a schema for properties outside its predefined ones.
  auto property = [](const char* name, const char* description) {
    return std::string("<rdf:li rdf:parseType=\"Resource\"><pdfaProperty:name>") + name +
           "</pdfaProperty:name><pdfaProperty:valueType>Text</pdfaProperty:valueType>"
           "<pdfaProperty:category>external</pdfaProperty:category><pdfaProperty:description>" +
           description + "</pdfaProperty:description></rdf:li>";
  };
  // Every value taken from the document information or the Factur-X settings passes through
  // XmlText, so markup in a title or file name stays text.
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">"
         "<pdfaid:part>3</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance></rdf:Description>\n"
         "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
         "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
         XmlText(info.title) +
         "</rdf:li></rdf:Alt></dc:title>"
         "<dc:creator><rdf:Seq><rdf:li>" +
         XmlText(info.author) +
         "</rdf:li></rdf:Seq></dc:creator>"
         "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
         XmlText(info.subject) +
         "</rdf:li></rdf:Alt></dc:description></rdf:Description>\n"
         "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">"
         "<pdf:Producer>TARVOreport</pdf:Producer></rdf:Description>\n"
         "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">"
         "<xmp:CreatorTool>" +
         XmlText(info.creator) + "</xmp:CreatorTool><xmp:CreateDate>" + date + "</xmp:CreateDate><xmp:ModifyDate>" +
         date + "</xmp:ModifyDate></rdf:Description>\n" +
         "<rdf:Description rdf:about=\"\" xmlns:fx=\"urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#\">"
         "<fx:DocumentType>INVOICE</fx:DocumentType><fx:DocumentFileName>" +
         XmlText(fx.fileName) + "</fx:DocumentFileName><fx:Version>" + XmlText(fx.version) +
         "</fx:Version><fx:ConformanceLevel>" + XmlText(fx.conformanceLevel) +
         "</fx:ConformanceLevel></rdf:Description>\n"
         "<rdf:Description rdf:about=\"\" xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\""
         " xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\""
         " xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\">\n"
         "<pdfaExtension:schemas><rdf:Bag><rdf:li rdf:parseType=\"Resource\">\n"
         "<pdfaSchema:schema>Factur-X PDFA Extension Schema</pdfaSchema:schema>\n"
         "<pdfaSchema:namespaceURI>urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#</pdfaSchema:namespaceURI>\n"
         "<pdfaSchema:prefix>fx</pdfaSchema:prefix>\n"
         "<pdfaSchema:property><rdf:Seq>\n" +
         property("DocumentFileName", "Name of the embedded XML invoice file") + property("DocumentType", "INVOICE") +
         property("Version", "Version of the XML schema") + property("ConformanceLevel", "Profile of the XML invoice") +
         "</rdf:Seq></pdfaSchema:property>\n"
         "</rdf:li></rdf:Bag></pdfaExtension:schemas>\n"
         "</rdf:Description>\n"
         "</rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end=\"w\"?>";
}

std::string AttachInvoice(const std::string& pdf, const DocumentInfo& info, const std::string& xml, const FacturX& fx,
                          const std::string& isoUtc) {
  if (pdf.rfind("%PDF-1.", 0) != 0 || pdf.size() < 9) Fail("keine PDF-Datei");
  // Only the last startxref and trailer are read, which fits a file with a single cross-reference
  // table.
  const size_t sx = pdf.rfind("startxref");
  const size_t tr = pdf.rfind("trailer");
  if (sx == std::string::npos || tr == std::string::npos || tr > sx) Fail("kein Trailer");
  const std::string trailer = pdf.substr(tr, sx - tr);
  const int size = ReferenceAfter(trailer, "/Size");
  const int root = ReferenceAfter(trailer, "/Root");
  const int infoObject = ReferenceAfter(trailer, "/Info");
  const size_t idAt = trailer.find("/ID");
  // The cap on /Size bounds the offsets vector that is sized from it below.
  if (size <= 0 || size > 10000000 || root <= 0 || infoObject <= 0 || idAt == std::string::npos)
    Fail("Trailer unvollständig");
  const size_t idEnd = trailer.find(']', idAt);
  if (idEnd == std::string::npos) Fail("Trailer unvollständig");
  // The /ID entry is carried as text, brackets included, into the new trailer.
  const std::string id = trailer.substr(idAt, idEnd + 1 - idAt);

  // The objects by the cross-reference table: each from its offset to the
  // next object's (or the table).
  size_t p = sx + 9;
  while (p < pdf.size() && IsSpace(pdf[p])) ++p;
  const size_t xrefAt = static_cast<size_t>(std::strtoull(pdf.c_str() + p, nullptr, 10));
  // startxref must point before the trailer and at the word xref; the table is then read up to the
  // trailer.
  if (xrefAt >= tr || pdf.compare(xrefAt, 4, "xref") != 0) Fail("Querverweis unlesbar");
  std::vector<std::pair<size_t, int>> byOffset;
  {
    p = xrefAt + 4;
    char* end = nullptr;
    // Each pass reads one subsection: a first object number and a count, then that many entries of
    // offset, generation and kind.
    while (true) {
      while (p < tr && IsSpace(pdf[p])) ++p;
      if (p >= tr) break;
      if (pdf.compare(p, 7, "trailer") == 0) break;
      const char* const begin = pdf.c_str() + p;
      const long first = std::strtol(begin, &end, 10);
      const long count = std::strtol(end, &end, 10);
      // Every subsection moves on, or the table is no table.
      if (end == begin || first < 0 || count <= 0 || first + count > size) Fail("Querverweis unlesbar");
      p = static_cast<size_t>(end - pdf.c_str());
      for (long k = 0; k < count; ++k) {
        const char* const entry = pdf.c_str() + p;
        const unsigned long long offset = std::strtoull(entry, &end, 10);
        if (end == entry) Fail("Querverweis unlesbar");
        // The generation is skipped; every copied object is listed with generation 0 in the new
        // table.
        std::strtoul(end, &end, 10);  // generation
        while (*end == ' ') ++end;
        const char kind = *end++;
        p = static_cast<size_t>(end - pdf.c_str());
        if (p >= tr || (kind != 'n' && kind != 'f')) Fail("Querverweis unlesbar");
        if (kind == 'n') {
          // An in-use offset must lie after the header and before the table, so each copied slice
          // stays inside the object area.
          if (offset == 0 || offset >= xrefAt) Fail("Querverweis unlesbar");
          byOffset.emplace_back(static_cast<size_t>(offset), static_cast<int>(first + k));
        }
      }
    }
  }
  // Sorted by offset, each object runs from its own offset to the next one's and the last one to
  // the table: with objects at 15 and 120 and the table at 900, they span 15 to 120 and 120 to
  // 900.
  std::sort(byOffset.begin(), byOffset.end());

  // The catalog, extended by /Names and /AF.
  std::string catalog = ObjectBody(pdf, root);
  const size_t open = catalog.find("<<");
  const size_t close = catalog.rfind(">>");
  // The catalog is cut to the text between its first << and its last >>, so the new keys land
  // inside the dictionary before it is closed again.
  if (open == std::string::npos || close == std::string::npos || close < open) Fail("Katalog unlesbar");
  if (catalog.find("/Names") != std::string::npos || catalog.find("/AF") != std::string::npos)
    Fail("Katalog hat schon Anhänge");
  // The table only covers numbers below /Size, so /Size and /Size + 1 are the first free numbers,
  // used for the file stream and its /Filespec.
  const int fileObject = size, specObject = size + 1;
  catalog = catalog.substr(open, close - open) + " /Names << /EmbeddedFiles << /Names [" + PdfText(fx.fileName) + " " +
            std::to_string(specObject) + " 0 R] >> >> /AF [" + std::to_string(specObject) + " 0 R] >>";

  QByteArray packed = qCompress(QByteArray::fromStdString(xml), 9);
  if (packed.size() < 4) Fail("Kompression");
  // qCompress puts the uncompressed length in four bytes ahead of the zlib stream; without them,
  // the rest is what /FlateDecode reads.
  const std::string deflated(packed.constData() + 4, static_cast<size_t>(packed.size() - 4));  // zlib stream

  // PDF/A-3 is PDF 1.7.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  out.reserve(pdf.size() + deflated.size() + 2048);
  // Indexed by object number; a slot left at 0 becomes a free entry in the new table.
  std::vector<size_t> offsets(static_cast<size_t>(size + 2), 0);
  auto object = [&](int number, const std::string& body) {
    offsets[static_cast<size_t>(number)] = out.size();
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  };
  for (size_t i = 0; i < byOffset.size(); ++i) {
    const auto [offset, number] = byOffset[i];
    // The catalog and /Info are written anew below, so their old bytes are left out.
    if (number == root || number == infoObject) continue;
    const size_t end = i + 1 < byOffset.size() ? byOffset[i + 1].first : xrefAt;
    offsets[static_cast<size_t>(number)] = out.size();
    out.append(pdf, offset, end - offset);
    // Each object ends with a newline so that the next one starts a line.
    if (out.back() != '\n') out += '\n';
  }
  object(root, catalog);
  // The document information is rebuilt from the same fields and timestamp as the XMP, so the two
  // agree.
  object(infoObject, "<< /Title " + PdfText(info.title) + " /Author " + PdfText(info.author) + " /Subject " +
                         PdfText(info.subject) + " /Creator " + PdfText(info.creator) + " /Producer " +
                         PdfText("TARVOreport") + " /CreationDate " + PdfDate(isoUtc) + " /ModDate " + PdfDate(isoUtc) +
                         " >>");
  // #2F is an escaped slash, so the subtype reads as /text/xml; /Params /Size is the XML's length
  // before compression and /Length the deflated stream's.
  object(fileObject, "<< /Type /EmbeddedFile /Subtype /text#2Fxml /Params << /Size " + std::to_string(xml.size()) +
                         " /ModDate " + PdfDate(isoUtc) + " >> /Filter /FlateDecode /Length " +
                         std::to_string(deflated.size()) + " >>\nstream\n" + deflated + "\nendstream");
  object(specObject, "<< /Type /Filespec /F " + PdfText(fx.fileName) + " /UF " + PdfText(fx.fileName) + " /Desc " +
                         PdfText("Rechnung (Factur-X / ZUGFeRD)") + " /AFRelationship /" + fx.relationship +
                         " /EF << /F " + std::to_string(fileObject) + " 0 R /UF " + std::to_string(fileObject) +
                         " 0 R >> >>");
  const size_t xref = out.size();
  // Object 0 heads the free list with generation 65535; each entry is a ten-digit offset, a
  // five-digit generation and n or f, which comes to 20 bytes with the trailing space and LF.
  out += "xref\n0 " + std::to_string(size + 2) + "\n0000000000 65535 f \n";
  char line[40];
  for (int n = 1; n < size + 2; ++n) {
    const size_t at = offsets[static_cast<size_t>(n)];
    // Numbers with no object written, because they were free in the input or never used, are
    // listed as free.
    if (at == 0)
      std::snprintf(line, sizeof line, "%010d %05d f \n", 0, 1);
    else
      std::snprintf(line, sizeof line, "%010zu %05d n \n", at, 0);
    out += line;
  }
  // The trailer keeps the root and /Info numbers and the original /ID, and startxref points at the
  // table just written.
  out += "trailer\n<< /Size " + std::to_string(size + 2) + " /Root " + std::to_string(root) + " 0 R /Info " +
         std::to_string(infoObject) + " 0 R " + id + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string RenderPdfA3(const PreparedReport& report, const DocumentInfo& info, const std::string& xml,
                        const FacturX& fx) {
  // One timestamp serves both the XMP and AttachInvoice, so every date in the file agrees.
  const std::string now = NowIsoUtc();
  // PaintPdf runs in its A1b flavour with the Factur-X XMP packet, and the attachment that PDF/A-3
  // allows is added afterwards.
  const std::string pdf = PaintPdf(report, info, PdfFlavour::A1b, FacturXMetadata(info, fx, now));
  return AttachInvoice(pdf, info, xml, fx, now);
}

}  // namespace tarvo::report::einvoice
