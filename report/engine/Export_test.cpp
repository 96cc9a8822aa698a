#include "report/engine/Export.h"

#include <gtest/gtest.h>

namespace tarvo::report {
namespace {

// The exporters register their formats from their own files; a format whose
// file the linker left out would be missing here.
TEST(ExportRegistry, EveryFormatOfTheWorkerIsFoundInAnyLetterCase) {
  for (const char* format : {"PDF", "rtf", "Csv", "jpg", "HTML", "htm"})
    EXPECT_NE(ExporterFor(format), nullptr) << format;
  for (const char* format : {"", "XLSX", "PDFX", "HTMLX"}) EXPECT_EQ(ExporterFor(format), nullptr) << format;
}

TEST(ExportRegistry, ALaterRegistrationReplacesTheFormat) {
  struct Marker : IExporter {
    void Export(const PreparedReport&, const std::string&, const DocumentInfo&) override {}
  };
  RegisterExporter("probe", [] { return std::make_unique<Marker>(); });
  auto exporter = ExporterFor("PROBE");
  ASSERT_NE(exporter, nullptr);
  EXPECT_NE(dynamic_cast<Marker*>(exporter.get()), nullptr);
}

}  // namespace
}  // namespace tarvo::report
