// The hybrid PDF read back by qpdf, a reader of its own: what a receiving
// accounts-payable system looks for (not encrypted, PDF 1.7, the XML as an
// associated file of the document, the XMP's PDF/A and Factur-X
// properties, the output intent) and document information that matches
// the XMP.
#include "report/einvoice/PdfA3.h"

// qpdf: its own shared pointers only, no PointerHolder compatibility.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>

#include <gtest/gtest.h>

#include "report/engine/Layout.h"
#include "report/engine/TextMeasure.h"

namespace tarvo::report::einvoice {
namespace {

class NoData : public IDataProvider {
 public:
  Table Query(const std::string&, const std::vector<BoundParam>&) override { return {}; }
};

std::string StreamData(QPDFObjectHandle stream) {
  auto buffer = stream.getStreamData(qpdf_dl_generalized);
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

TEST(PdfA3, TheInvoiceTravelsAsAnAssociatedFileOfAnUnencryptedDocument) {
  EnsureGuiApplication();
  ReportDef def = ReadTemplate(R"X(<report name="Probe"><page>
    <band type="title" height="10"><text width="100" height="6">Rechnung Süß &amp; Co</text></band>
    </page></report>)X",
                               nullptr);
  NoData data;
  FormatSettings fs = FormatSettings::German();
  ReportEngine engine(def, data, fs, nullptr);
  ASSERT_TRUE(engine.Prepare());
  const DocumentInfo info{"Titel (1) \\ zwei", "Müller & Söhne", "PDF Dokument", "FastReport"};
  const std::string xml = "<?xml version=\"1.0\"?><rsm:CrossIndustryInvoice>Süß</rsm:CrossIndustryInvoice>\n";
  const std::string pdf = RenderPdfA3(engine.Prepared(), info, xml);

  QPDF q;
  q.setSuppressWarnings(true);
  ASSERT_NO_THROW(q.processMemoryFile("hybrid.pdf", pdf.data(), pdf.size()));
  EXPECT_FALSE(q.isEncrypted());
  EXPECT_EQ(q.getPDFVersion(), "1.7");
  EXPECT_FALSE(q.anyWarnings());
  QPDFObjectHandle root = q.getRoot();
  // The /Filespec dictionary: in the catalog's /AF and in its name tree.
  QPDFObjectHandle af = root.getKey("/AF");
  ASSERT_TRUE(af.isArray());
  ASSERT_EQ(af.getArrayNItems(), 1);
  QPDFObjectHandle filespec = af.getArrayItem(0);
  EXPECT_EQ(filespec.getKey("/Type").getName(), "/Filespec");
  EXPECT_EQ(filespec.getKey("/AFRelationship").getName(), "/Alternative");
  EXPECT_EQ(filespec.getKey("/F").getUTF8Value(), "factur-x.xml");
  EXPECT_EQ(filespec.getKey("/UF").getUTF8Value(), "factur-x.xml");
  QPDFObjectHandle names = root.getKey("/Names").getKey("/EmbeddedFiles").getKey("/Names");
  ASSERT_EQ(names.getArrayNItems(), 2);
  EXPECT_EQ(names.getArrayItem(0).getUTF8Value(), "factur-x.xml");
  EXPECT_EQ(names.getArrayItem(1).getObjGen(), filespec.getObjGen());
  QPDFObjectHandle file = filespec.getKey("/EF").getKey("/F");
  EXPECT_EQ(StreamData(file), xml);
  EXPECT_EQ(file.getDict().getKey("/Subtype").getName(), "/text/xml");
  EXPECT_EQ(file.getDict().getKey("/Params").getKey("/Size").getIntValue(), static_cast<long long>(xml.size()));
  const std::string modDate = file.getDict().getKey("/Params").getKey("/ModDate").getUTF8Value();
  // The XMP: PDF/A-3b, the Factur-X properties with their schema, dates
  // and names as the document information has them.
  const std::string xmp = StreamData(root.getKey("/Metadata"));
  for (const char* t :
       {"<pdfaid:part>3</pdfaid:part>", "<pdfaid:conformance>B</pdfaid:conformance>",
        "<fx:DocumentType>INVOICE</fx:DocumentType>", "<fx:DocumentFileName>factur-x.xml</fx:DocumentFileName>",
        "<fx:Version>1.0</fx:Version>", "<fx:ConformanceLevel>EN 16931</fx:ConformanceLevel>",
        "<pdfaSchema:prefix>fx</pdfaSchema:prefix>", "<rdf:li>Müller &amp; Söhne</rdf:li>",
        "Titel (1) \\ zwei</rdf:li>"})
    EXPECT_NE(xmp.find(t), std::string::npos) << t << "\n" << xmp;
  EXPECT_FALSE(root.getKey("/Metadata").getDict().hasKey("/Filter"));
  QPDFObjectHandle docInfo = q.getTrailer().getKey("/Info");
  EXPECT_EQ(docInfo.getKey("/Title").getUTF8Value(), info.title);
  EXPECT_EQ(docInfo.getKey("/Author").getUTF8Value(), info.author);
  EXPECT_EQ(docInfo.getKey("/Creator").getUTF8Value(), info.creator);
  const std::string created = docInfo.getKey("/CreationDate").getUTF8Value();
  EXPECT_EQ(created, modDate);
  ASSERT_EQ(created.size(), 17u) << created;  // D:YYYYMMDDhhmmssZ
  const std::string iso = created.substr(2, 4) + "-" + created.substr(6, 2) + "-" + created.substr(8, 2) + "T" +
                          created.substr(10, 2) + ":" + created.substr(12, 2) + ":" + created.substr(14, 2) + "Z";
  EXPECT_NE(xmp.find("<xmp:CreateDate>" + iso + "</xmp:CreateDate>"), std::string::npos) << xmp;
  // The output intent with its ICC profile.
  QPDFObjectHandle intent = root.getKey("/OutputIntents").getArrayItem(0);
  EXPECT_EQ(intent.getKey("/S").getName(), "/GTS_PDFA1");
  EXPECT_TRUE(intent.getKey("/DestOutputProfile").isStream());
  EXPECT_EQ(q.getAllPages().size(), 1u);
}

TEST(PdfA3, RefusesWhatIsNoPdfOfQtsLayout) {
  const DocumentInfo info{"t", "a", "s", "c"};
  for (const char* bad :
       {"", "kein PDF", "%PDF-1.4\n1 0 obj\n<< >>\nendobj\ntrailer\n<< /Size 2 >>\nstartxref\n9\n%%EOF",
        "%PDF-1.4\nxref\n0 2\nkaputt\ntrailer\n<< /Size 2 /Root 1 0 R /Info 1 0 R /ID [<00><00>] >>\n"
        "startxref\n9\n%%EOF"})
    EXPECT_THROW(AttachInvoice(bad, info, "<x/>", FacturX{}, "2027-01-01T00:00:00"), EExportError) << bad;
}

}  // namespace
}  // namespace tarvo::report::einvoice
