// The query's parameters: the values callers set and their binding to the
// statement's input descriptors.
#include <ctime>

#include "common/Codepage.h"
#include "common/IBTarvoQueryImpl.h"
#include "common/NormalizeDateText.h"
#include "common/TextUtil.h"

namespace tarvo::db {

using detail::ParamValue;

namespace {

// True for the three date and time input types. The low bit of sqltype only marks a nullable
// column, so it is masked off before comparing.
bool IsDateInput(const XSQLVAR& var) {
  const int type = var.sqltype & ~1;
  return type == SQL_TIMESTAMP || type == SQL_TYPE_TIME || type == SQL_TYPE_DATE;
}

// Converts to the struct tm that isc_encode_timestamp expects, where years count from 1900 and
// months from 0. For example, 29 February 2024 becomes tm_year 124, tm_mon 1, tm_mday 29.
// Milliseconds are left out here and added by Bind.
std::tm ToTm(const DateTime& v) {
  std::tm tm{};
  tm.tm_year = v.year - 1900;
  tm.tm_mon = v.month - 1;
  tm.tm_mday = v.day;
  tm.tm_hour = v.hour;
  tm.tm_min = v.minute;
  tm.tm_sec = v.second;
  return tm;
}

}  // namespace

// Returns the value set for one placeholder position. positions holds the upper-cased name for
// each '?' in the statement. An empty key (a plain '?' in the SQL) and a name never set both yield
// the shared Unset value, which Bind sends as NULL.
const ParamValue& TIBRQuery::Impl::ValueAt(size_t position) const {
  static const ParamValue unset;
  const std::string& key = parsed.positions[position];
  if (key.empty()) return unset;
  auto it = values.find(key);
  return it == values.end() ? unset : it->second;
}

// Fills one input descriptor per placeholder: it copies the server's description, then overrides
// type, length and data pointer for the value's kind. sqldata and sqlind point into inputData and
// inputNull. Those buffers must therefore not change size between this call and the execute that
// reads them.
void TIBRQuery::Impl::Bind(bool normaliseDates) {
  const size_t n = parsed.positions.size();
  std::vector<std::optional<std::string>> normalised(n);
  // Only Text values bound to DATE, TIME or TIMESTAMP inputs are rewritten. A single "today" is
  // taken up front, so every parameter in one call is read against the same date.
  if (normaliseDates) {
    const DateTime today = DateTime::Now();
    for (size_t i = 0; i < n; ++i) {
      const ParamValue& v = ValueAt(i);
      if (v.kind == ParamValue::Kind::Text && IsDateInput(described[i]))
        normalised[i] = NormalizeDateText(v.text, Settings(), today);
    }
  }
  // assign resets every slot, so no bytes, NULL flag or blob id from an earlier Bind carry over
  // into this one.
  inputData.assign(n, std::string());
  inputNull.assign(n, 0);
  inputBlobIds.assign(n, ISC_QUAD{});
  for (size_t i = 0; i < n; ++i) {
    XSQLVAR& var = input[static_cast<int>(i)];
    const XSQLVAR& desc = described[i];
    // Starting from the described variable keeps sqllen, scale and subtype for the NULL case,
    // which changes only the type's null bit and the indicator.
    var = desc;
    var.sqlind = &inputNull[i];
    const ParamValue& v = ValueAt(i);
    std::string& data = inputData[i];
    const bool blobInput = (desc.sqltype & ~1) == SQL_BLOB;
    switch (v.kind) {
      case ParamValue::Kind::Unset:
      // Unset and Null both go to the server as NULL: the nullable bit is set and the indicator is
      // -1. A zeroed buffer of sqllen + 2 bytes, at least 8, still backs sqldata. A VARCHAR(20)
      // gets 22 bytes and an INTEGER gets 8.
      case ParamValue::Kind::Null: {
        size_t size = static_cast<size_t>(desc.sqllen) + 2;
        data.assign(std::max<size_t>(size, 8), '\0');
        var.sqltype = static_cast<short>(desc.sqltype | 1);
        var.sqldata = data.data();
        inputNull[i] = -1;
        break;
      }
      case ParamValue::Kind::Text: {
        // A normalised date text replaces what the caller set. All other texts go as given.
        const std::string& utf8 = normalised[i] ? *normalised[i] : v.text;
        if (blobInput) {
          // Text blobs hold the connection's code page; other blobs the
          // bytes as given.
          WriteBlobParam(var, i, desc.sqlsubtype == 1 ? Utf8ToCp1252(utf8) : utf8);
        } else {
          // Non-blob text is sent as CHAR in the code page and the server casts it to the column's
          // type. That is why a numeric text such as "1234.56" reaches a NUMERIC column.
          BindText(var, data, Utf8ToCp1252(utf8), v, i);
        }
        break;
      }
      case ParamValue::Kind::Blob:
        // A streamed source is written straight into a blob input, or read whole for any other
        // input. Plain bytes are never converted from UTF-8, unlike Text.
        if (v.source && blobInput)
          WriteBlobParamFrom(var, i, v.source);
        else if (v.source)
          BindText(var, data, PullAll(v.source), v, i);
        else if (blobInput)
          WriteBlobParam(var, i, v.text);
        else
          BindText(var, data, v.text, v, i);
        break;
      // isc_encode_timestamp works in whole seconds, and the time part counts ten-thousandths of a
      // second. Milliseconds are therefore multiplied by 10: 250 ms adds 2500.
      case ParamValue::Kind::DateTime: {
        std::tm tm = ToTm(v.dateTime);
        ISC_TIMESTAMP ts{};
        isc_encode_timestamp(&tm, &ts);
        ts.timestamp_time += static_cast<ISC_TIME>(v.dateTime.millisecond * 10);
        BindBytes(var, data, &ts, sizeof ts, SQL_TIMESTAMP);
        break;
      }
      // Integers and doubles go at their own type with no scale. The server converts them to the
      // column, which scales 1234567 into a NUMERIC(9,2) as stored.
      case ParamValue::Kind::Integer:
        BindBytes(var, data, &v.integer, sizeof(int64_t), SQL_INT64);
        break;
      case ParamValue::Kind::Double:
        BindBytes(var, data, &v.number, sizeof(double), SQL_DOUBLE);
        break;
    }
  }
}

// Copies the value's bytes into the slot and describes them as the given base type plus the
// nullable bit (these base types are even). Subtype and scale are cleared, and sqllen is the byte
// count, for example 8 for SQL_INT64.
void TIBRQuery::Impl::BindBytes(XSQLVAR& var, std::string& data, const void* value, size_t size, short sqltype) {
  data.assign(static_cast<const char*>(value), size);
  var.sqltype = static_cast<short>(sqltype + 1);
  var.sqlsubtype = 0;
  var.sqlscale = 0;
  var.sqllen = static_cast<short>(size);
  var.sqldata = data.data();
}

// A text longer than 32767 bytes is rejected before binding, because sqllen is a short. Longer
// texts can still reach blob inputs, which do not come through here.
void TIBRQuery::Impl::BindText(XSQLVAR& var, std::string& data, std::string bytes, const ParamValue&, size_t i) {
  if (bytes.size() > 32767)
    throw EDatabaseError("Parameter " + NameAt(i) + ": text of " + std::to_string(bytes.size()) +
                         " bytes is longer than a text parameter may be");
  data = std::move(bytes);
  if (data.empty()) data.reserve(1);
  var.sqltype = SQL_TEXT + 1;
  // For a CHAR input the subtype field carries the character set the bytes are in.
  var.sqlsubtype = detail::kCharsetWin1252;
  var.sqlscale = 0;
  var.sqllen = static_cast<short>(data.size());
  var.sqldata = data.data();
}

// Name used in error messages: it returns the spelling written in the SQL whose upper case matches
// the position's key. A plain '?' (empty key) gets "#" and the 1-based position, so the third
// placeholder is "#3".
std::string TIBRQuery::Impl::NameAt(size_t position) const {
  const std::string& key = parsed.positions[position];
  for (const auto& name : parsed.names)
    if (AsciiUpper(name) == key) return name;
  return "#" + std::to_string(position + 1);
}

const std::vector<std::string>& TIBRQuery::ParamNames() const { return impl_->parsed.names; }

// Case-insensitive match against the distinct names found in the SQL, so "x" finds ":X".
bool TIBRQuery::HasParam(std::string_view name) const {
  const std::string key = AsciiUpper(name);
  for (const auto& n : impl_->parsed.names)
    if (AsciiUpper(n) == key) return true;
  return false;
}

namespace {
// Every setter goes through here. An unknown name throws before anything is stored. A known name
// gets or creates its entry under the upper-cased key, so "n" and "N" set the same value.
ParamValue& Slot(std::map<std::string, ParamValue>& values, const TIBRQuery& q, std::string_view name) {
  if (!q.HasParam(name)) throw EDatabaseError("Parameter " + std::string(name) + " not found");
  return values[AsciiUpper(name)];
}
}  // namespace

void TIBRQuery::SetParamText(std::string_view name, std::string_view utf8) {
  ParamValue& v = Slot(impl_->values, *this, name);
  // Resetting the whole value first drops whatever an earlier kind left behind, such as text kept
  // alongside a later integer.
  v = ParamValue{};
  v.kind = ParamValue::Kind::Text;
  v.text = std::string(utf8);
}

void TIBRQuery::SetParamDateTime(std::string_view name, const DateTime& value) {
  ParamValue& v = Slot(impl_->values, *this, name);
  v = ParamValue{};
  v.kind = ParamValue::Kind::DateTime;
  v.dateTime = value;
}

void TIBRQuery::SetParamInteger(std::string_view name, int64_t value) {
  ParamValue& v = Slot(impl_->values, *this, name);
  v = ParamValue{};
  v.kind = ParamValue::Kind::Integer;
  v.integer = value;
}

void TIBRQuery::SetParamDouble(std::string_view name, double value) {
  ParamValue& v = Slot(impl_->values, *this, name);
  v = ParamValue{};
  v.kind = ParamValue::Kind::Double;
  v.number = value;
}

void TIBRQuery::SetParamNull(std::string_view name) {
  ParamValue& v = Slot(impl_->values, *this, name);
  v = ParamValue{};
  v.kind = ParamValue::Kind::Null;
}

void TIBRQuery::SetParamBlob(std::string_view name, std::string_view bytes) {
  ParamValue& v = Slot(impl_->values, *this, name);
  v = ParamValue{};
  v.kind = ParamValue::Kind::Blob;
  v.text = std::string(bytes);
}

// Uses the same Kind as SetParamBlob. Bind tells the two apart only by whether source is set.
void TIBRQuery::SetParamBlobSource(std::string_view name, BlobSource source) {
  ParamValue& v = Slot(impl_->values, *this, name);
  v = ParamValue{};
  v.kind = ParamValue::Kind::Blob;
  v.source = std::move(source);
}

// Clears only the values. The parsed names stay, so every parameter binds as NULL until it is set
// again.
void TIBRQuery::ClearParams() { impl_->values.clear(); }

}  // namespace tarvo::db
