// The query over the ISC C API: the statement's lifecycle (prepare,
// execute, fetch, close) and the validator's veto. Text crosses the client
// library in Windows-1252 (the connection's lc_ctype) and is UTF-8
// everywhere else; the conversion happens in the query's source files and
// nowhere else.
#include "common/IBTarvoQuery.h"

#include <algorithm>
#include <cctype>

#include "common/Codepage.h"
#include "common/IBTarvoQueryImpl.h"
#include "common/TextUtil.h"
#include "common/Validator.h"

namespace tarvo::db {

using detail::CurrentValidator;
using detail::kDialect;

namespace {

constexpr int kNoValidatorTag = -999;
constexpr int kMessageBeforePost = 2014;
constexpr int kMessageNewRecord = 2015;

}  // namespace

// Throws instead of dereferencing once DatabaseGone has cleared the pointer, so a query that
// outlives its connection fails with a message on every later use.
TIBRDATABASE& TIBRQuery::Impl::Database() {
  if (!database) throw EDatabaseError("The query's database connection no longer exists");
  return *database;
}

// The transaction's end closes the server cursor, but the prepared statement stays valid and is
// reused by the next Open or ExecSQL.
void TIBRQuery::Impl::TransactionEnding() noexcept {
  CloseCursor();
  active = false;
  hasRow = false;
}

// The statement handle belongs to the attachment, so it is dropped as well and the next use
// prepares again.
void TIBRQuery::Impl::ConnectionClosing() noexcept {
  TransactionEnding();
  DropStatement();
}

// Clearing the pointer comes last because DropStatement still checks the connection through it.
void TIBRQuery::Impl::DatabaseGone() noexcept {
  ConnectionClosing();
  database = nullptr;
}

// Errors are ignored so that this can run from the noexcept notifications and the destructor; the
// flag is cleared either way.
void TIBRQuery::Impl::CloseCursor() noexcept {
  if (cursorOpen && statement) {
    ISC_STATUS_ARRAY status{};
    isc_dsql_free_statement(status, &statement, DSQL_close);
  }
  cursorOpen = false;
}

// When the connection is already down the server has discarded the handle, so it is only forgotten
// here and not freed.
void TIBRQuery::Impl::DropStatement() noexcept {
  if (statement && database && database->Connected()) {
    ISC_STATUS_ARRAY status{};
    isc_dsql_free_statement(status, &statement, DSQL_drop);
  }
  statement = 0;
  prepared = false;
}

void TIBRQuery::Impl::Close() {
  CloseCursor();
  active = false;
  hasRow = false;
  singletonPending = false;
}

// Idempotent: once prepared, nothing is redone until DropStatement clears the flag.
void TIBRQuery::Impl::Prepare() {
  if (prepared) return;
  TIBRDATABASE& db = Database();
  db.Open();
  isc_tr_handle* tr = Tr();
  ISC_STATUS_ARRAY status{};
  // A handle is allocated only when none is held; a failed allocation leaves it at 0 so the next
  // Prepare tries again.
  if (!statement && isc_dsql_allocate_statement(status, Db(), &statement)) {
    statement = 0;
    detail::Throw(status, "Allocate statement");
  }
  const std::string text = Utf8ToCp1252(parsed.positionalSql);
  // Room for 20 columns is a first guess; with 25 columns the prepare reports sqld 25 over sqln
  // 20, and the block below grows the descriptor to 25 and describes again.
  output.Resize(20);
  if (isc_dsql_prepare(status, tr, &statement, 0, text.c_str(), kDialect, output.get()))
    detail::Throw(status, "Prepare");
  if (output->sqld > output->sqln) {
    output.Resize(output->sqld);
    if (isc_dsql_describe(status, &statement, kDialect, output.get())) detail::Throw(status, "Describe");
  }
  // Sqlda never holds fewer than one variable, so a statement without markers still has a usable
  // descriptor.
  input.Resize(std::max<int>(1, static_cast<int>(parsed.positions.size())));
  // Without markers in the text there is nothing to describe; a statement
  // that still wants parameters fails on execution with the server's text.
  if (!parsed.positions.empty() && isc_dsql_describe_bind(status, &statement, kDialect, input.get()))
    detail::Throw(status, "Describe parameters");
  if (input->sqld > input->sqln) {
    input.Resize(input->sqld);
    if (isc_dsql_describe_bind(status, &statement, kDialect, input.get())) detail::Throw(status, "Describe parameters");
  }
  // The parsed text and the server must agree on the count, because values are bound by the
  // position the parser found.
  if (input->sqld != static_cast<short>(parsed.positions.size()))
    throw EDatabaseError("The statement has " + std::to_string(input->sqld) + " parameters, the text names " +
                         std::to_string(parsed.positions.size()));
  // Keeps the server's original description because binding rewrites the live descriptors, for
  // example turning a blob input into a blob id.
  described.assign(input->sqlvar, input->sqlvar + input->sqld);
  statementType = QueryStatementType();
  SetUpColumns();
  prepared = true;
}

// The info reply is the item byte, a two-byte length and then the value; 0 is returned when the
// server answers with another item.
int TIBRQuery::Impl::QueryStatementType() {
  ISC_STATUS_ARRAY status{};
  const char items[] = {isc_info_sql_stmt_type};
  char result[16] = {};
  if (isc_dsql_sql_info(status, &statement, sizeof items, items, sizeof result, result))
    detail::Throw(status, "Statement info");
  if (result[0] != isc_info_sql_stmt_type) return 0;
  const short len = static_cast<short>(isc_vax_integer(result + 1, 2));
  return static_cast<int>(isc_vax_integer(result + 3, len));
}

// Each column's sqldata and sqlind point into these vectors, so they must not be resized until the
// next prepare sets them up again.
void TIBRQuery::Impl::SetUpColumns() {
  const int n = output->sqld;
  columnData.assign(static_cast<size_t>(n), {});
  columnNull.assign(static_cast<size_t>(n), 0);
  fieldNames.clear();
  for (int i = 0; i < n; ++i) {
    XSQLVAR& var = output[i];
    size_t size = static_cast<size_t>(var.sqllen);
    // VARCHAR values arrive with a two-byte length prefix ahead of the characters.
    if ((var.sqltype & ~1) == SQL_VARYING) size += 2;
    // At least one byte is allocated, so every column gets its own buffer and data pointer.
    columnData[static_cast<size_t>(i)].assign(std::max<size_t>(size, 1), '\0');
    var.sqldata = columnData[static_cast<size_t>(i)].data();
    var.sqlind = &columnNull[static_cast<size_t>(i)];
    fieldNames.push_back(Cp1252ToUtf8(std::string_view(var.aliasname, static_cast<size_t>(var.aliasname_length))));
  }
}

void TIBRQuery::Impl::Open() {
  Close();
  try {
    OpenPrepared();
  } catch (...) {
    Close();  // an error (also from the first fetch) leaves the query closed
    throw;
  }
}

// Bind(true) normalises date texts. A procedure call already has its row after Execute, so a fetch
// happens only when a select opened a cursor.
void TIBRQuery::Impl::OpenPrepared() {
  Prepare();
  Bind(true);
  Execute();
  active = true;
  if (cursorOpen) Fetch();
}

void TIBRQuery::Impl::Execute() {
  ISC_STATUS_ARRAY status{};
  // An executed procedure (and INSERT/UPDATE ... RETURNING) hands back its single row through the
  // output descriptor of isc_dsql_execute2; a call without outputs passes no descriptor.
  if (statementType == isc_info_sql_stmt_exec_procedure) {
    if (isc_dsql_execute2(status, Tr(), &statement, kDialect, InputSqlda(), output->sqld ? output.get() : nullptr))
      detail::Throw(status, "Execute");
    hasRow = output->sqld > 0;
    return;
  }
  if (isc_dsql_execute(status, Tr(), &statement, kDialect, InputSqlda())) detail::Throw(status, "Execute");
  cursorOpen = statementType == isc_info_sql_stmt_select || statementType == isc_info_sql_stmt_select_for_upd;
}

void TIBRQuery::Impl::Fetch() {
  if (!cursorOpen) {
    hasRow = false;
    return;
  }
  ISC_STATUS_ARRAY status{};
  // isc_dsql_fetch returns 100 once the cursor has no more rows; any other non-zero code is an
  // error.
  const ISC_STATUS rc = isc_dsql_fetch(status, &statement, kDialect, output.get());
  if (rc == 0) {
    hasRow = true;
  } else if (rc == 100) {
    hasRow = false;
  } else {
    hasRow = false;
    detail::Throw(status, "Fetch");
  }
}

std::string TIBRQuery::Impl::LeadingKeyword() const {
  const std::string& text = sql;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (text.compare(i, 2, "--") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) return std::string();
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) return std::string();
      i += 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
  return AsciiUpper(std::string_view(text).substr(i, j - i));
}

void TIBRQuery::Impl::Validate() {
  // Tag -999 skips the validator entirely.
  if (tag == kNoValidatorTag) return;
  int message = 0;
  if (statementType == isc_info_sql_stmt_insert) message = kMessageNewRecord;
  if (statementType == isc_info_sql_stmt_update) message = kMessageBeforePost;
  if (statementType == isc_info_sql_stmt_exec_procedure) {
    // INSERT ... RETURNING and UPDATE ... RETURNING report themselves as
    // procedure calls.
    const std::string keyword = LeadingKeyword();
    if (keyword == "INSERT") message = kMessageNewRecord;
    if (keyword == "UPDATE") message = kMessageBeforePost;
  }
  // Statements other than insert and update (selects, deletes, DDL) never reach the validator.
  if (!message) return;
  auto validator = CurrentValidator();
  if (!validator) return;
  std::string meldung;
  // A veto with a message raises EValidationError carrying it; a veto without one raises a silent
  // EAbort.
  if (!validator->Validate(message, *owner, meldung)) {
    if (!meldung.empty()) throw EValidationError(meldung);
    throw EAbort("");
  }
}

void TIBRQuery::Impl::ExecSQL() {
  Close();
  Prepare();
  // The check comes before Bind, so a veto stops the statement before any blob parameter has been
  // written.
  Validate();
  Bind(false);
  Execute();
  // If a select is run this way, its cursor is closed at once.
  if (cursorOpen) CloseCursor();
  rowsAffected = QueryRowsAffected();
}

// The reply holds isc_info_sql_records and a two-byte length, then sub-items of the form item,
// two-byte length, value. Inserts, updates and deletes are summed, so an insert count of 3 with an
// update count of 0 gives 3. Any failure counts as 0.
int64_t TIBRQuery::Impl::QueryRowsAffected() {
  ISC_STATUS_ARRAY status{};
  const char items[] = {isc_info_sql_records};
  char result[64] = {};
  if (isc_dsql_sql_info(status, &statement, sizeof items, items, sizeof result, result)) return 0;
  if (result[0] != isc_info_sql_records) return 0;
  const char* p = result + 3;
  const char* end = result + sizeof result;
  int64_t total = 0;
  while (p < end && *p != isc_info_end) {
    const char item = *p++;
    const short len = static_cast<short>(isc_vax_integer(p, 2));
    p += 2;
    const int64_t count = isc_vax_integer(p, len);
    p += len;
    if (item == isc_info_req_insert_count || item == isc_info_req_update_count || item == isc_info_req_delete_count)
      total += count;
  }
  return total;
}

TIBRQuery::TIBRQuery(TIBRDATABASE& database) : impl_(std::make_unique<Impl>(this, database)) {}
TIBRQuery::~TIBRQuery() = default;

void TIBRQuery::SetSQL(const std::string& sql) {
  // The old statement is closed and dropped before the text changes, so the next use prepares the
  // new text.
  impl_->Close();
  impl_->DropStatement();
  impl_->sql = sql;
  impl_->parsed = ParseNamedParameters(sql);
  impl_->values.clear();
  impl_->rowsAffected = 0;
}

const std::string& TIBRQuery::SQL() const { return impl_->sql; }
void TIBRQuery::SetTag(int tag) { impl_->tag = tag; }
int TIBRQuery::Tag() const { return impl_->tag; }

void TIBRQuery::Prepare() { impl_->Prepare(); }
void TIBRQuery::Open() { impl_->Open(); }
void TIBRQuery::ExecSQL() { impl_->ExecSQL(); }
void TIBRQuery::Close() { impl_->Close(); }
bool TIBRQuery::Active() const { return impl_->active; }

bool TIBRQuery::Eof() const { return !impl_->hasRow; }

void TIBRQuery::Next() {
  if (!impl_->active) return;
  // Without a cursor the current row can only be a procedure's single row, so Next moves past it
  // to Eof.
  if (impl_->cursorOpen)
    impl_->Fetch();
  else
    impl_->hasRow = false;  // an executed procedure's single row
}

int64_t TIBRQuery::RowsAffected() const { return impl_->rowsAffected; }

void TIBRQuery::SetFormatSettings(const FormatSettings& settings) { impl_->settings = settings; }

}  // namespace tarvo::db
