#include "report/Vorstart.h"

#include <exception>

#include "common/PlatformProcess.h"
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

std::string OneLine(std::string text) {
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

bool WaitForJob(int channel, db::TIBRDATABASE& database, std::chrono::seconds idle, const TLevelLogger& log) {
  try {
    LoadFonts();
    database.Open();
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

  // The attachment may have died while waiting (the database server was
  // restarted, the attachment was ended by an administrator): one round
  // trip tells, and a dead one is dropped so that the job attaches anew.
  try {
    database.AttachmentId();
  } catch (const std::exception& e) {
    log.LogDebug(std::string("Database attachment lost while waiting, attaching anew: ") + e.what());
    database.Close();
  }
  return ChannelSend(channel, "OK\n", Clock::now() + kSendBound);
}

}  // namespace tarvo::report
