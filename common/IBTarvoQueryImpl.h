// The query's own state and steps, shared by the source files that
// implement TIBRQuery along its concerns: IBTarvoQuery.cpp (the statement's
// lifecycle: prepare, execute, fetch, close, the validator),
// IBTarvoQueryParams.cpp (parameter binding), IBTarvoQueryValues.cpp (the
// conversion of column values) and IBTarvoQueryBlobs.cpp (blob reading and
// writing). Not part of the layer's interface; include only from those
// files.
#pragma once

#include <ibase.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/IBTarvoDetail.h"
#include "common/IBTarvoQuery.h"
#include "common/IBTarvoQueryLink.h"
#include "common/NamedParameters.h"

namespace tarvo::db {

namespace detail {

constexpr int kDialect = 1;
constexpr size_t kBlobSegment = 32 * 1024;

// An XSQLDA with room for `n` variables.
class Sqlda {
 public:
  explicit Sqlda(int n = 1) { Resize(n); }
  void Resize(int n) {
    if (n < 1) n = 1;
    memory_ = std::make_unique<char[]>(XSQLDA_LENGTH(n));
    std::memset(memory_.get(), 0, XSQLDA_LENGTH(n));
    get()->version = SQLDA_VERSION1;
    get()->sqln = static_cast<short>(n);
  }
  XSQLDA* get() const { return reinterpret_cast<XSQLDA*>(memory_.get()); }
  XSQLDA* operator->() const { return get(); }
  XSQLVAR& operator[](int i) const { return get()->sqlvar[i]; }
  int Count() const { return get()->sqld; }

 private:
  std::unique_ptr<char[]> memory_;
};

// A parameter's value as the caller set it.
struct ParamValue {
  enum class Kind { Unset, Null, Text, DateTime, Integer, Double, Blob };
  Kind kind = Kind::Unset;
  std::string text;              // Text (UTF-8) and Blob (bytes)
  TIBRQuery::BlobSource source;  // Blob pulled when the statement runs
  DateTime dateTime;
  int64_t integer = 0;
  double number = 0;
};

}  // namespace detail

struct TIBRQuery::Impl final : detail::QueryLink {
  using Sqlda = detail::Sqlda;
  using ParamValue = detail::ParamValue;

  TIBRQuery* owner;
  TIBRDATABASE* database;
  std::string sql;
  ParsedStatement parsed;
  std::map<std::string, ParamValue> values;  // by upper-case name
  int tag = 0;
  std::optional<FormatSettings> settings;

  isc_stmt_handle statement = 0;
  bool prepared = false;
  int statementType = 0;
  Sqlda input, output;
  // Buffers for the result row; one slot per column.
  std::vector<std::vector<char>> columnData;
  std::vector<short> columnNull;
  std::vector<std::string> fieldNames;
  // Buffers for the parameters of one execution.
  std::vector<std::string> inputData;
  std::vector<short> inputNull;
  std::vector<ISC_QUAD> inputBlobIds;
  std::vector<XSQLVAR> described;  // the server's description of each input

  bool active = false;
  bool cursorOpen = false;
  bool hasRow = false;
  bool singletonPending = false;  // an executed procedure's row not yet consumed
  int64_t rowsAffected = 0;

  Impl(TIBRQuery* q, TIBRDATABASE& db) : owner(q), database(&db) { db.RegisterQuery(this); }
  ~Impl() override {
    cursorOpen = false;  // dropping the statement closes its cursor too
    DropStatement();
    if (database) database->UnregisterQuery(this);
  }

  const FormatSettings& Settings() const { return settings ? *settings : SystemFormatSettings(); }

  isc_db_handle* Db() { return static_cast<isc_db_handle*>(Database().NativeHandle()); }
  isc_tr_handle* Tr() { return static_cast<isc_tr_handle*>(Database().NativeTransactionHandle()); }

  XSQLDA* InputSqlda() { return parsed.positions.empty() ? nullptr : input.get(); }

  int Type(int index) const { return Column(index).sqltype & ~1; }

  static bool IsOctets(const XSQLVAR& var) { return (var.sqlsubtype & 0xFF) == detail::kCharsetOctets; }

  bool IsTextBlob(const XSQLVAR& var) const { return var.sqlsubtype == 1; }

  // --- statement lifecycle (IBTarvoQuery.cpp)
  TIBRDATABASE& Database();
  // QueryLink
  void TransactionEnding() noexcept override;
  void ConnectionClosing() noexcept override;
  void DatabaseGone() noexcept override;
  void CloseCursor() noexcept;
  void DropStatement() noexcept;
  void Close();
  void Prepare();
  int QueryStatementType();
  void SetUpColumns();
  void Open();
  void OpenPrepared();
  // Runs the prepared and bound statement: a procedure call brings its
  // output row at once, a select opens the cursor.
  void Execute();
  void Fetch();
  // The first word of the statement, upper-cased, past blanks and comments.
  std::string LeadingKeyword() const;
  void Validate();
  void ExecSQL();
  int64_t QueryRowsAffected();

  // --- parameter binding (IBTarvoQueryParams.cpp)
  const ParamValue& ValueAt(size_t position) const;
  // Fills the input descriptors from the parameter values. Date texts are
  // normalised first, before anything reaches the server, so that an
  // unreadable date leaves no trace.
  void Bind(bool normaliseDates);
  // Binds the `size` bytes at `value` as a nullable parameter of `sqltype`.
  static void BindBytes(XSQLVAR& var, std::string& data, const void* value, size_t size, short sqltype);
  void BindText(XSQLVAR& var, std::string& data, std::string bytes, const ParamValue&, size_t i);
  std::string NameAt(size_t position) const;

  // --- column values (IBTarvoQueryValues.cpp)
  const XSQLVAR& Column(int index) const;
  bool IsNull(int index) const;
  int64_t RawInteger(const XSQLVAR& var) const;
  double RawDouble(const XSQLVAR& var) const;
  std::string RawCharacters(const XSQLVAR& var) const;
  DateTime RawDateTime(const XSQLVAR& var) const;
  // For blob columns the descriptor's scale field holds the character set.
  bool TextBlobNeedsConversion(const XSQLVAR& var) const;
  std::string AsText(int index);
  std::string AsBytes(int index);
  double AsDouble(int index);
  double ParseNumber(int index, std::string text);
  int64_t AsInteger(int index);
  DateTime AsDateTime(int index);

  // --- blobs (IBTarvoQueryBlobs.cpp)
  void WriteBlobParam(XSQLVAR& var, size_t i, std::string_view bytes);
  void WriteBlobParamFrom(XSQLVAR& var, size_t i, const TIBRQuery::BlobSource& source);
  // A streamed value for a parameter that is no blob: it must fit the
  // column anyway, so it is read whole (at most 64 KiB).
  static std::string PullAll(const TIBRQuery::BlobSource& source);
  ISC_QUAD BlobId(const XSQLVAR& var) const;
  void ReadBlobRaw(const XSQLVAR& var, const std::function<void(std::string_view)>& sink);
  std::string BlobBytes(const XSQLVAR& var);
  void ReadBlob(int index, const std::function<void(std::string_view)>& sink);
};

}  // namespace tarvo::db
