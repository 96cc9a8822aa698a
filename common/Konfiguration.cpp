/*
 * Loads, stores and answers questions about the shared settings record kept in tarvoserver.ini.
 * LoadFromFile builds a fresh TKonfiguration aside, fills it from the decoded lines through
 * KeyLines and the setters, applies the defaults for empty values, and then copies it over the
 * live record field by field. SaveToFile writes the fields back as KEY=VALUE lines in Windows-1252
 * through ReplaceFileWhole. The other methods work on one field's current value: URL normalisation
 * and matching, event list lookup, the auto-update time, and the process-wide instance returned by
 * Konfiguration().
 */
#include "common/Konfiguration.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include "common/Codepage.h"
#include "common/Platform.h"
#include "common/TextUtil.h"

namespace tarvo {

// Default of FWebplattformURL. It is always stored through SetWebplattformURL, so the live field
// holds its normalised form, with "https" turned into "http".
const char* const kProductionWebplattformURL = "https://www.tarvo.de/webplattform";

namespace {

// Fallbacks that LoadFromFile applies after reading whenever the field came out empty, whether the
// key was missing, blank or the read failed.
constexpr const char* kDefaultDevURL = "http://localhost/webplattform";
constexpr const char* kDefaultPort = "50600";
constexpr const char* kDefaultDatenbankpfad = "localhost/3050:C:\\Program Files (x86)\\TarvoWw\\Daten\\TARVOWW.IB";
// More than any real settings file; the rest of a larger file is ignored.
constexpr size_t kMaxFileBytes = 1 << 20;

// ASCII only: bytes of UTF-8 sequences are at or above 0x80 and pass through unchanged.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Key names are compared this way, so "auto-update" finds AUTO-UPDATE, but a name with non-ASCII
// letters only matches byte for byte.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Upper case of UTF-8 text for the letters of Windows-1252 (ASCII, the
// Latin-1 letters, š ž œ ÿ); other characters stay as they are.
std::string UpperCase(const std::string& s) {
  // If the text holds characters outside Windows-1252, the round trip differs, and only ASCII
  // letters are raised; "ÄNDERUNG" and "änderung" still compare equal, because both fit the code
  // page.
  const std::string cp = Utf8ToCp1252(s);
  // Compare in the code page only when the text survives the round trip.
  if (Cp1252ToUtf8(cp) != s) {
    std::string out = s;
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  std::string up = cp;
  for (char& c : up) {
    const auto b = static_cast<unsigned char>(c);
    // Example: "ä" arrives as UTF-8 C3 A4, is 0xE4 in the code page, becomes 0xC4 and leaves as C3
    // 84, "Ä"; 0xF7 is excluded from the range.
    if (b >= 'a' && b <= 'z')
      c = static_cast<char>(b - 32);
    else if (b >= 0xE0 && b <= 0xFE && b != 0xF7)
      c = static_cast<char>(b - 32);
    else if (b == 0x9A || b == 0x9C || b == 0x9E)  // š œ ž
      c = static_cast<char>(b - 16);
    else if (b == 0xFF)  // ÿ
      c = static_cast<char>(0x9F);
  }
  return Cp1252ToUtf8(up);
}

// Values of the keys in one file, looked up the way the reader does.
class KeyLines {
 public:
  // Holds the lines in file order, so Value returns the first occurrence of a key and ignores
  // later duplicates.
  explicit KeyLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  // The trimmed value of the first line whose name part equals `key`
  // ignoring case; empty when there is none.
  std::string Value(std::string_view key) const {
    for (const auto& line : lines_) {
      // The split is at the first '=', so "SICHERHEITSSCHLUESSEL=a=b=c" gives the value "a=b=c".
      // The name part is not trimmed, so "AUTO-UPDATE =JA" matches no key.
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (EqualsIgnoreCase(std::string_view(line).substr(0, eq), key)) return Trim(line.substr(eq + 1));
    }
    return {};
  }

 private:
  std::vector<std::string> lines_;
};

// The only two spellings SaveToFile writes for flags, and the ones LoadFromFile tests for.
const char* JaNein(bool v) { return v ? "JA" : "NEIN"; }

}  // namespace

// An empty BasisPfad gives the bare relative name; a folder without its trailing '/' gets one, so
// "dir" and "dir/" yield the same path.
std::string TKonfiguration::FileName() const {
  std::string base = BasisPfad.get();
  if (!base.empty() && base.back() != '/') base.push_back('/');
  return base + "tarvoserver.ini";
}

// Called on the live record, possibly while other threads read it. It never throws and never
// changes BasisPfad.
void TKonfiguration::LoadFromFile() {
  // Build the new values aside and copy them over field by field, so that a
  // reader on another thread never sees the defaults of a reset in between.
  TKonfiguration k;
  // BasisPfad is the only value carried in from the live record; every other field of `k` starts
  // from its declared default or the values set below.
  k.BasisPfad = BasisPfad.get();
  k.SetWebplattformURL("");
  k.SetDevWebplattformURL("");
  // The integers get their defaults through the setters, which apply the same floor of 1 as every
  // later setter call.
  k.SetReportTimeout(30);
  k.SetReportPool(5);
  k.SetReportJobs(3);
  k.SetWarnLevel(3);
  k.SetDienstInterval(20);
  k.SetDienstVersuche(3);

  try {
    std::string bytes;
    // The cap is passed to the read, so bytes past 1 MiB are never parsed. When the read fails,
    // for example because the path is a directory or the folder is missing, the block is skipped
    // and only the defaults below apply.
    if (ReadRegularFile(k.FileName(), kMaxFileBytes, bytes)) {
      const KeyLines file(SplitLines(DecodeBomText(bytes)));
      // Only the exact, case-sensitive, trimmed text "JA" turns a flag on; "ja", "1" or a missing
      // key give false.
      auto boolean = [&](const char* key, SharedValue<bool>& field) { field = file.Value(key) == "JA"; };
      auto integer = [&](const char* key, SharedValue<int32_t>& field, void (TKonfiguration::*setter)(int32_t),
                         int32_t def) {
        int32_t v;
        // A parsed number is stored unchanged, so 0 or -4 stay as read. Only text that does not
        // parse as int32, such as "abc", "7x", "" or 2147483648, goes through the setter with the
        // default.
        if (TryParseInt(file.Value(key), v))
          field = v;
        else
          (k.*setter)(def);
      };
      k.AutoUpdateTime = file.Value("AUTO-UPDATE-TIME");
      k.AutoUpdateAufgabe = file.Value("AUTO-UPDATE-AUFGABE");
      // The URL setters strip a trailing '/' here, so the same normalisation holds for values read
      // from the file and for values set at run time.
      k.SetDevWebplattformURL(file.Value("DEV-WEBPLATTFORM-URL"));
      k.SetWebplattformURL(file.Value("WEBPLATTFORM-URL"));
      k.TarvoServerPort = file.Value("TARVO-SERVER-PORT");
      k.Sicherheitsschluessel = file.Value("SICHERHEITSSCHLUESSEL");
      k.Datenbankpfad = file.Value("DATENBANKPFAD");
      k.EventsNames = file.Value("EVENTS-NAMES");
      k.DienstName = file.Value("DIENST-NAME");
      integer("REPORT-TIMEOUT", k.FReportTimeout, &TKonfiguration::SetReportTimeout, 30);
      integer("REPORT-POOL", k.FReportPool, &TKonfiguration::SetReportPool, 5);
      integer("REPORT-JOBS", k.FReportJobs, &TKonfiguration::SetReportJobs, 3);
      integer("WARN-LEVEL", k.FWarnLevel, &TKonfiguration::SetWarnLevel, 3);
      integer("DIENST-INTERVAL", k.FDienstInterval, &TKonfiguration::SetDienstInterval, 20);
      integer("DIENST-VERSUCHE", k.FDienstVersuche, &TKonfiguration::SetDienstVersuche, 3);
      boolean("UPDATE-TEST", k.UpdateTest);
      boolean("DEV-MODE", k.DevMode);
      boolean("EVENTS", k.Events);
      boolean("DIENST", k.Dienst);
      boolean("AUTO-UPDATE", k.AutoUpdate);
      boolean("INFOLOG", k.InfoLog);
      boolean("ERRORLOG", k.ErrorLog);
      boolean("TRACELOG", k.TraceLog);
      boolean("DEBUGLOG", k.DebugLog);
      // These two flags are inverted: anything but the exact text "NEIN", including a missing key
      // or "nein", leaves them on.
      k.DbPool = file.Value("DB-POOL") != "NEIN";
      k.ReportVorstart = file.Value("REPORT-VORSTART") != "NEIN";
      k.HttpsZertifikat = file.Value("HTTPS-ZERTIFIKAT");
      k.HttpsSchluessel = file.Value("HTTPS-SCHLUESSEL");
    }
  } catch (...) {
    // Keys applied so far stay.
  }

  // The defaults are applied after the try block, so they also cover a missing file or an
  // exception part way through.
  if (k.FDevWebplattformURL.get().empty()) k.SetDevWebplattformURL(kDefaultDevURL);
  if (k.TarvoServerPort.get().empty()) k.TarvoServerPort = std::string(kDefaultPort);
  if (k.Datenbankpfad.get().empty()) k.Datenbankpfad = std::string(kDefaultDatenbankpfad);
  if (k.FWebplattformURL.get().empty()) k.SetWebplattformURL(kProductionWebplattformURL);

  // Each field is replaced atomically on its own, so a concurrent reader sees either the old or
  // the new value of a field, never a default in between. Two different fields may come from
  // different loads.
  FWebplattformURL = k.FWebplattformURL;
  FDevWebplattformURL = k.FDevWebplattformURL;
  TarvoServerPort = k.TarvoServerPort;
  Sicherheitsschluessel = k.Sicherheitsschluessel;
  Datenbankpfad = k.Datenbankpfad;
  AutoUpdate = k.AutoUpdate;
  AutoUpdateTime = k.AutoUpdateTime;
  AutoUpdateAufgabe = k.AutoUpdateAufgabe;
  Events = k.Events;
  EventsNames = k.EventsNames;
  Dienst = k.Dienst;
  DienstName = k.DienstName;
  FReportTimeout = k.FReportTimeout;
  FReportPool = k.FReportPool;
  FReportJobs = k.FReportJobs;
  FWarnLevel = k.FWarnLevel;
  FDienstInterval = k.FDienstInterval;
  FDienstVersuche = k.FDienstVersuche;
  // TestseitePublic is not a key of the file: every load switches it off.
  TestseitePublic = false;
  DevMode = k.DevMode;
  UpdateTest = k.UpdateTest;
  InfoLog = k.InfoLog;
  ErrorLog = k.ErrorLog;
  TraceLog = k.TraceLog;
  DebugLog = k.DebugLog;
  DbPool = k.DbPool;
  ReportVorstart = k.ReportVorstart;
  HttpsZertifikat = k.HttpsZertifikat;
  HttpsSchluessel = k.HttpsSchluessel;
}

// Writes every field except BasisPfad and TestseitePublic; keys not known to the reader, such as
// comments in the old file, are not carried over.
bool TKonfiguration::SaveToFile(std::string* error) const {
  try {
    std::string text;
    // Every line ends in CR LF, including the last one.
    auto line = [&](const char* key, const std::string& value) {
      text += key;
      text += '=';
      text += value;
      text += "\r\n";
    };
    line("AUTO-UPDATE-TIME", AutoUpdateTime);
    line("AUTO-UPDATE-AUFGABE", AutoUpdateAufgabe);
    line("DEV-WEBPLATTFORM-URL", FDevWebplattformURL);
    line("WEBPLATTFORM-URL", FWebplattformURL);
    line("TARVO-SERVER-PORT", TarvoServerPort);
    line("SICHERHEITSSCHLUESSEL", Sicherheitsschluessel);
    line("DATENBANKPFAD", Datenbankpfad);
    line("EVENTS-NAMES", EventsNames);
    line("DIENST-NAME", DienstName);
    line("REPORT-TIMEOUT", std::to_string(FReportTimeout.get()));
    line("REPORT-POOL", std::to_string(FReportPool.get()));
    line("REPORT-JOBS", std::to_string(FReportJobs.get()));
    line("WARN-LEVEL", std::to_string(FWarnLevel.get()));
    line("DIENST-INTERVAL", std::to_string(FDienstInterval.get()));
    line("DIENST-VERSUCHE", std::to_string(FDienstVersuche.get()));
    line("UPDATE-TEST", JaNein(UpdateTest));
    line("DEV-MODE", JaNein(DevMode));
    line("EVENTS", JaNein(Events));
    line("DIENST", JaNein(Dienst));
    line("AUTO-UPDATE", JaNein(AutoUpdate));
    line("INFOLOG", JaNein(InfoLog));
    line("ERRORLOG", JaNein(ErrorLog));
    line("TRACELOG", JaNein(TraceLog));
    line("DEBUGLOG", JaNein(DebugLog));
    line("DB-POOL", JaNein(DbPool));
    line("REPORT-VORSTART", JaNein(ReportVorstart));
    line("HTTPS-ZERTIFIKAT", HttpsZertifikat);
    line("HTTPS-SCHLUESSEL", HttpsSchluessel);
    // The text is converted to Windows-1252 only here. A value that IsStorableValue would reject
    // may therefore not read back as it was written.
    const std::string bytes = Utf8ToCp1252(text);
    return ReplaceFileWhole(FileName(), bytes, error);
  } catch (const std::exception& e) {
    // Exceptions are turned into a false return with the message in `error` when one is given, so
    // the caller sees one failure path.
    if (error) *error = e.what();
  } catch (...) {
    if (error) *error = "unknown error";
  }
  return false;
}

bool TKonfiguration::HttpsConfigured() const {
  // Either path alone counts, so setting only one of the two still makes the listener require
  // HTTPS.
  return !HttpsZertifikat.get().empty() || !HttpsSchluessel.get().empty();
}

bool TKonfiguration::IsStorableValue(const std::string& value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return IsValidUtf8(value) && Cp1252ToUtf8(Utf8ToCp1252(value)) == value;
}

std::string TKonfiguration::GetAppVersion() const {
  char text[32];
  // The compiled-in major and minor numbers, for example "3.7"; 32 bytes hold any two int values
  // with the dot.
  std::snprintf(text, sizeof text, "%d.%d", TARVO_VERSION_MAJOR, TARVO_VERSION_MINOR);
  return text;
}

namespace {

// The operating system's line as read from the kernel and /etc/os-release;
// "?" when it cannot be read.
std::string ReadBetriebssystem() {
  try {
    KernelIdentity u;
    // Without the kernel data the whole line is "?", even when /etc/os-release is readable.
    if (!ReadKernelIdentity(u)) return "?";
    std::string name;
    std::ifstream osRelease("/etc/os-release");
    // Stops at the first PRETTY_NAME line; a missing or unreadable os-release leaves `name` empty,
    // and the kernel name is used instead.
    for (std::string l; name.empty() && std::getline(osRelease, l);) {
      if (l.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string v = Trim(l.substr(12));
      // Strips one pair of matching quotes, so PRETTY_NAME="Debian" gives Debian, while a lone or
      // mismatched quote stays.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      name = v;
    }
    const std::string machine = u.Machine;
    // The word size comes from the machine name: "x86_64" and "aarch64" contain "64", "s390x" is
    // listed by name, and anything else, such as "armv7l", counts as 32-bit.
    const bool is64 = machine.find("64") != std::string::npos || machine == "s390x";
    std::string text = name.empty() ? u.Name : name;
    text += " (";
    text += u.Name;
    text += ' ';
    text += u.Release;
    text += ", ";
    text += machine;
    text += is64 ? ", 64-bit)" : ", 32-bit)";
    // Line breaks are turned into blanks, so the result always stays a single line.
    for (char& c : text)
      if (c == '\r' || c == '\n') c = ' ';
    return text;
  } catch (...) {
    return "?";
  }
}

}  // namespace

// Every query answer names the operating system; it does not change while
// the program runs, so it is read once (a failed read is tried again).
std::string TKonfiguration::GetBetriebssystem() const {
  static std::mutex lock;
  static std::string known;
  std::lock_guard<std::mutex> guard(lock);
  // A "?" is not cached, so a later call tries the read again; any other result is kept for the
  // process lifetime.
  if (known.empty() || known == "?") known = ReadBetriebssystem();
  return known;
}

std::string TKonfiguration::GetEffectiveWebplattformURL() const {
  // DevMode is read once per call, so the chosen field always matches the mode at that instant.
  return DevMode ? FDevWebplattformURL.get() : FWebplattformURL.get();
}

bool TKonfiguration::IsLocalURL(const std::string& url) const {
  const std::string lower = AsciiLower(url);
  for (const char* prefix : {"http://localhost", "https://localhost", "http://127.0.0.1", "https://127.0.0.1"})
    if (lower.rfind(prefix, 0) == 0) return true;
  return false;
}

DateTime TKonfiguration::GetAutoUpdateTime() const {
  DateTime t;
  const std::string value = AutoUpdateTime;
  const auto colon = value.find(':');
  // Without a colon the zero DateTime is returned, whose hour and minute are 0.
  if (colon == std::string::npos) return t;
  const auto next = value.find(':', colon + 1);
  int32_t hour, minute;
  // The minute is the text between the first and the second colon. In "12:15:99" it is "15", so
  // later parts are ignored; "12:" and ":30" fail, because one side is empty.
  if (!TryParseInt(value.substr(0, colon), hour) ||
      !TryParseInt(value.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1), minute))
    return t;
  // Out-of-range values such as "24:00" or "12:60" give the zero time, not a clamped one.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return t;
  t.hour = hour;
  t.minute = minute;
  return t;
}

bool TKonfiguration::ContainsEvent(const std::string& name) const {
  const std::string list = EventsNames;
  // An empty list never matches, not even an empty name.
  if (list.empty()) return false;
  const std::string wanted = UpperCase(name);
  size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    // Items are not trimmed: in "CHANGELOG, FHT_CHANGELOG" the second item is " FHT_CHANGELOG",
    // and "A,,B" holds an empty item that matches "".
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Both sides go through UpperCase, so the comparison ignores case for Windows-1252 letters as
    // well as ASCII.
    if (UpperCase(item) == wanted) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

namespace {
std::string NormalizeProductionURL(std::string value) {
  // Only one trailing '/' is removed, so "host//" becomes "host/".
  if (!value.empty() && value.back() == '/') value.pop_back();
  if (value.rfind("https", 0) == 0) value.replace(0, 5, "http");
  return value;
}
}  // namespace

bool TKonfiguration::MatchesWebplattformURL(const std::string& value) const {
  return NormalizeProductionURL(value) == FWebplattformURL.get();
}

void TKonfiguration::SetWebplattformURL(const std::string& value) { FWebplattformURL = NormalizeProductionURL(value); }

void TKonfiguration::SetDevWebplattformURL(const std::string& value) {
  std::string v = value;
  if (!v.empty() && v.back() == '/') v.pop_back();
  FDevWebplattformURL = std::move(v);
}

// Values of 0 or below, down to INT32_MIN, store 1; positive values are stored unchanged.
void TKonfiguration::SetReportTimeout(int32_t value) { FReportTimeout = value > 0 ? value : 1; }
void TKonfiguration::SetReportPool(int32_t value) { FReportPool = value > 0 ? value : 1; }
void TKonfiguration::SetReportJobs(int32_t value) { FReportJobs = value > 0 ? value : 1; }
void TKonfiguration::SetWarnLevel(int32_t value) { FWarnLevel = value > 0 ? value : 1; }
void TKonfiguration::SetDienstInterval(int32_t value) { FDienstInterval = value > 0 ? value : 1; }
void TKonfiguration::SetDienstVersuche(int32_t value) { FDienstVersuche = value > 0 ? value : 1; }

TKonfiguration& Konfiguration() {
  // Never destroyed: threads that still run while the program ends (the log
  // writer, request threads) may read it until the very last moment.
  static TKonfiguration* instance = [] {
    auto* k = new TKonfiguration;
    k->BasisPfad = ExecutableFolder();
    return k;
  }();
  return *instance;
}

}  // namespace tarvo
