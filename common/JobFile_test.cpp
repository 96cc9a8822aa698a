// The job file between server and worker: what the writer writes comes
// back from the reader unchanged, and a text that would add lines is
// refused before anything is written.
#include "common/JobFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "common/testing/TestFiles.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

using Params = std::vector<std::pair<std::string, std::string>>;

// Compares all five fields, including the order and duplicates of params; the struct defines no
// equality of its own.
bool operator==(const JobFileEntries& a, const JobFileEntries& b) {
  return a.area == b.area && a.kind == b.kind && a.name == b.name && a.format == b.format && a.params == b.params;
}

TEST(JobFile, WhatIsWrittenIsReadBackIntact) {
  // The process id in the folder name keeps concurrent test runs apart.
  const fs::path dir = fs::temp_directory_path() / ("jobfile_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / JobFileName(3)).string();
  EXPECT_EQ(JobFileName(3), "tarvoreport3.ini");
  EXPECT_EQ(JobResultName(3), "tarvoreport3.pdf");

  // The parameters cover "=" inside a value, leading and trailing blanks, an empty value, a
  // repeated name and a name starting with "_" whose value is "==".
  const JobFileEntries job{"T-TOURISTIK",
                           "BEST\xC3\x84TIGUNG",
                           "WEB FORMULAR",
                           "pdf",
                           {{"Gruss",
                             " a=b Gr\xC3\xBC\xC3\x9F"
                             "e "},  // "=", blanks, umlauts
                            {"LEER", ""},
                            {"DATUM", "2024-02-29T10:15:00"},
                            {"Gruss", "zweiter"},  // a repeated name stays a second entry
                            {"_X", "=="}}};
  const std::string text = JobFileText(job, "200140");
  const std::string head =
      "BEREICH=T-TOURISTIK\r\nART=BEST\xC3\x84TIGUNG\r\nNAME=WEB FORMULAR\r\nFORMAT=pdf\r\nPARAM__NR=200140\r\n";
  // Only the fixed head is compared; PARAM_NR and the further parameters follow it.
  EXPECT_EQ(text.substr(0, head.size()), head);
  WriteJobFile(path, text);
  // Windows-1252 on disk, one byte per umlaut.
  EXPECT_NE(tarvo::testing::ReadFile(path).find("ART=BEST\xC4TIGUNG\r\n"), std::string::npos);

  JobFileEntries expected = job;
  // The reader returns both number entries as ordinary parameters at the front, named after the
  // prefix is stripped.
  expected.params.insert(expected.params.begin(), {{"_NR", "200140"}, {"NR", "200140"}});
  EXPECT_TRUE(ReadJobFile(path) == expected);

  // Without a record number both entries are "0".
  WriteJobFile(path, JobFileText({"A", "B", "C", "html", {}}, ""));
  // An empty record number reads back as "0" twice.
  EXPECT_TRUE(ReadJobFile(path) == (JobFileEntries{"A", "B", "C", "html", {{"_NR", "0"}, {"NR", "0"}}}));

  fs::remove_all(dir);
  // With the folder gone, both reading and writing must fail; the test expects both errors as
  // std::runtime_error.
  EXPECT_THROW(ReadJobFile(path), std::runtime_error);
  EXPECT_THROW(WriteJobFile(path, text), std::runtime_error);
}

TEST(JobFile, TextsThatWouldAddLinesAreRefused) {
  const JobFileEntries good{"A", "B", "C", "pdf", {{"P", "v"}}};
  // Each case hides a second "KEY=value" line in one text and gives the exact message that must be
  // raised.
  struct Case {
    const char* what;
    JobFileEntries entries;
    std::string nr;
    std::string message;
  } cases[] = {
      {"area", {"A\r\nART=X", "B", "C", "pdf", {}}, "1", "Der Wert von \"bereich\" enth\xC3\xA4lt einen Zeilenumbruch"},
      {"kind", {"A", "B\nNAME=X", "C", "pdf", {}}, "1", "Der Wert von \"art\" enth\xC3\xA4lt einen Zeilenumbruch"},
      {"name", {"A", "B", "C\r", "pdf", {}}, "1", "Der Wert von \"name\" enth\xC3\xA4lt einen Zeilenumbruch"},
      {"format",
       {"A", "B", "C", "pdf\r\nBEREICH=Y", {}},
       "1",
       "Der Wert von \"format\" enth\xC3\xA4lt einen Zeilenumbruch"},
      {"nr", good, "1\nPARAM_NR=2", "Der Wert von \"nr\" enth\xC3\xA4lt einen Zeilenumbruch"},
      {"value",
       {"A", "B", "C", "pdf", {{"P", "v\r\nBEREICH=Y"}}},
       "1",
       "Der Wert von \"P\" enth\xC3\xA4lt einen Zeilenumbruch"},
      {"name with =",
       {"A", "B", "C", "pdf", {{"P=Q", "v"}}},
       "1",
       "Der Parametername \"P=Q\" enth\xC3\xA4lt einen Zeilenumbruch oder \"=\""},
      {"name with LF",
       {"A", "B", "C", "pdf", {{"P\nBEREICH", "v"}}},
       "1",
       "Der Parametername \"P\" enth\xC3\xA4lt einen Zeilenumbruch oder \"=\""},
  };
  // A case that does not raise is reported; an exception of another type escapes the catch and
  // fails the test.
  for (const auto& c : cases) {
    try {
      JobFileText(c.entries, c.nr);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const JobFileValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
  // The unchanged entries pass, so each refusal comes from the injected text alone.
  EXPECT_NO_THROW(JobFileText(good, "1"));
}

TEST(JobFile, ReaderTakesEveryLineEndAndIgnoresOtherLines) {
  // The trimmed " BEREICH " is taken, lines without "=" and empty lines are skipped, and a lone CR
  // ends "ART=B". The later NAME=D wins, the lowercase key is ignored, " x " keeps its blanks, and
  // an unterminated last line is still read.
  const JobFileEntries job = ParseJobFileText(
      " BEREICH =A\nohne Gleichheitszeichen\r\n\rART=B\rNAME=C\r\nNAME=D\nbereich=klein\nPARAM_X= x \nFORMAT=pdf");
  EXPECT_TRUE(job == (JobFileEntries{"A", "B", "D", "pdf", {{"X", " x "}}}));
}

}  // namespace
}  // namespace tarvo
