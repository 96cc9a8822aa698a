// One statement on a connection of the database layer (TIBRDATABASE):
// named parameters, the result's rows and its values as text, numbers,
// date-times and blobs. Used by the connection's thread only.
//
// Errors: every failure raises EDatabaseError (common/DatabaseError.h); a
// validator's veto (common/Validator.h) raises EValidationError or EAbort.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/DatabaseError.h"
#include "common/DateTime.h"
#include "common/FormatSettings.h"
#include "common/IBTarvoDatabase.h"

namespace tarvo::db {

// What a result column holds, as callers need to tell it.
enum class FieldKind {
  DateTime,       // TIMESTAMP (and dialect-1 DATE), DATE, TIME
  Float,          // FLOAT, DOUBLE PRECISION
  Integer,        // SMALLINT, INTEGER, BIGINT without scale
  ScaledNumeric,  // NUMERIC/DECIMAL with a scale
  Character,      // CHAR, VARCHAR
  TextBlob,       // BLOB SUB_TYPE TEXT
  BinaryBlob,     // any other blob sub type
  Other
};

// One statement on a connection. Named parameters are written as a colon
// and a name (":NR"); names are matched without regard to letter case;
// quoted strings, quoted identifiers and comments are not scanned. A name
// may appear several times; setting it sets every occurrence.
class TIBRQuery {
 public:
  explicit TIBRQuery(TIBRDATABASE& database);
  ~TIBRQuery();
  TIBRQuery(const TIBRQuery&) = delete;
  TIBRQuery& operator=(const TIBRQuery&) = delete;

  // Replaces the statement; closes an open result and clears parameters.
  void SetSQL(const std::string& sql);
  const std::string& SQL() const;

  // Distinct parameter names in order of first appearance, as written.
  const std::vector<std::string>& ParamNames() const;
  bool HasParam(std::string_view name) const;

  // Setting a name the statement does not have raises EDatabaseError
  // "Parameter <name> not found". Values are kept until SetSQL or
  // ClearParams. Blob bytes are copied.
  void SetParamText(std::string_view name, std::string_view utf8);
  void SetParamDateTime(std::string_view name, const DateTime& value);
  void SetParamInteger(std::string_view name, int64_t value);
  void SetParamDouble(std::string_view name, double value);
  void SetParamNull(std::string_view name);
  void SetParamBlob(std::string_view name, std::string_view bytes);
  // The bytes are pulled from `source` (up to `capacity` at a time, 0 at
  // the end) when the statement runs and go to the blob in pieces, so a
  // large value is never held whole. The source is read once; what it
  // throws ends the execution with that exception.
  using BlobSource = std::function<size_t(char* buffer, size_t capacity)>;
  void SetParamBlobSource(std::string_view name, BlobSource source);
  void ClearParams();

  // -999 keeps the validator out of this query.
  void SetTag(int tag);
  int Tag() const;

  // Prepares on the connection's transaction (started when needed; the
  // connection is opened when it is closed). Open and ExecSQL prepare
  // implicitly; a prepared statement is kept until SetSQL, until the
  // connection closes, or until the query is destroyed. Commit and Rollback
  // close an open result (Active() turns false); the retaining variants keep
  // it. A query that outlives its TIBRDATABASE raises EDatabaseError on use.
  void Prepare();
  // Runs a statement with a result set and moves to the first row. Text
  // parameters that feed TIMESTAMP, TIME or DATE inputs (types 510, 560,
  // 570) are passed through NormalizeDateText first; an unreadable one
  // raises its German message before anything is sent. Any error (also one
  // from the first fetch) leaves the query closed. A statement without a
  // result set is simply executed (Eof() is then true); EXECUTE PROCEDURE
  // and RETURNING give their single row.
  //
  // Parameter binding: a value set as text goes to the server as text in
  // the connection's code page and the server casts it to the column's type
  // (a text for a blob input is written as a blob); integers, doubles and
  // date-times go as such; a name that was never set, and a bare "?", are
  // NULL.
  void Open();
  // Runs a statement without a result set (no date-text normalisation);
  // consults the validator first (see IValidator). Throws EValidationError
  // or EAbort on a veto.
  void ExecSQL();
  void Close();
  bool Active() const;

  bool Eof() const;
  void Next();
  // Rows changed by the last ExecSQL (insert, update, delete).
  int64_t RowsAffected() const;

  int FieldCount() const;
  const std::string& FieldName(int index) const;  // alias name as the server gives it
  int FieldIndex(std::string_view name) const;    // case-insensitive; -1 when absent
  FieldKind Kind(int index) const;
  int SqlType(int index) const;  // XSQLVAR sqltype without the null bit
  int Scale(int index) const;

  // Current row. Reading a NULL value gives 0 / empty; so does reading when
  // there is no current row (Eof). An index outside 0..FieldCount()-1
  // raises EDatabaseError.
  bool IsNull(int index) const;
  // Integers in decimal; scaled numerics and floats as the locale would
  // write them (shortest form of up to 15 significant digits, the locale's
  // decimal separator, no thousands separator; FLOAT columns with the
  // shortest digits that read back as the same single-precision value, so
  // 1.1 stays "1,1"); date-times (TIMESTAMP, dialect-1 DATE) as short date,
  // a blank and long time (time left out at exactly midnight), a TIME as the
  // long time and a SQL DATE as the short date; CHAR columns with their
  // padding, as the server gives them; character columns and text blobs as
  // UTF-8 text (OCTETS columns as their bytes); binary blobs as their bytes.
  // AsDouble/AsInteger of a text read it as a number (EDatabaseError when
  // it is none); AsInteger of a scaled or float value rounds; AsDouble of a
  // date-time counts days since 30.12.1899.
  std::string AsText(int index) const;
  DateTime AsDateTime(int index) const;
  double AsDouble(int index) const;
  int64_t AsInteger(int index) const;
  // Raw bytes: blobs as stored, characters as UTF-8, others as AsText.
  std::string AsBytes(int index) const;
  // Streams a blob column of the current row in chunks; a NULL blob calls
  // nothing. Only text blobs are converted to UTF-8.
  void ReadBlob(int index, const std::function<void(std::string_view chunk)>& sink) const;

  // The settings that AsText and NormalizeDateText use; defaults to
  // SystemFormatSettings().
  void SetFormatSettings(const FormatSettings& settings);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::db
