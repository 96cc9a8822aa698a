/*
 * Tests TKonfiguration against files in a fresh temporary folder: reading under edge cases,
 * writing in a fixed order, and field-level thread safety. The KonfigurationFile fixture points
 * BasisPfad at the folder, writes raw bytes and loads them, and ExpectDefaults states the full
 * default record. Later tests check how saving replaces the file: on a small tmpfs that can be
 * filled or made read-only (root only), and with mode, owner and symbolic links. The plain TEST
 * cases cover setters, URL handling, event lookup, time parsing, the system line and the
 * process-wide instance.
 */
#include "common/Konfiguration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testing/TestFiles.h"

namespace tarvo {
namespace {

// The bytes of a literal that holds NULs, without its terminating one.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the literal's terminating NUL, so it is dropped. Building from the pointer alone
  // would stop at the first embedded NUL of the UTF-16 samples.
  return std::string(literal, N - 1);
}

namespace fs = std::filesystem;

// A fresh folder standing in for the installation folder.
class KonfigurationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the buffer must be a writable array, not a literal.
    char pattern[] = "/tmp/tarvo-konf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The trailing '/' matches the form BasisPfad has in the process-wide instance.
    k_.BasisPfad = dir_ + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path() const { return dir_ + "/tarvoserver.ini"; }
  // Binary mode keeps CR LF and high bytes exactly as given.
  void WriteRaw(const std::string& bytes) { std::ofstream(Path(), std::ios::binary) << bytes; }
  std::string ReadRaw() const {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every call rewrites the file and reloads the same record, so each case starts from a full
  // reset and not from the previous case's values.
  void Load(const std::string& bytes) {
    WriteRaw(bytes);
    k_.LoadFromFile();
  }

  std::string dir_;
  TKonfiguration k_;
};

void ExpectDefaults(const TKonfiguration& k) {
  // The production default is expected with "http", because LoadFromFile stores it through
  // SetWebplattformURL.
  EXPECT_EQ(k.FWebplattformURL.get(), "http://www.tarvo.de/webplattform");
  EXPECT_EQ(k.FDevWebplattformURL.get(), "http://localhost/webplattform");
  EXPECT_EQ(k.TarvoServerPort.get(), "50600");
  EXPECT_EQ(k.Datenbankpfad.get(), "localhost/3050:C:\\Program Files (x86)\\TarvoWw\\Daten\\TARVOWW.IB");
  EXPECT_EQ(k.Sicherheitsschluessel.get(), "");
  EXPECT_EQ(k.AutoUpdateTime.get(), "");
  EXPECT_EQ(k.AutoUpdateAufgabe.get(), "");
  EXPECT_EQ(k.EventsNames.get(), "");
  EXPECT_EQ(k.DienstName.get(), "");
  EXPECT_EQ(k.FReportTimeout.get(), 30);
  EXPECT_EQ(k.FReportPool.get(), 5);
  EXPECT_EQ(k.FReportJobs.get(), 3);
  EXPECT_EQ(k.FWarnLevel.get(), 3);
  EXPECT_EQ(k.FDienstInterval.get(), 20);
  EXPECT_EQ(k.FDienstVersuche.get(), 3);
  // DbPool and ReportVorstart are not in this list: they default to true.
  for (bool b : {k.AutoUpdate.get(), k.Events.get(), k.Dienst.get(), k.TestseitePublic.get(), k.DevMode.get(),
                 k.UpdateTest.get(), k.InfoLog.get(), k.ErrorLog.get(), k.TraceLog.get(), k.DebugLog.get()})
    EXPECT_FALSE(b);
  EXPECT_FALSE(k.HttpsConfigured());
}

// Covers the reset of TestseitePublic and of fields the file would normally set; BasisPfad is the
// one value that must come through unchanged.
TEST_F(KonfigurationFile, MissingFileGivesDefaultsAndResetsEverything) {
  // Values from before the load do not survive it.
  k_.Sicherheitsschluessel = std::string("alt");
  k_.TestseitePublic = true;
  k_.DebugLog = true;
  k_.FReportPool = 99;
  k_.HttpsZertifikat = std::string("/alt/kette.pem");
  k_.LoadFromFile();
  ExpectDefaults(k_);
  EXPECT_EQ(k_.BasisPfad.get(), dir_ + "/");
}

TEST_F(KonfigurationFile, UnreadableInputGivesDefaultsOrWhatCanBeRead) {
  // A directory where the file should be.
  fs::create_directory(Path());
  k_.LoadFromFile();
  ExpectDefaults(k_);
  fs::remove(Path());

  // Binary noise with NUL bytes around one readable line.
  std::string noise;
  // A fixed byte pattern that contains NULs, CRs and LFs, so stray line breaks also appear inside
  // the noise.
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919) % 256));
  Load(noise + "\r\nREPORT-POOL=9\r\n" + noise);
  EXPECT_EQ(k_.FReportPool.get(), 9);
  EXPECT_EQ(k_.TarvoServerPort.get(), "50600");

  // A file larger than any settings file: what lies beyond the cap is ignored.
  std::string big = "REPORT-JOBS=4\r\n";
  // 3 MiB of filler puts WARN-LEVEL far past the 1 MiB read cap. REPORT-JOBS at the start is read,
  // and WARN-LEVEL keeps its default 3.
  big.append(3u << 20, 'x');
  big += "\r\nWARN-LEVEL=8\r\n";
  Load(big);
  EXPECT_EQ(k_.FReportJobs.get(), 4);
  EXPECT_EQ(k_.FWarnLevel.get(), 3);

  // A folder that does not exist.
  k_.BasisPfad = dir_ + "/fehlt/";
  k_.LoadFromFile();
  ExpectDefaults(k_);
}

// One line of a settings file, the accessor that renders the field under test as text, and the
// text expected.
struct LineCase {
  const char* line;
  std::string (*read)(const TKonfiguration&);
  std::string expected;
};

std::string AutoUpdateOf(const TKonfiguration& k) { return k.AutoUpdate ? "true" : "false"; }
std::string DbPoolOf(const TKonfiguration& k) { return k.DbPool ? "true" : "false"; }
std::string VorstartOf(const TKonfiguration& k) { return k.ReportVorstart ? "true" : "false"; }
std::string PoolOf(const TKonfiguration& k) { return std::to_string(k.FReportPool.get()); }
std::string TimeoutOf(const TKonfiguration& k) { return std::to_string(k.FReportTimeout.get()); }
std::string UrlOf(const TKonfiguration& k) { return k.FWebplattformURL; }
std::string DevUrlOf(const TKonfiguration& k) { return k.FDevWebplattformURL; }
std::string PortOf(const TKonfiguration& k) { return k.TarvoServerPort; }
std::string KeyOf(const TKonfiguration& k) { return k.Sicherheitsschluessel; }

// Integer cases show that parsed values bypass the floor of 1; the URL cases show the
// normalisation applied while reading, and the last case shows that a key name with a non-ASCII
// letter matches nothing.
TEST_F(KonfigurationFile, ReadsEachLineByItsRules) {
  const LineCase cases[] = {
      {"AUTO-UPDATE=JA", AutoUpdateOf, "true"},
      {"AUTO-UPDATE=ja", AutoUpdateOf, "false"},
      {"auto-update=JA", AutoUpdateOf, "true"},
      {"AUTO-UPDATE=1", AutoUpdateOf, "false"},
      {"AUTO-UPDATE= \tJA \t", AutoUpdateOf, "true"},
      {"AUTO-UPDATE =JA", AutoUpdateOf, "false"},  // the name part is not trimmed
      {"DB-POOL=NEIN", DbPoolOf, "false"},
      {"DB-POOL=JA", DbPoolOf, "true"},
      {"KEIN-DB-POOL=NEIN", DbPoolOf, "true"},  // missing: on
      {"REPORT-VORSTART=NEIN", VorstartOf, "false"},
      {"REPORT-VORSTART=nein", VorstartOf, "true"},  // only NEIN switches it off
      {"REPORT-VORSTART=JA", VorstartOf, "true"},
      {"DB-POOL=NEIN", VorstartOf, "true"},  // missing: on
      {"REPORT-POOL=0", PoolOf, "0"},
      {"REPORT-POOL=-4", PoolOf, "-4"},
      {"REPORT-POOL=+7", PoolOf, "7"},
      {"REPORT-POOL=abc", PoolOf, "5"},
      {"REPORT-POOL=7x", PoolOf, "5"},
      {"REPORT-POOL=", PoolOf, "5"},
      {"REPORT-POOL=2147483647", PoolOf, "2147483647"},
      {"REPORT-POOL=2147483648", PoolOf, "5"},
      {"REPORT-TIMEOUT=-2147483648", TimeoutOf, "-2147483648"},
      {"WEBPLATTFORM-URL=https://host/webplattform/", UrlOf, "http://host/webplattform"},
      {"WEBPLATTFORM-URL=HTTPS://host/webplattform", UrlOf, "HTTPS://host/webplattform"},
      {"WEBPLATTFORM-URL=", UrlOf, "http://www.tarvo.de/webplattform"},
      {"DEV-WEBPLATTFORM-URL=host//", DevUrlOf, "host/"},
      {"DEV-WEBPLATTFORM-URL=https://dev/", DevUrlOf, "https://dev"},
      {"TARVO-SERVER-PORT=  ", PortOf, "50600"},
      {"TARVO-SERVER-PORT=8080", PortOf, "8080"},
      {"SICHERHEITSSCHLUESSEL=a=b=c", KeyOf, "a=b=c"},
      {"SICHERHEITSSCHLUESSEL=erst\r\nSICHERHEITSSCHLUESSEL=dann", KeyOf, "erst"},
      {"SICHERHEITSSCHL\xDC"
       "SSEL=x",
       KeyOf, ""},
  };
  for (const auto& c : cases) {
    // The leading line has no '=' and must be skipped without stopping the scan.
    Load(std::string("IRGENDWAS\r\n") + c.line + "\r\n");
    EXPECT_EQ(c.read(k_), c.expected) << c.line;
  }
}

TEST_F(KonfigurationFile, ReadsEncodingsAndLineEnds) {
  // Every sample below must produce this UTF-8 value and DIENST=JA, whatever its encoding or line
  // ends.
  const std::string expected =
      "Schl\xC3\xBC"
      "ssel \xE2\x82\xAC";  // UTF-8
  struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"Windows-1252, CR LF", "DIENST=JA\r\nSICHERHEITSSCHLUESSEL=Schl\xFCssel \x80\r\n"},
      {"Windows-1252, LF", "DIENST=JA\nSICHERHEITSSCHLUESSEL=Schl\xFCssel \x80\n"},
      {"Windows-1252, CR", "DIENST=JA\rSICHERHEITSSCHLUESSEL=Schl\xFCssel \x80"},
      {"UTF-8 with BOM",
       "\xEF\xBB\xBF"
       "DIENST=JA\r\nSICHERHEITSSCHLUESSEL=" +
           expected + "\r\n"},
      {"UTF-16 LE", Bytes("\xFF\xFE"
                          "D\0I\0E\0N\0S\0T\0=\0J\0A\0\n\0"
                          "S\0I\0C\0H\0E\0R\0H\0E\0I\0T\0S\0S\0C\0H\0L\0U\0E\0S\0S\0E\0L\0=\0"
                          "S\0c\0h\0l\0\xFC\0s\0s\0e\0l\0 \0\xAC\x20")},
      {"UTF-16 BE", Bytes("\xFE\xFF"
                          "\0D\0I\0E\0N\0S\0T\0=\0J\0A\0\n"
                          "\0S\0I\0C\0H\0E\0R\0H\0E\0I\0T\0S\0S\0C\0H\0L\0U\0E\0S\0S\0E\0L\0="
                          "\0S\0c\0h\0l\0\xFC\0s\0s\0e\0l\0 \x20\xAC")},
  };
  for (const auto& f : files) {
    Load(f.bytes);
    EXPECT_TRUE(k_.Dienst.get()) << f.name;
    EXPECT_EQ(k_.Sicherheitsschluessel.get(), expected) << f.name;
  }
}

TEST_F(KonfigurationFile, WritesTheKnownKeysInFixedOrderAsWindows1252) {
  // Unknown lines of the old file are dropped.
  Load("KOMMENTAR=alt\r\n; noch ein Kommentar\r\nDEBUGLOG=JA\r\n");
  k_.AutoUpdateTime = std::string("7:30");
  k_.AutoUpdateAufgabe = std::string("TarvoUpdate");
  k_.SetDevWebplattformURL("http://localhost:8080/wp/");
  k_.SetWebplattformURL("https://kunde.example/webplattform/");
  k_.TarvoServerPort = std::string("50601");
  // The literal is split so that 'e' is not taken into the hex escape before it.
  k_.Sicherheitsschluessel = std::string(
      "Gr\xC3\xBC\xC3\x9F"
      "e");
  k_.Datenbankpfad = std::string("db/3050:/daten/x.ib");
  k_.EventsNames = std::string("CHANGELOG,FHT_CHANGELOG");
  k_.DienstName = std::string("TarvoDienst");
  k_.SetReportTimeout(60);
  k_.SetReportPool(2);
  k_.SetReportJobs(4);
  k_.SetWarnLevel(5);
  k_.SetDienstInterval(10);
  k_.SetDienstVersuche(6);
  k_.UpdateTest = true;
  k_.Events = true;
  k_.AutoUpdate = true;
  k_.ErrorLog = true;
  k_.TestseitePublic = true;  // never stored
  k_.DbPool = false;          // after the 24 keys
  k_.ReportVorstart = false;  // after DB-POOL
  k_.HttpsZertifikat = "/etc/tarvo/kette.pem";
  k_.HttpsSchluessel = "/etc/tarvo/schl\xC3\xBCssel.pem";
  k_.SaveToFile();
  // The exact bytes: key order, CR LF, the URLs without their trailing '/', production scheme
  // lowered, Windows-1252 for non-ASCII text, and no TESTSEITE line.
  EXPECT_EQ(ReadRaw(),
            "AUTO-UPDATE-TIME=7:30\r\n"
            "AUTO-UPDATE-AUFGABE=TarvoUpdate\r\n"
            "DEV-WEBPLATTFORM-URL=http://localhost:8080/wp\r\n"
            "WEBPLATTFORM-URL=http://kunde.example/webplattform\r\n"
            "TARVO-SERVER-PORT=50601\r\n"
            "SICHERHEITSSCHLUESSEL=Gr\xFC\xDF"
            "e\r\n"
            "DATENBANKPFAD=db/3050:/daten/x.ib\r\n"
            "EVENTS-NAMES=CHANGELOG,FHT_CHANGELOG\r\n"
            "DIENST-NAME=TarvoDienst\r\n"
            "REPORT-TIMEOUT=60\r\n"
            "REPORT-POOL=2\r\n"
            "REPORT-JOBS=4\r\n"
            "WARN-LEVEL=5\r\n"
            "DIENST-INTERVAL=10\r\n"
            "DIENST-VERSUCHE=6\r\n"
            "UPDATE-TEST=JA\r\n"
            "DEV-MODE=NEIN\r\n"
            "EVENTS=JA\r\n"
            "DIENST=NEIN\r\n"
            "AUTO-UPDATE=JA\r\n"
            "INFOLOG=NEIN\r\n"
            "ERRORLOG=JA\r\n"
            "TRACELOG=NEIN\r\n"
            "DEBUGLOG=JA\r\n"
            "DB-POOL=NEIN\r\n"
            "REPORT-VORSTART=NEIN\r\n"
            "HTTPS-ZERTIFIKAT=/etc/tarvo/kette.pem\r\n"
            "HTTPS-SCHLUESSEL=/etc/tarvo/schl\xFC"
            "ssel.pem\r\n");

  // Read back, every value survives the round trip.
  TKonfiguration back;
  // Shows that FileName adds the missing separator.
  back.BasisPfad = dir_;  // without the trailing separator: the join adds it
  back.LoadFromFile();
  EXPECT_EQ(back.Sicherheitsschluessel.get(), k_.Sicherheitsschluessel.get());
  EXPECT_EQ(back.FWebplattformURL.get(), "http://kunde.example/webplattform");
  EXPECT_EQ(back.FDevWebplattformURL.get(), "http://localhost:8080/wp");
  EXPECT_EQ(back.FDienstVersuche.get(), 6);
  EXPECT_EQ(back.HttpsZertifikat.get(), "/etc/tarvo/kette.pem");
  EXPECT_EQ(back.HttpsSchluessel.get(), k_.HttpsSchluessel.get());
  EXPECT_TRUE(back.DebugLog.get());
  EXPECT_FALSE(back.DbPool.get());
  EXPECT_FALSE(back.ReportVorstart.get());
  EXPECT_FALSE(back.TestseitePublic.get());
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(KonfigurationFile, ConcurrentSavesAndReadsSeeWholeFiles) {
  // The window and a request thread may save at once while another program
  // reads the file: every read sees one complete file.
  TKonfiguration a, b;
  a.BasisPfad = b.BasisPfad = dir_ + "/";
  // Keys of different lengths, so a truncated file or a mix of both writes reads as a third value
  // and is counted.
  a.Sicherheitsschluessel = std::string(5000, 'a');
  b.Sicherheitsschluessel = std::string(7000, 'b');
  a.SaveToFile();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    TKonfiguration r;
    r.BasisPfad = dir_ + "/";
    // The reader runs in a separate program's role: it reloads the file from disk each round and
    // does not share `a` or `b`.
    while (!stop) {
      r.LoadFromFile();
      const std::string key = r.Sicherheitsschluessel;
      if (key != a.Sicherheitsschluessel.get() && key != b.Sicherheitsschluessel.get()) ++bad;
    }
  });
  // Every save succeeds: neither takes the other's temporary file.
  std::atomic<int> failed{0};
  std::string whyA, whyB;
  std::thread other([&] {
    for (int i = 0; i < 200; ++i)
      if (!b.SaveToFile(&whyB)) ++failed;
  });
  for (int i = 0; i < 200; ++i)
    if (!a.SaveToFile(&whyA)) ++failed;
  other.join();
  stop = true;
  reader.join();
  // The two writers use separate records, so any failure means the file replacement itself
  // clashed.
  EXPECT_EQ(failed.load(), 0) << whyA << " / " << whyB;
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(KonfigurationFile, FailedSaveLeavesNoTraceAndDoesNotThrow) {
  // A save into a missing folder must fail without creating that folder.
  k_.BasisPfad = dir_ + "/fehlt/";
  std::string why;
  EXPECT_FALSE(k_.SaveToFile(&why));
  // The error text names the path, so the missing folder shows up in it.
  EXPECT_NE(why.find("fehlt"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(dir_ + "/fehlt"));

  // A directory at the file's path stays a directory.
  k_.BasisPfad = dir_ + "/";
  fs::create_directory(Path());
  // A directory at the path must not be replaced by a file.
  EXPECT_FALSE(k_.SaveToFile());
  EXPECT_TRUE(fs::is_directory(Path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A small tmpfs mounted on a folder for the life of the object, so that a
// test can fill it up or make it read-only. Needs root.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& folder) : folder_(folder) {
    fs::create_directory(folder_);
    // 64 KiB leaves room for a few small files. Mounting fails without root, and the error is kept
    // for the assertion message.
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    // A lazy detach, so the unmount succeeds even if something still holds the folder open.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  bool MakeReadOnly() {
    // Remount in place, read-only, with the same size and mode.
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k,mode=0755") == 0;
  }
  // Writes a file until the file system has no room left.
  void Fill(const std::string& name) {
    const int fd = ::open((folder_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Writes 4 KiB blocks until a write returns 0 or -1; errno must then say the file system is
    // full.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(KonfigurationFile, FailedSaveKeepsTheOldFileWhole) {
  // Without root the tmpfs cannot be mounted, so the test is skipped instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system needs root";
  const std::string folder = dir_ + "/klein";
  SmallFileSystem small(folder);
  ASSERT_TRUE(small.Mounted()) << small.Error();
  k_.BasisPfad = folder + "/";
  k_.Sicherheitsschluessel = std::string("geheim");
  ASSERT_TRUE(k_.SaveToFile());
  const std::string path = folder + "/tarvoserver.ini";
  const std::string old = tarvo::testing::ReadFile(path);
  ASSERT_NE(old.find("SICHERHEITSSCHLUESSEL=geheim\r\n"), std::string::npos);
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // Full: the new text (two pages) finds no room. Rewriting the file in
  // place would free its one page and cut the new text after it.
  small.Fill("voll");
  k_.EventsNames = std::string(6000, 'E');
  std::string why;
  EXPECT_FALSE(k_.SaveToFile(&why));
  // The message must carry the system's own text for ENOSPC.
  EXPECT_NE(why.find(std::strerror(ENOSPC)), std::string::npos) << why;
  EXPECT_EQ(tarvo::testing::ReadFile(path), old);
  // No temporary file is left beside the old one after the failed save.
  EXPECT_EQ(files(), (std::vector<std::string>{"tarvoserver.ini", "voll"}));
  TKonfiguration back;
  back.BasisPfad = folder + "/";
  back.LoadFromFile();
  EXPECT_EQ(back.Sicherheitsschluessel.get(), "geheim");

  // With room again the same save goes through.
  fs::remove(folder + "/voll");
  EXPECT_TRUE(k_.SaveToFile(&why)) << why;
  EXPECT_NE(tarvo::testing::ReadFile(path).find("EVENTS-NAMES=" + std::string(6000, 'E') + "\r\n"), std::string::npos);

  // Read-only: reported, nothing changed.
  const std::string before = tarvo::testing::ReadFile(path);
  ASSERT_TRUE(small.MakeReadOnly()) << std::strerror(errno);
  k_.EventsNames = std::string("CHANGELOG");
  EXPECT_FALSE(k_.SaveToFile(&why));
  // A read-only file system must be reported with EROFS text, and the content must stay byte for
  // byte.
  EXPECT_NE(why.find(std::strerror(EROFS)), std::string::npos) << why;
  EXPECT_EQ(tarvo::testing::ReadFile(path), before);
}

TEST_F(KonfigurationFile, SaveKeepsModeOwnerAndGroup) {
  k_.Sicherheitsschluessel = std::string("alt");
  ASSERT_TRUE(k_.SaveToFile());
  // Only the service account may read the key; as root the file also gets
  // another owner and group, as an installer would leave it.
  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    // chown to other IDs only works as root; without it the test still checks that mode and the
    // current owner are kept.
    ASSERT_EQ(::chown(Path().c_str(), 1234, 5678), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(Path().c_str(), &before), 0);

  k_.Sicherheitsschluessel = std::string("neu");
  ASSERT_TRUE(k_.SaveToFile());
  struct stat after {};
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  // A new inode shows the file was swapped in by rename rather than rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 1234u);
  }
  EXPECT_NE(ReadRaw().find("SICHERHEITSSCHLUESSEL=neu\r\n"), std::string::npos);
}

TEST_F(KonfigurationFile, SaveWritesThroughSymbolicLinks) {
  // tarvoserver.ini -> daten/verweis -> tarvoserver.ini (both relative).
  fs::create_directory(dir_ + "/daten");
  const std::string target = dir_ + "/daten/tarvoserver.ini";
  // Both links are relative, so each has to be resolved against its own folder: the second one
  // points next to itself inside daten.
  fs::create_symlink("daten/verweis", Path());
  fs::create_symlink("tarvoserver.ini", dir_ + "/daten/verweis");

  // The target does not exist yet: it is created, the links stay.
  k_.Sicherheitsschluessel = std::string("eins");
  // The first save creates the missing target at the end of the chain.
  ASSERT_TRUE(k_.SaveToFile());
  // Then it is replaced.
  k_.Sicherheitsschluessel = std::string("zwei");
  std::string why;
  ASSERT_TRUE(k_.SaveToFile(&why)) << why;
  EXPECT_TRUE(fs::is_symlink(Path()));
  EXPECT_EQ(fs::read_symlink(Path()), "daten/verweis");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/daten/verweis"));
  EXPECT_NE(tarvo::testing::ReadFile(target).find("SICHERHEITSSCHLUESSEL=zwei\r\n"), std::string::npos);
  TKonfiguration back;
  back.BasisPfad = dir_ + "/";
  back.LoadFromFile();
  EXPECT_EQ(back.Sicherheitsschluessel.get(), "zwei");
  // Only the link and the target remain in daten; no temporary file is left there.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/daten"), fs::directory_iterator()), 2);

  // A loop of links is reported and changes nothing.
  fs::remove(dir_ + "/daten/verweis");
  // The new link points back at the first one, so resolving never ends; the save must fail and
  // leave the top link in place.
  fs::create_symlink("../tarvoserver.ini", dir_ + "/daten/verweis");
  EXPECT_FALSE(k_.SaveToFile(&why));
  EXPECT_TRUE(fs::is_symlink(Path()));
}

TEST_F(KonfigurationFile, ReaderDuringReloadNeverSeesTheDefaults) {
  Load("SICHERHEITSSCHLUESSEL=geheim\r\nREPORT-POOL=8\r\n");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) {
      // Any read that sees the defaults or an empty key between reloads counts as wrong.
      if (k_.Sicherheitsschluessel.get() != "geheim" || k_.FReportPool.get() != 8) ++wrong;
    }
  });
  for (int i = 0; i < 300; ++i) k_.LoadFromFile();
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Konfiguration, StringFieldIsReplacedWhole) {
  TKonfiguration k;
  const std::string a(1000, 'a'), b(3000, 'b');
  k.Sicherheitsschluessel = a;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string v = k.Sicherheitsschluessel;
      if (v != a && v != b) ++torn;
    }
  });
  // Alternating strings of different lengths, so a torn read would show as a string that is
  // neither.
  for (int i = 0; i < 20000; ++i) k.Sicherheitsschluessel = (i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Konfiguration, SettersKeepTheIntegersPositive) {
  using Setter = void (TKonfiguration::*)(int32_t);
  using Field = SharedValue<int32_t> TKonfiguration::*;
  const std::pair<Setter, Field> pairs[] = {
      {&TKonfiguration::SetReportTimeout, &TKonfiguration::FReportTimeout},
      {&TKonfiguration::SetReportPool, &TKonfiguration::FReportPool},
      {&TKonfiguration::SetReportJobs, &TKonfiguration::FReportJobs},
      {&TKonfiguration::SetWarnLevel, &TKonfiguration::FWarnLevel},
      {&TKonfiguration::SetDienstInterval, &TKonfiguration::FDienstInterval},
      {&TKonfiguration::SetDienstVersuche, &TKonfiguration::FDienstVersuche},
  };
  // Each pair is input and stored value: everything at or below 0 becomes 1, and positive values
  // are kept.
  const std::pair<int32_t, int32_t> values[] = {{0, 1}, {-5, 1}, {1, 1}, {42, 42}, {INT32_MIN, 1}};
  for (const auto& [set, field] : pairs) {
    for (const auto& [in, out] : values) {
      TKonfiguration k;
      (k.*set)(in);
      EXPECT_EQ((k.*field).get(), out) << in;
    }
  }
}

TEST(Konfiguration, AddressNormalisationAndMatching) {
  // Each input must also match itself through MatchesWebplattformURL, because both sides are
  // normalised the same way.
  const std::pair<const char*, const char*> production[] = {
      {"https://host/webplattform/", "http://host/webplattform"},
      {"https://host/webplattform", "http://host/webplattform"},
      {"http://host/webplattform/", "http://host/webplattform"},
      {"HTTPS://host/", "HTTPS://host"},  // only the lower-case scheme is changed
      {"host//", "host/"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [in, out] : production) {
    TKonfiguration k;
    k.SetWebplattformURL(in);
    EXPECT_EQ(k.FWebplattformURL.get(), out) << in;
    EXPECT_TRUE(k.MatchesWebplattformURL(in)) << in;
  }
  TKonfiguration k;
  k.SetWebplattformURL("http://host/webplattform");
  EXPECT_TRUE(k.MatchesWebplattformURL("https://host/webplattform/"));
  EXPECT_FALSE(k.MatchesWebplattformURL("http://HOST/webplattform"));
  // A second trailing '/' survives normalisation, so this address differs from the stored one.
  EXPECT_FALSE(k.MatchesWebplattformURL("http://host/webplattform//"));
  EXPECT_EQ(k.FWebplattformURL.get(), "http://host/webplattform");  // matching stores nothing

  k.SetDevWebplattformURL("https://dev/wp/");
  EXPECT_EQ(k.FDevWebplattformURL.get(), "https://dev/wp");
  // With DevMode off the production field is returned; the dev field keeps its "https" scheme.
  EXPECT_EQ(k.GetEffectiveWebplattformURL(), "http://host/webplattform");
  k.DevMode = true;
  EXPECT_EQ(k.GetEffectiveWebplattformURL(), "https://dev/wp");
}

TEST(Konfiguration, IsLocalURLTestsThePrefixOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"HTTP://LOCALHOST:8080/x", true},      {"https://localhost/webplattform", true},
      {"http://127.0.0.1:50600", true},       {"https://127.0.0.1", true},
      {"http://localhost.example.com", true}, {"http://192.168.1.2/webplattform", false},
      {"http://www.tarvo.de", false},         {"ftp://localhost", false},
      {" http://localhost", false},           {"", false},
  };
  TKonfiguration k;
  for (const auto& [url, local] : cases) EXPECT_EQ(k.IsLocalURL(url), local) << url;
}

TEST(Konfiguration, AutoUpdateTime) {
  // Every failed parse gives the zero time. The last case overflows int32 and fails in the parse.
  const std::tuple<const char*, int, int> cases[] = {
      {"7:30", 7, 30},      {"07:05", 7, 5},
      {"23:59", 23, 59},    {"0:0", 0, 0},
      {"12:15:99", 12, 15},  // further parts are ignored
      {"", 0, 0},           {"7", 0, 0},
      {"7.30", 0, 0},       {"24:00", 0, 0},
      {"12:60", 0, 0},      {"-1:30", 0, 0},
      {"a:30", 0, 0},       {"12:", 0, 0},
      {":30", 0, 0},        {"99999999999:1", 0, 0},
  };
  for (const auto& [text, hour, minute] : cases) {
    TKonfiguration k;
    k.AutoUpdateTime = std::string(text);
    // All parts but hour and minute are 0.
    EXPECT_EQ(k.GetAutoUpdateTime(), (DateTime{0, 0, 0, hour, minute, 0, 0})) << text;
  }
}

TEST(Konfiguration, ContainsEvent) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"CHANGELOG,FHT_CHANGELOG", "changelog", true},
      {"CHANGELOG,FHT_CHANGELOG", "FHT_CHANGELOG", true},
      {"CHANGELOG, FHT_CHANGELOG", "FHT_CHANGELOG", false},  // the blank stays part of the item
      {"CHANGELOG, FHT_CHANGELOG", " fht_changelog", true},
      {"CHANGELOG", "CHANGE", false},
      {"\xC3\x84NDERUNG", "\xC3\xA4nderung", true},  // ÄNDERUNG / änderung
      {"", "", false},
      {"A,,B", "", true},
      {"", "CHANGELOG", false},
  };
  for (const auto& [list, name, found] : cases) {
    TKonfiguration k;
    k.EventsNames = std::string(list);
    EXPECT_EQ(k.ContainsEvent(name), found) << list << " / " << name;
  }
}

TEST(Konfiguration, VersionAndOperatingSystem) {
  TKonfiguration k;
  // The same compiled-in numbers, formatted with std::to_string.
  EXPECT_EQ(k.GetAppVersion(), std::to_string(TARVO_VERSION_MAJOR) + "." + std::to_string(TARVO_VERSION_MINOR));
  const std::string os = k.GetBetriebssystem();
  EXPECT_NE(os, "?");
  EXPECT_EQ(os.find('\n'), std::string::npos);
  // The test expects a Linux kernel name in the line.
  EXPECT_NE(os.find("Linux"), std::string::npos);
}

TEST(Konfiguration, ProcessWideInstanceStartsInTheExecutableFolder) {
  const std::string folder = Konfiguration().BasisPfad;
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // Every call returns the same object.
  EXPECT_EQ(&Konfiguration(), &Konfiguration());
  EXPECT_EQ(Konfiguration().FileName(), folder + "tarvoserver.ini");
}

}  // namespace
}  // namespace tarvo
