/*
 * Flattens a prepared report into semicolon-separated text, one line per visual row of text, and
 * registers itself under the format name CSV. Rows works page by page: it merges joined runs into
 * one line, groups lines whose vertical middles lie close together, and orders each group from
 * left to right. Render quotes each field, converts each line to Windows-1252 and ends it with CR
 * LF. Export writes the result through WriteFileAtomically.
 */
#include "report/engine/ExportCsv.h"

#include <algorithm>
#include <cmath>

#include "common/Codepage.h"

namespace tarvo::report {

namespace {

// The format this file adds (Export.h).
const ExporterRegistration kRegisterCsv("CSV", [] { return std::make_unique<CsvExporter>(); });

}  // namespace

namespace {

// Drops every byte below 32, tabs and line breaks included. It quotes only when the field holds a
// semicolon or a double quote, and doubles each inner quote, so Zimmer; "Meerblick" becomes
// "Zimmer; ""Meerblick""". Bytes from 128 up pass unchanged until Render converts the line.
std::string Field(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 32) clean += c;
  if (clean.find_first_of(";\"") == std::string::npos) return clean;
  std::string quoted = "\"";
  for (char c : clean) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::vector<std::vector<std::string>> CsvExporter::Rows(const PreparedReport& report) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& page : report.pages) {
    // Runs of one line of formatted text are one field.
    std::vector<PreparedItem> lines;
    for (const auto& it : page.items) {
      if (it.kind != PreparedItem::Kind::TextRun || it.text.empty()) continue;
      // A joined run extends the previous line: its text is appended through JoinedText and the
      // width is stretched to the run's right edge. For example, a line at x 10 followed by a run
      // at x 20 with w 8 ends at 28, so its w becomes 18. A joined run with no line before it
      // starts a new line.
      if (it.joined && !lines.empty()) {
        PreparedItem& line = lines.back();
        line.text += JoinedText(line, it);
        line.w = it.x + it.w - line.x;
        continue;
      }
      lines.push_back(it);
    }
    std::vector<const PreparedItem*> runs;
    for (const auto& it : lines) runs.push_back(&it);
    auto middle = [](const PreparedItem* r) { return r->y + r->h / 2; };
    std::stable_sort(runs.begin(), runs.end(),
                     [&](const PreparedItem* a, const PreparedItem* b) { return middle(a) < middle(b); });
    size_t i = 0;
    while (i < runs.size()) {
      const PreparedItem* anchor = runs[i];
      size_t j = i + 1;
      while (j < runs.size() && middle(runs[j]) - middle(anchor) <= 0.5 * std::min(anchor->h, runs[j]->h)) ++j;
      std::vector<const PreparedItem*> row(runs.begin() + static_cast<long>(i), runs.begin() + static_cast<long>(j));
      std::stable_sort(row.begin(), row.end(),
                       [](const PreparedItem* a, const PreparedItem* b) { return a->x < b->x; });
      std::vector<std::string> fields;
      for (const PreparedItem* r : row) fields.push_back(r->text);
      rows.push_back(std::move(fields));
      i = j;
    }
  }
  return rows;
}

std::string CsvExporter::Render(const PreparedReport& report) {
  std::string out;
  for (const auto& row : Rows(report)) {
    std::string line;
    for (size_t k = 0; k < row.size(); ++k) {
      if (k) line += ';';
      line += Field(row[k]);
    }
    out += Utf8ToCp1252(line);
    out += "\r\n";
  }
  return out;
}

void CsvExporter::Export(const PreparedReport& report, const std::string& path, const DocumentInfo&) {
  WriteFileAtomically(path, Render(report));
}

}  // namespace tarvo::report
