/*
 * Helpers the report tests use to drive outside tools and tarvoreport itself. Check, the PDF
 * conversions, PdfPages and ScanPdf build shell command lines for Shell and read what they print;
 * they write into a caller-given work folder, each tool under a name of its own, and a conversion
 * or reader that gives nothing usable becomes a test failure and an empty value. ChildProcess
 * spawns a program directly and owns it until Wait or its destructor has reaped it. The remaining
 * functions write a program folder, server settings, job files and templates for such a run.
 */
#include "report/testing/ReportTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Codepage.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/JobFile.h"

// The inherited environment, copied by ChildProcess before it drops and adds variables.
extern char** environ;

namespace tarvo::reporttest {

namespace fs = std::filesystem;

nlohmann::json Check(const std::string& kind, const fs::path& file) {
  const std::string script = std::string(TARVO_SOURCE_DIR) + "/tests/report/check_export.py";
  // Standard error joins the output, so a reader that crashes shows its message in the failure.
  const std::string out = Shell("python3 '" + script + "' " + kind + " '" + file.string() + "' 2>&1");
  try {
    return nlohmann::json::parse(out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "reader failed: " << out;
    return nlohmann::json::object();
  }
}

fs::path OfficeToPdf(const fs::path& file, const fs::path& work) {
  const fs::path out = work / "office";
  fs::create_directories(out);
  const fs::path pdf = out / (file.stem().string() + ".pdf");
  // A PDF left from an earlier run is removed first, so the existence check below speaks only for
  // this conversion.
  fs::remove(pdf);
  // A user profile of its own under `work` keeps this run apart from any other LibreOffice
  // profile; timeout ends a hung conversion after 180 s.
  const std::string log = Shell("timeout 180 soffice --headless --norestore -env:UserInstallation=file://" +
                                (work / "office-profile").string() + " --convert-to pdf --outdir '" + out.string() +
                                "' '" + file.string() + "' 2>&1");
  if (!fs::exists(pdf)) {
    ADD_FAILURE() << "LibreOffice wrote no PDF: " << log;
    return {};
  }
  return pdf;
}

fs::path BrowserToPdf(const fs::path& file, const fs::path& work) {
  const fs::path pdf = work / (file.stem().string() + "-browser.pdf");
  fs::remove(pdf);
  const std::string log = Shell(
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
      "--disable-component-update --disable-sync --no-first-run --no-default-browser-check --user-data-dir='" +
      (work / "browser-profile").string() + "' --no-pdf-header-footer --print-to-pdf='" + pdf.string() + "' 'file://" +
      fs::absolute(file).string() + "' 2>&1");
  if (!fs::exists(pdf)) {
    ADD_FAILURE() << "Chromium wrote no PDF: " << log;
    return {};
  }
  return pdf;
}

int PdfPages(const fs::path& pdf) {
  const std::string info = Shell("pdfinfo '" + pdf.string() + "' 2>/dev/null");
  const size_t at = info.find("Pages:");
  // The 6 skips "Pages:"; atoi passes the blanks after it, so "Pages:   3" gives 3.
  return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 6);
}

std::vector<std::string> ScanPdf(const fs::path& pdf, int dpi, const fs::path& work) {
  const fs::path pages = work / "scan";
  // Cleared, so pages of a PDF scanned before are not read again.
  fs::remove_all(pages);
  fs::create_directories(pages);
  Shell("pdftoppm -r " + std::to_string(dpi) + " -gray -png '" + pdf.string() + "' '" + (pages / "p").string() + "'");
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(pages)) {
    // --raw prints each symbol followed by a line feed; a GiroCode holds
    // line feeds itself, so its lines are joined up to the next symbol.
    const std::string out = Shell("zbarimg -q --raw '" + e.path().string() + "' 2>/dev/null");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // A line joins the entry before it while that entry starts with "BCD" and holds fewer than
      // 10 line feeds: a GiroCode entry grows to at most 11 lines, and a 12th line starts a new
      // entry.
      if (!found.empty() && found.back().rfind("BCD", 0) == 0 &&
          std::count(found.back().begin(), found.back().end(), '\n') < 10)
        found.back() += "\n" + line;
      else
        found.push_back(line);
    }
  }
  return found;
}

::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& words, size_t shown) {
  size_t at = 0;
  for (const auto& w : words) {
    // Each search starts after the end of the previous match, so matches never overlap: "abab"
    // holds {"ab","ab"} but not {"abab","ab"}.
    const size_t found = text.find(w, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << w << "\" missing after offset " << at << " in:\n"
                                           << text.substr(0, shown);
    at = found + w.size();
  }
  return ::testing::AssertionSuccess();
}

std::string SolidImage(int width, int height, const QColor& color, const char* format, int quality) {
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(color);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format, quality);
  return bytes.toStdString();
}

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
  // Compares the name together with its '=', so an extra "PATH=..." replaces PATH but not PATHEXT.
  auto replaced = [&](const std::string& v) {
    for (const auto& e : extraEnv) {
      const size_t eq = e.find('=');
      if (v.compare(0, eq + 1, e, 0, eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // Headless, as under the service: no display, nothing to answer.
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
        replaced(v))
      continue;
    env.push_back(v);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, argv;
  // envp and argv point into env, prog and copy, which must live until posix_spawn returns; copy
  // exists because args is const and argv needs char*.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null and standard error goes there; standard output stays the test's
  // own.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A failed start leaves pid_ at -1, so Wait gives -2 and the destructor does nothing.
  if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // A child nobody waited for is not left running.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so it does not stay behind as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

int ChildProcess::Wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return -2;
  const pid_t pid = pid_;
  // Cleared before waiting, so the destructor never kills this child again and a second Wait
  // returns -2.
  pid_ = -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polled every 20 ms; with a limit of 0 the loop never runs and the child is killed at once.
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

void WriteServerIni(const fs::path& dir, const std::string& database) {
  // Binary mode keeps the CR LF line ends exactly as written on every platform.
  std::ofstream(dir / "tarvoserver.ini", std::ios::binary) << "DATENBANKPFAD=" << database << "\r\nTRACELOG=JA\r\n";
}

void PrepareProgramFolder(const fs::path& dir, const fs::path& program, const std::string& database) {
  // Emptied first because copy_file fails when the target already exists.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(program, dir / "tarvoreport");
  WriteServerIni(dir, database);
}

std::string JobText(const std::string& kind, const std::string& name, const std::string& format,
                    const std::string& nr) {
  return JobFileText({"T-TOURISTIK", kind, name, format, {}}, nr);
}

void WriteJobFile(const fs::path& dir, int slot, const std::string& lines) {
  tarvo::WriteJobFile((dir / JobFileName(slot)).string(), lines);
}

void StoreTemplate(const std::string& database, int nr, const std::string& area, const std::string& kind,
                   const std::string& name, const std::string& xml, const std::string& doktyp) {
  db::TIBRDATABASE d;
  d.SetDatabaseName(database);
  db::TIBRQuery q(d);
  q.SetSQL("INSERT INTO VORLAGEN (NR, BEREICH, ART, NAME, DOKTYP, HAUPTTEXT) VALUES (:NR, :B, :A, :N, :D, :H)");
  q.SetParamInteger("NR", nr);
  q.SetParamText("B", area);
  q.SetParamText("A", kind);
  q.SetParamText("N", name);
  q.SetParamText("D", doktyp);
  q.SetParamBlob("H", xml);
  q.ExecSQL();
  // The commit makes the template visible to other connections, such as a tarvoreport process a
  // test starts.
  d.Commit();
}

}  // namespace tarvo::reporttest
