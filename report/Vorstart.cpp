#include "report/Vorstart.h"

#include <QImage>
#include <QImageReader>

#include <exception>

#include "common/IBTarvoQuery.h"
#include "common/PlatformProcess.h"
#include "report/DruckEngineFastReport.h"
#include "report/engine/PdfExport.h"
#include "report/engine/TextMeasure.h"

namespace tarvo::report {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSendBound = std::chrono::seconds(2);

// The faces templates are drawn with: measuring one line of each loads
// fontconfig's configuration and the font files.
void LoadFonts() {
  for (const char* family : {"DejaVu Sans", "Arial", "Times New Roman", "Courier New"}) {
    TextFont font;
    font.family = family;
    LineHeight(font);
    font.bold = true;
    LineHeight(font);
  }
}

// The image format plugins: the first picture of a job would load them
// all to find its format.
void LoadImagePlugins() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
      0x00, 0x00, 0x0B, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0xF8, 0x0F, 0x04, 0x00, 0x09, 0xFB, 0x03,
      0xFD, 0x68, 0xFA, 0x1C, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  QImage image;
  image.loadFromData(kPng, static_cast<int>(sizeof kPng));
  QImageReader::supportedImageFormats();
}

std::string OneLine(std::string text) {
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

void PrepareForJobs() {
  LoadFonts();
  LoadImagePlugins();
}

void WarmUpRendering() {
  // The faces and the sizes most text is set in, regular and bold: their
  // font engines on the measuring device and on the PDF painter, and the
  // shaping plans, are made here once instead of in every job. Only
  // caches fill; what a job draws and writes is the same either way.
  static const char* const kSample =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 .,;:-+*/=()%&\"'!? "
      "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F \xE2\x82\xAC";
  PreparedReport report;
  report.pages.resize(1);
  double y = 5;
  for (const char* family : {"DejaVu Sans", "Arial", "Times New Roman", "Courier New"})
    for (const bool bold : {false, true})
      for (const double size : {6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 14.0, 16.0}) {
        TextFont font;
        font.family = family;
        font.bold = bold;
        font.size = size;
        for (const TextLine& line : LayoutText(kSample, font, 400, false)) {
          PreparedItem run;
          run.kind = PreparedItem::Kind::TextRun;
          run.x = 5;
          run.y = y;
          run.w = line.width;
          run.h = line.height;
          run.baseline = line.ascent;
          run.text = line.text;
          run.font = font;
          report.pages[0].items.push_back(run);
        }
        y += 1;
      }
  try {
    PdfExporter::Render(report, {});
  } catch (const std::exception&) {
    // Only the caches stay cold.
  }
}

namespace {

// Every job starts by looking up its template: preparing that statement
// once on the fresh attachment, and dropping it, loads the tables'
// descriptions into the attachment, so that the job's own preparation is a
// fraction of a first one. Nothing is read, and the transaction ends at
// once (none stays open while the worker waits). A failure is the job's to
// report.
void WarmUpAttachment(db::TIBRDATABASE& database) {
  try {
    db::TIBRQuery lookup(database);
    lookup.SetSQL(TDruckEngineFastReportForm::kVorlagenSQL);
    lookup.Prepare();
  } catch (const std::exception&) {
  }
  try {
    if (database.InTransaction()) database.Rollback();
  } catch (const std::exception&) {
  }
}

}  // namespace

bool WaitForJob(int channel, db::TIBRDATABASE& database, std::chrono::seconds idle, const TLevelLogger& log,
                bool prepared) {
  try {
    if (!prepared) PrepareForJobs();
    database.Open();
    WarmUpAttachment(database);
  } catch (const std::exception& e) {
    // The server starts the job's worker the usual way; this one ends.
    log.LogDebug(std::string("Not ready for a job: ") + e.what());
    ChannelSend(channel, "FAIL " + OneLine(e.what()) + "\n", Clock::now() + kSendBound);
    database.Close();
    return false;
  }
  if (!ChannelSend(channel, "READY\n", Clock::now() + kSendBound)) return false;

  ChannelLineReader reader(channel);
  std::string line;
  if (reader.Read(Clock::now() + idle, line) != ChannelLineReader::Result::Line || line != "GO") return false;

  // The job is taken first: the server's bound on the confirmation must
  // not depend on the database server's answers.
  if (!ChannelSend(channel, "OK\n", Clock::now() + kSendBound)) return false;
  // The attachment may have died while waiting (the database server was
  // restarted, the attachment was ended by an administrator): one round
  // trip tells, and a dead one is dropped so that the job attaches anew.
  try {
    database.AttachmentId();
  } catch (const std::exception& e) {
    log.LogDebug(std::string("Database attachment lost while waiting, attaching anew: ") + e.what());
    database.Close();
  }
  return true;
}

}  // namespace tarvo::report
