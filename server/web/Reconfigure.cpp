/*
 * Applies the "TARVOSERVER:INI:EVENTS-NAMES=" command to the live configuration and saves the
 * file, logging every command and parameter whatever they say. The value is checked before
 * anything changes. All the work runs in one try block under context.EventLock, so a failure is
 * logged as an error and no exception leaves the call.
 */
#include "server/web/Reconfigure.h"

#include <mutex>
#include <stdexcept>

#include "common/Codepage.h"
#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/TextUtil.h"
#include "server/web/WebError.h"

namespace tarvo::server {
namespace {

class Logger : public TLevelLogger {};

// The configuration file is one "KEY=value" per line in Windows-1252: a
// value with a line break would add keys of its own, and one the code page
// cannot hold would be stored as '?'.
void RequireStorable(const std::string& value) {
  // Bytes below 0x20 and DEL are refused; the bytes of multi-byte UTF-8 sequences are all 0x80 or
  // above and pass this loop.
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw std::invalid_argument("value contains control characters");
  // A character the code page lacks comes back changed from the round trip, so the comparison
  // fails.
  if (!IsValidUtf8(value) || Cp1252ToUtf8(Utf8ToCp1252(value)) != value)
    throw std::invalid_argument("value has characters outside the system code page");
}

}  // namespace

void ConfigureTarvoserver(ServerContext& context, const std::string& command,
                          const std::vector<std::pair<std::string, std::string>>& params) {
  Logger log;
  log.LogDebug("ENTER: ConfigureTarvoserver");
  // One id ties the call's four trace lines together, so Enter and Leave lines of concurrent calls
  // can be paired.
  const std::string id = NewTraceId();
  log.LogTrace(id + " | Enter Critical Section (Request): Configure Tarvoserver");
  {
    std::lock_guard lock(context.EventLock);
    log.LogTrace(id + " | Enter Critical Section (Success): Configure Tarvoserver");
    try {
      log.LogInfo("Configuring TARVOserver [" + command + "]");
      if (params.empty()) log.LogInfo("Configuring TARVOserver [No Parameters]");
      bool haveEvents = false;
      std::string events;
      // Names are compared case-sensitively; if EVENTS appears twice, the last value wins.
      for (const auto& [name, value] : params) {
        log.LogInfo("Configuring TARVOserver [" + name + "] => [" + value + "]");
        if (name == "EVENTS") {
          haveEvents = true;
          events = value;
        }
      }
      // The prefix is compared exactly, so "TARVOSERVER:ini:..." is only logged.
      if (command.compare(0, kIniCommandPrefix.size(), kIniCommandPrefix) == 0) {
        const std::string rest = command.substr(kIniCommandPrefix.size());
        const size_t eq = rest.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("missing '=' in " + rest);
        const std::string key = rest.substr(0, eq);
        const size_t end = rest.find('=', eq + 1);
        // The value stops at the next '=': "EVENTS-NAMES=A=B=C" gives the value "A".
        const std::string value = rest.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        if (key == "EVENTS-NAMES") {
          RequireStorable(value);
          TKonfiguration& config = Konfiguration();
          config.EventsNames = value;
          // Only the exact text "JA" turns Events on; other non-empty text such as "ja" turns it
          // off, and an absent or empty EVENTS leaves it unchanged.
          if (haveEvents && !events.empty()) config.Events = events == "JA";
          std::string why;
          if (!config.SaveToFile(&why)) throw EActionFailed("saving tarvoserver.ini failed: " + why);
        }
      }
    } catch (const std::exception& e) {
      log.LogError("Configuring TARVOserver failed [" + Trim(e.what()) + "]");
    } catch (...) {
      log.LogError("Configuring TARVOserver failed [unknown error]");
    }
    log.LogTrace(id + " | Leave Critical Section (Request): Configure Tarvoserver");
  }
  log.LogTrace(id + " | Leave Critical Section (Success): Configure Tarvoserver");
  log.LogDebug("LEAVE: ConfigureTarvoserver");
}

}  // namespace tarvo::server
