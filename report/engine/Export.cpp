/*
 * Keeps a table of exporter factories by format name and writes output files through a temporary
 * beside the target. Registration and lookup match names without regard to letter case and share
 * one mutex. File writes fill the temporary first and rename it over the target, removing it and
 * raising EExportError on failure. PageText joins a page's text runs into plain text, one line per
 * run, with joined runs continuing the line.
 */
#include "report/engine/Export.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/Platform.h"
#include "common/TextUtil.h"

namespace tarvo::report {

namespace {
std::map<std::string, ExporterFactory>& Registry() {
  // Filled at start-up by the exporters' own files (ExporterRegistration).
  static std::map<std::string, ExporterFactory> registry;
  return registry;
}
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void RegisterExporter(const std::string& format, ExporterFactory factory) {
  std::lock_guard lock(RegistryMutex());
  // The upper-cased key makes "pdf" and "PDF" one entry, and registering a name again replaces the
  // earlier factory.
  Registry()[AsciiUpper(format)] = std::move(factory);
}

std::unique_ptr<IExporter> ExporterFor(const std::string& format) {
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(AsciiUpper(format));
  // The factory runs under the lock, and an unknown name gives null.
  return it == Registry().end() ? nullptr : it->second();
}

std::string TemporaryNameFor(const std::string& path) { return TemporaryNameBeside(path); }

void CommitTemporary(const std::string& temporary, const std::string& path) {
  // The errno text is read before remove can change errno.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(temporary.c_str());
    throw EExportError("Die Datei " + path + " kann nicht geschrieben werden: " + why);
  }
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  const std::string tmp = TemporaryNameFor(path);
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw EExportError("Die Datei " + path + " kann nicht geschrieben werden: " + std::strerror(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short fwrite, and its result counts, because buffered bytes can fail
  // when flushed.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    throw EExportError("Die Datei " + path + " kann nicht geschrieben werden");
  }
  CommitTemporary(tmp, path);
}

std::string JoinedText(const PreparedItem& before, const PreparedItem& run) {
  const bool spaced =
      (!before.text.empty() && before.text.back() == ' ') || (!run.text.empty() && run.text.front() == ' ');
  // Stretched blanks of a justified line are gaps between runs.
  if (!spaced && run.x > before.x + before.w + 0.2) return " " + run.text;
  return run.text;
}

std::string PageText(const PreparedPage& page) {
  std::string out;
  const PreparedItem* last = nullptr;
  for (const auto& item : page.items)
    if (item.kind == PreparedItem::Kind::TextRun) {
      // The line feed just written is dropped, so the joined run continues the previous line.
      if (item.joined && last) {
        out.pop_back();
        out += JoinedText(*last, item);
      } else {
        out += item.text;
      }
      out += '\n';
      last = &item;
    }
  return out;
}

}  // namespace tarvo::report
