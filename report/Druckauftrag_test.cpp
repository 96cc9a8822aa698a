/*
 * Checks the worker's job inputs: the command-line scan, the strict ISO date-time parser, the job
 * file parser and the decoding of text files. Each case is run through the public function and its
 * result or exception is compared, using the job's own German messages.
 */
#include "report/Druckauftrag.h"

#include <gtest/gtest.h>

namespace tarvo::report {
namespace {

// Letter case is ignored and the last --POOL= wins. Anything that is not exactly --WEB, --POOL= or
// --VORSTART=, such as "WEB" or "--WEBX", is ignored.
TEST(ScanArguments, AnyLetterCaseAndTheLastPoolCounts) {
  const struct {
    std::vector<std::string> args;
    bool web;
    int pool;
    // Defaults to 0, so the cases without --VORSTART= can leave it out.
    int vorstart = 0;
  } cases[] = {
      {{"--WEB", "--POOL=2"}, true, 2},
      {{"--web", "--pool=2"}, true, 2},
      {{"--WEB"}, true, 0},
      {{"--POOL=3", "--Web", "--pool=7"}, true, 7},
      {{"--POOL=4"}, false, 4},
      {{}, false, 0},
      {{"WEB", "--WEBX", "-POOL=1"}, false, 0},
      {{"--WEB", "--POOL=1", "--VORSTART=90"}, true, 1, 90},
      {{"--vorstart=5", "--web"}, true, 0, 5},
  };
  for (const auto& c : cases) {
    Arguments a = ScanArguments(c.args);
    EXPECT_EQ(a.web, c.web);
    EXPECT_EQ(a.pool, c.pool);
    EXPECT_EQ(a.vorstart, c.vorstart);
  }
  // A worker meant to wait for its job never runs the job file it finds.
  for (const char* bad : {"--VORSTART=", "--VORSTART=0", "--VORSTART=-3", "--VORSTART=x"})
    EXPECT_THROW(ScanArguments({"--WEB", bad}), std::invalid_argument) << bad;
  // Rejects an empty value, a non-number, a decimal, and a value beyond the 32-bit range.
  for (const char* bad : {"--POOL=", "--POOL=x", "--POOL=1.5", "--POOL=99999999999"}) {
    EXPECT_THROW(ScanArguments({"--WEB", bad}), std::invalid_argument) << bad;
    // Without --WEB the slot number is ignored: the manual window still opens.
    EXPECT_NO_THROW(ScanArguments({bad})) << bad;
    EXPECT_FALSE(ScanArguments({bad}).web) << bad;
  }
}

// Only YYYY-MM-DDThh:mm:ss with a real calendar date is accepted. 2023-02-29 fails because 2023 is
// no leap year, and a leading blank or a trailing zone letter also fails.
TEST(ParseIsoDateTime, OnlyTheFullPatternWithAValidDate) {
  EXPECT_EQ(ParseIsoDateTime("2024-02-29T10:15:00"), (DateTime{2024, 2, 29, 10, 15, 0, 0}));
  for (const char* text :
       {"2024-02-29", "2024-02-30T10:15:00", "2023-02-29T10:15:00", "2024-13-01T00:00:00", "2024-02-29 10:15:00",
        "2024-02-29T25:00:00", "2024-AB-29T10:15:00", " 2024-02-29T10:15:00", "2024-02-29T10:15:00Z"})
    EXPECT_FALSE(ParseIsoDateTime(text).has_value()) << text;
}

// Keys are trimmed, but lower-case "bereich" is not taken as BEREICH, while a later ART overwrites
// the earlier one. Lines without '=' and empty lines add nothing, so seven parameters remain, and
// a repeated PARAM_NR is kept twice.
TEST(ParseJobFile, KeysTrimmedValuesAsTheyStandParametersInOrder) {
  const std::string text =
      " BEREICH =T-TOURISTIK\r\n"
      "ART=BESTAETIGUNG\r\n"
      "bereich=ignoriert\r\n"
      "NAME=web formular \r\n"
      "FORMAT=pdf\r\n"
      "PARAM__NR=200140\r\n"
      "PARAM_NR=200140\r\n"
      "PARAM_DATUM=2024-02-29T10:15:00\r\n"
      "PARAM_TAG=2024-02-29\r\n"
      "PARAM_FALSCH=2024-02-30T10:15:00\r\n"
      "PARAM_TEXT=  a=b  \r\n"
      "PARAM_NR=doppelt\r\n"
      "ohne Gleichheitszeichen\r\n"
      "\r\n"
      "ART=RECHNUNG\n";
  PrintJob job = ParseJobFile(text);
  EXPECT_EQ(job.area, "T-TOURISTIK");
  EXPECT_EQ(job.kind, "RECHNUNG");  // a later key overwrites
  EXPECT_EQ(job.name, "web formular ");
  EXPECT_EQ(job.format, "pdf");
  ASSERT_EQ(job.params.size(), 7u);
  const std::pair<const char*, Value> expected[] = {
      {"_NR", Value("200140")},
      {"NR", Value("200140")},
      {"DATUM", Value(DateTime{2024, 2, 29, 10, 15, 0, 0})},
      {"TAG", Value("2024-02-29")},
      {"FALSCH", Value("2024-02-30T10:15:00")},
      {"TEXT", Value("  a=b  ")},
      {"NR", Value("doppelt")},
  };
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(job.params[i].name, expected[i].first);
    EXPECT_EQ(job.params[i].value, expected[i].second) << i;
  }
}

// Without a byte-order mark the bytes are read as Windows-1252. The UTF-16 inputs are built with
// an explicit length of 8 because they contain zero bytes.
TEST(DecodeTextFile, ByteOrderMarksSelectTheEncodingElseWindows1252) {
  EXPECT_EQ(DecodeTextFile("NAME=Gr\xF6\xDF"
                           "e"),
            "NAME=Größe");
  EXPECT_EQ(DecodeTextFile("\xEF\xBB\xBFNAME=Größe"), "NAME=Größe");
  EXPECT_EQ(DecodeTextFile(std::string("\xFF\xFEN\0=\0\xE4\0", 8)), "N=ä");
  EXPECT_EQ(DecodeTextFile(std::string("\xFE\xFF\0N\0=\0\xE4", 8)), "N=ä");
}

}  // namespace
}  // namespace tarvo::report
