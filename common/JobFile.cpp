/*
 * Builds, writes, reads and parses the CR LF "KEY=value" job file that the report server and
 * worker exchange, and handles the one-line reason file for a slot. JobFileText checks every
 * value, then assembles the UTF-8 text. WriteJobFile converts that text to Windows-1252 and writes
 * it. ReadJobFile decodes the bytes according to their byte-order mark, and ParseJobFileText
 * splits the lines and sorts the keys into JobFileEntries. The reason helpers turn line breaks
 * into blanks and catch every exception, returning false or an empty text instead.
 */
#include "common/JobFile.h"

#include <fstream>
#include <sstream>

#include "common/Codepage.h"
#include "common/Platform.h"
#include "common/TextUtil.h"

namespace tarvo {
namespace {

// Used for the four fixed fields, the record number and each parameter value, so that no value can
// start a line of its own; `what` appears in the message.
void CheckValue(const char* what, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    throw JobFileValueError(std::string("Der Wert von \"") + what + "\" enth\xC3\xA4lt einen Zeilenumbruch");
}

}  // namespace

std::string JobFileName(int slot) { return "tarvoreport" + std::to_string(slot) + ".ini"; }
std::string JobResultName(int slot) { return "tarvoreport" + std::to_string(slot) + ".pdf"; }
std::string JobReasonName(int slot) { return "tarvoreport" + std::to_string(slot) + ".err"; }

namespace {
constexpr size_t kMaxReasonBytes = 2000;

// Each CR or LF becomes a blank rather than being dropped, so the words around it stay apart:
// "a\r\nb\n" becomes "a  b " and then "a  b".
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return Trim(text);
}
}  // namespace

bool WriteJobReason(const std::string& path, const std::string& reason) {
  try {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The reader trims the trailing LF away again through OneLine.
    f << OneLine(reason) << "\n";
    f.close();
    // The state is read after close, so it reflects a failed open, write or flush.
    return static_cast<bool>(f);
  } catch (...) {
    return false;
  }
}

std::string ReadJobReason(const std::string& path) {
  try {
    std::string bytes;
    if (!ReadRegularFile(path, kMaxReasonBytes, bytes)) return {};
    return OneLine(bytes);
  } catch (...) {
    return {};
  }
}

std::string JobFileText(const JobFileEntries& e, const std::string& nrIn) {
  CheckValue("bereich", e.area);
  CheckValue("art", e.kind);
  CheckValue("name", e.name);
  CheckValue("format", e.format);
  CheckValue("nr", nrIn);
  // The check runs on the given text; an empty number is then written as "0" in both entries.
  const std::string nr = nrIn.empty() ? "0" : nrIn;
  std::string text = "BEREICH=" + e.area + "\r\nART=" + e.kind + "\r\nNAME=" + e.name + "\r\nFORMAT=" + e.format +
                     "\r\nPARAM__NR=" + nr + "\r\nPARAM_NR=" + nr + "\r\n";
  for (const auto& [name, value] : e.params) {
    // "=" is refused because the parser splits at the first "=", so "P=Q" would read back as name
    // "P" with value "Q=v". The message cuts the name at the first CR or LF, so "P\nBEREICH" is
    // quoted as "P".
    if (name.find_first_of("\r\n=") != std::string::npos)
      throw JobFileValueError("Der Parametername \"" + std::string(name.substr(0, name.find_first_of("\r\n"))) +
                              "\" enth\xC3\xA4lt einen Zeilenumbruch oder \"=\"");
    CheckValue(name.c_str(), value);
    text += "PARAM_" + name + "=" + value + "\r\n";
  }
  return text;
}

void WriteJobFile(const std::string& path, const std::string& utf8Text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << Utf8ToCp1252(utf8Text);
  f.close();
  // The conversion happens before the write, and the check after close also catches a failed open
  // or flush.
  if (!f) throw EJobFileError("Saving Print Parameters failed: " + path);
}

JobFileEntries ParseJobFileText(const std::string& text) {
  JobFileEntries job;
  size_t begin = 0;
  while (begin < text.size()) {
    // A CR, an LF or a CR LF pair each end one line. For "A\r\nB", end is 1, begin becomes 2 and
    // then 3, so the pair does not yield an extra empty line.
    size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    begin = end + 1;
    if (end < text.size() && text[end] == '\r' && begin < text.size() && text[begin] == '\n') ++begin;

    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the key is trimmed; the value keeps its blanks.
    const std::string key = Trim(line.substr(0, eq));
    std::string value(line.substr(eq + 1));
    if (key == "BEREICH")
      job.area = std::move(value);
    else if (key == "ART")
      job.kind = std::move(value);
    else if (key == "NAME")
      job.name = std::move(value);
    else if (key == "FORMAT")
      job.format = std::move(value);
    else if (key.rfind("PARAM_", 0) == 0)
      job.params.emplace_back(key.substr(6), std::move(value));
  }
  return job;
}

JobFileEntries ReadJobFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // When the file does not open, nothing is copied and the next check raises.
  if (f) s << f.rdbuf();
  if (!f || f.bad()) throw EJobFileError("Die Auftragsdatei " + path + " kann nicht gelesen werden");
  return ParseJobFileText(DecodeBomText(s.str()));
}

}  // namespace tarvo
