/*
 * Creates a uniquely named Firebird database for each test through the client API, optionally
 * loads scripts/schema.sql into it, and drops it when the object is destroyed. The constructor
 * creates the file with CREATE DATABASE on a fresh handle. ExecuteScript then splits the script
 * with SplitScript and runs each statement in its own committed transaction over one attachment.
 * Drop retries while the server still holds the database and clears path_, so its work happens at
 * most once.
 */
#include "common/testing/TestDatabase.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/Codepage.h"
#include "common/IBTarvoDetail.h"
#include "common/TextUtil.h"

namespace tarvo::testing {

namespace {

constexpr const char* kServer = "localhost/3050";
constexpr const char* kStartHint =
    "is the Firebird server running on localhost:3050? Start it with: bash scripts/firebird-start.sh";

// Write transactions in read-committed mode with record versions, which fail at once on a lock
// conflict instead of waiting.
const char kTransactionParameters[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                       isc_tpb_nowait};

std::string UniqueFileName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  std::ostringstream name;
  // The process id, a per-process counter and 24 random bits keep names apart both across
  // processes and within one, giving names like t1234_0_a1b2c3.fdb.
  name << "t" << ::getpid() << "_" << counter++ << "_" << std::hex << (rd() & 0xFFFFFF) << ".fdb";
  return name.str();
}

// Strips only blanks, tabs, CR and LF, unlike Trim in TextUtil, which strips every byte up to ' '.
std::string Trimmed(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Runs `sql` in a transaction of its own on `db` and commits.
void RunCommitted(isc_db_handle* db, const std::string& sql) {
  ISC_STATUS_ARRAY status{};
  isc_tr_handle tr = 0;
  if (isc_start_transaction(status, &tr, 1, db, static_cast<unsigned short>(sizeof kTransactionParameters),
                            kTransactionParameters))
    db::detail::Throw(status, "Start transaction");
  // Statements are sent as Windows-1252, the default character set the database is created with.
  const std::string text = Utf8ToCp1252(sql);
  // A length of 0 means the text is null-terminated. The 1 selects SQL dialect 1, the same dialect
  // used when the database is created.
  if (isc_dsql_execute_immediate(status, db, &tr, 0, text.c_str(), 1, nullptr)) {
    // A separate status array keeps the execute error intact for the message while the rollback
    // runs.
    ISC_STATUS_ARRAY ignored{};
    isc_rollback_transaction(ignored, &tr);
    db::detail::Throw(status, "Execute");
  }
  if (isc_commit_transaction(status, &tr)) db::detail::Throw(status, "Commit");
}

}  // namespace

std::string TestDatabase::DataFolder() {
  const char* env = std::getenv("TARVO_FB_DATA");
  // An unset or empty variable falls back to the default folder.
  return env && *env ? env : "/var/lib/firebird/3.0/data/tarvo";
}

std::string TestDatabase::SchemaFile() { return std::string(TARVO_SOURCE_DIR) + "/scripts/schema.sql"; }

TestDatabase::TestDatabase(Schema schema) {
  path_ = DataFolder() + "/" + UniqueFileName();
  connection_ = std::string(kServer) + ":" + path_;
  const std::string create = "CREATE DATABASE '" + connection_ +
                             "' USER 'SYSDBA' PASSWORD 'quillfern' PAGE_SIZE 8192 "
                             "DEFAULT CHARACTER SET WIN1252";
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  // With a zero database handle and a CREATE DATABASE statement, this call creates the file and
  // leaves the new attachment in db, which is detached right after.
  if (isc_dsql_execute_immediate(status, &db, &tr, 0, create.c_str(), 1, nullptr)) {
    throw std::runtime_error("TestDatabase: cannot create " + connection_ + ": " + db::detail::StatusText(status) +
                             "\n" + kStartHint);
  }
  isc_detach_database(status, &db);
  if (schema == Schema::Tarvo) {
    std::ifstream in(SchemaFile(), std::ios::binary);
    if (!in) throw std::runtime_error("TestDatabase: cannot read " + SchemaFile());
    std::stringstream script;
    script << in.rdbuf();
    // The destructor never runs when a constructor throws, so a failed schema drops the half-built
    // file here before the exception is rethrown.
    try {
      ExecuteScript(script.str());
    } catch (const std::exception& e) {
      Drop();
      throw std::runtime_error(std::string("TestDatabase: schema.sql failed: ") + e.what());
    }
  }
}

TestDatabase::~TestDatabase() { Drop(); }

void TestDatabase::Drop() noexcept {
  if (path_.empty()) return;
  std::string last;
  // Up to 20 attempts 100 ms apart, about two seconds in total, because the drop fails while
  // another attachment still uses the database. A failure to attach ends the loop at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    db::detail::Attachment attachment;
    try {
      attachment.Attach(connection_);
    } catch (const std::exception& e) {
      last = e.what();
      break;
    }
    ISC_STATUS_ARRAY status{};
    if (isc_drop_database(status, attachment.Handle()) == 0) {
      // The handle is released by the drop.
      *attachment.Handle() = 0;
      // An empty path marks the database as dropped, so the destructor's later Drop returns
      // immediately.
      path_.clear();
      return;
    }
    last = db::detail::StatusText(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cerr << "TestDatabase: could not drop " << path_ << ": " << last << "\n";
  // The path is cleared even on failure, so Drop stays noexcept and runs once. The file is left in
  // place and only reported.
  path_.clear();
}

void TestDatabase::Execute(const std::string& statement) const {
  db::detail::Attachment attachment;
  attachment.Attach(connection_);
  RunCommitted(attachment.Handle(), statement);
}

void TestDatabase::ExecuteScript(const std::string& script) const {
  db::detail::Attachment attachment;
  attachment.Attach(connection_);
  for (const std::string& statement : SplitScript(script)) {
    const std::string upper = AsciiUpper(statement);
    // COMMIT lines in the script are skipped because each statement already commits in its own
    // transaction.
    if (upper == "COMMIT" || upper == "COMMIT WORK") continue;
    RunCommitted(attachment.Handle(), statement);
  }
}

std::vector<std::string> TestDatabase::SplitScript(const std::string& script) {
  std::vector<std::string> statements;
  std::string current;
  const size_t n = script.size();
  size_t i = 0;
  auto flush = [&] {
    std::string s = Trimmed(current);
    if (!s.empty()) statements.push_back(s);
    current.clear();
  };
  while (i < n) {
    const char c = script[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < n) {
        if (script[j] == c) {
          // A doubled quote character inside a string is an escaped quote, so 'it''s; fine' stays
          // one string, semicolon included.
          if (j + 1 < n && script[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unclosed quote runs to the end of the script.
      const size_t end = j < n ? j + 1 : n;
      current.append(script, i, end - i);
      i = end;
    } else if (c == '-' && i + 1 < n && script[i + 1] == '-') {
      const size_t eol = script.find('\n', i);
      i = eol == std::string::npos ? n : eol + 1;
      current.push_back('\n');
    } else if (c == '/' && i + 1 < n && script[i + 1] == '*') {
      const size_t close = script.find("*/", i + 2);
      i = close == std::string::npos ? n : close + 2;
      current.push_back(' ');
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      current.push_back(c);
      ++i;
    }
  }
  // The last statement needs no closing semicolon.
  flush();
  return statements;
}

}  // namespace tarvo::testing
