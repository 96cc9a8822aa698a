// The query's column values: the raw values of the result row and their
// conversion to text, numbers and date-times under the format settings.
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "common/Codepage.h"
#include "common/FormatFloat.h"
#include "common/IBTarvoQueryImpl.h"
#include "common/TextUtil.h"

namespace tarvo::db {

using detail::FormatScaled;
using detail::FormatSingle;

namespace {

// Converts back from struct tm. fraction counts ten-thousandths of a second, so dividing by 10
// gives milliseconds: 1234 becomes 123 ms.
DateTime FromTm(const std::tm& tm, int fraction) {
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction / 10};
}

// Days since 30 December 1899 plus the fraction of the day, as Delphi's
// TDateTime counts.
double ToSerial(const DateTime& v) {
  // day is negative for dates before the zero day, and then the time is subtracted rather than
  // added. Noon on 29 December 1899 gives day -1 and fraction 0.5, so the result is -1.5.
  const double day =
      static_cast<double>(DaysFromCivil(v.year, static_cast<unsigned>(v.month), static_cast<unsigned>(v.day)) -
                          DaysFromCivil(1899, 12, 30));
  const double fraction = (v.hour * 3600000.0 + v.minute * 60000.0 + v.second * 1000.0 + v.millisecond) / 86400000.0;
  return day >= 0 ? day + fraction : day - fraction;
}

// What a column stores, as the conversions tell it apart.
enum class Stored { Integer, Float, DateTime, Character, Blob, Boolean, Other };

// Sorts the server's types into the groups the conversions switch on, with the nullable bit masked
// off. Any type not listed, arrays among them, is Other.
Stored StoredOf(const XSQLVAR& var) {
  switch (var.sqltype & ~1) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
      return Stored::Integer;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return Stored::Float;
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
      return Stored::DateTime;
    case SQL_TEXT:
    case SQL_VARYING:
      return Stored::Character;
    case SQL_BLOB:
      return Stored::Blob;
    case SQL_BOOLEAN:
      return Stored::Boolean;
  }
  return Stored::Other;
}

}  // namespace

// Every column accessor calls this first. It throws unless the statement is prepared and the index
// lies in 0 to sqld - 1, so both -1 and FieldCount() are rejected.
const XSQLVAR& TIBRQuery::Impl::Column(int index) const {
  if (!prepared || index < 0 || index >= output->sqld)
    throw EDatabaseError("Field index " + std::to_string(index) + " out of range");
  return output[index];
}

// With no current row, every column reads as NULL. Otherwise only nullable columns (odd sqltype)
// can be NULL, and the indicator value -1 marks them.
bool TIBRQuery::Impl::IsNull(int index) const {
  const XSQLVAR& var = Column(index);
  if (!hasRow) return true;
  return (var.sqltype & 1) && *var.sqlind == -1;
}

// Reads the unscaled integer at its stored width. memcpy makes no alignment assumption about
// sqldata. Non-integer types give 0.
int64_t TIBRQuery::Impl::RawInteger(const XSQLVAR& var) const {
  switch (var.sqltype & ~1) {
    case SQL_SHORT: {
      int16_t v;
      std::memcpy(&v, var.sqldata, 2);
      return v;
    }
    case SQL_LONG: {
      int32_t v;
      std::memcpy(&v, var.sqldata, 4);
      return v;
    }
    case SQL_INT64: {
      int64_t v;
      std::memcpy(&v, var.sqldata, 8);
      return v;
    }
  }
  return 0;
}

// SQL_FLOAT is read as 4 bytes. Every other type is read as an 8-byte double.
double TIBRQuery::Impl::RawDouble(const XSQLVAR& var) const {
  if ((var.sqltype & ~1) == SQL_FLOAT) {
    float f;
    std::memcpy(&f, var.sqldata, 4);
    return f;
  }
  double d;
  std::memcpy(&d, var.sqldata, 8);
  return d;
}

// VARYING data starts with a 2-byte length followed by that many bytes. CHAR data is the full
// sqllen with its trailing blanks, which is why CHAR(5) holding 'ab' reads "ab   ".
std::string TIBRQuery::Impl::RawCharacters(const XSQLVAR& var) const {
  if ((var.sqltype & ~1) == SQL_VARYING) {
    uint16_t len;
    std::memcpy(&len, var.sqldata, 2);
    return std::string(var.sqldata + 2, len);
  }
  return std::string(var.sqldata, static_cast<size_t>(var.sqllen));
}

DateTime TIBRQuery::Impl::RawDateTime(const XSQLVAR& var) const {
  std::tm tm{};
  switch (var.sqltype & ~1) {
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, var.sqldata, sizeof ts);
      isc_decode_timestamp(&ts, &tm);
      // The remainder of the time part modulo 10000 is the sub-second part, in ten-thousandths.
      return FromTm(tm, static_cast<int>(ts.timestamp_time % 10000));
    }
    case SQL_TYPE_DATE: {
      ISC_DATE d;
      std::memcpy(&d, var.sqldata, sizeof d);
      isc_decode_sql_date(&d, &tm);
      return FromTm(tm, 0);
    }
    case SQL_TYPE_TIME: {
      ISC_TIME t;
      std::memcpy(&t, var.sqldata, sizeof t);
      isc_decode_sql_time(&t, &tm);
      DateTime v = FromTm(tm, static_cast<int>(t % 10000));
      v.year = 1899;  // a time of day carries the zero date
      v.month = 12;
      v.day = 30;
      return v;
    }
  }
  return {};
}

// For a text blob the low byte of sqlscale holds the character set. Only OCTETS data skips the
// code-page conversion.
bool TIBRQuery::Impl::TextBlobNeedsConversion(const XSQLVAR& var) const {
  return IsTextBlob(var) && (var.sqlscale & 0xFF) != detail::kCharsetOctets;
}

// Builds the text form from the stored type. NULL gives an empty string. Scaled integers use the
// locale separator through FormatScaled, and doubles use up to 15 significant digits. Date types
// follow the format settings, and character data is converted from the code page unless it is
// OCTETS.
std::string TIBRQuery::Impl::AsText(int index) {
  if (IsNull(index)) return std::string();
  const XSQLVAR& var = Column(index);
  const char sep = Settings().DecimalSeparator;
  switch (var.sqltype & ~1) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
      // With no scale the integer prints as is. NUMERIC columns print through FormatScaled, which
      // the tests expect to drop trailing zeros (1234567.50 reads "1234567,5").
      if (var.sqlscale == 0) return std::to_string(RawInteger(var));
      return FormatScaled(RawInteger(var), var.sqlscale, sep);
    case SQL_FLOAT: {
      float f;
      std::memcpy(&f, var.sqldata, 4);
      return FormatSingle(f, sep);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return FormatFloat(RawDouble(var), sep, 15);
    case SQL_TIMESTAMP:
      return Settings().FormatDefault(RawDateTime(var));
    case SQL_TYPE_DATE:
      return Settings().FormatShortDate(RawDateTime(var));
    case SQL_TYPE_TIME:
      return Settings().FormatLongTime(RawDateTime(var));
    case SQL_TEXT:
    case SQL_VARYING:
      return IsOctets(var) ? RawCharacters(var) : Cp1252ToUtf8(RawCharacters(var));
    case SQL_BLOB: {
      std::string bytes = BlobBytes(var);
      return TextBlobNeedsConversion(var) ? Cp1252ToUtf8(bytes) : bytes;
    }
    case SQL_BOOLEAN: {
      const bool b = *reinterpret_cast<const unsigned char*>(var.sqldata) != 0;
      return b ? "True" : "False";
    }
    case SQL_ARRAY:
      return "(Array)";
  }
  return std::string();
}

// Only blob columns return raw bytes. Other types return their text form, so a text blob's bytes
// stay in the stored code page while AsText gives UTF-8.
std::string TIBRQuery::Impl::AsBytes(int index) {
  if (IsNull(index)) return std::string();
  const XSQLVAR& var = Column(index);
  if ((var.sqltype & ~1) == SQL_BLOB) return BlobBytes(var);
  return AsText(index);
}

double TIBRQuery::Impl::AsDouble(int index) {
  if (IsNull(index)) return 0;
  const XSQLVAR& var = Column(index);
  switch (StoredOf(var)) {
    case Stored::Integer:
      // The raw integer is multiplied by 10 to the power of the scale, which is negative for
      // NUMERIC columns. Raw 123456 with scale -2 gives 1234.56.
      return static_cast<double>(RawInteger(var)) * std::pow(10.0, var.sqlscale);
    case Stored::Float:
      return RawDouble(var);
    case Stored::DateTime:
      // Date types become a serial day count, with the time as a fraction of a day.
      return ToSerial(RawDateTime(var));
    case Stored::Boolean:
      return *reinterpret_cast<const unsigned char*>(var.sqldata) ? 1 : 0;
    default:
      // Character, blob and any other types fall back to parsing their text form.
      return ParseNumber(index, AsText(index));
  }
}

// Replaces the locale's separator with '.' before strtod and allows blanks on either side.
// Anything else left over, or no digits at all, throws with the field's name. With ',' as
// separator, " 12,5 " gives 12.5 and "12,5x" throws.
double TIBRQuery::Impl::ParseNumber(int index, std::string text) {
  for (char& c : text)
    if (c == Settings().DecimalSeparator) c = '.';
  const char* begin = text.c_str();
  while (*begin == ' ') ++begin;
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  while (end && *end == ' ') ++end;
  if (end == begin || (end && *end)) {
    throw EDatabaseError("'" + AsText(index) + "' is not a valid number (field " +
                         fieldNames[static_cast<size_t>(index)] + ")");
  }
  return value;
}

int64_t TIBRQuery::Impl::AsInteger(int index) {
  if (IsNull(index)) return 0;
  const XSQLVAR& var = Column(index);
  switch (StoredOf(var)) {
    case Stored::Integer:
      // Unscaled integers come back exactly. Scaled ones round through AsDouble with llround, so
      // 2.50 in a NUMERIC gives 3 and -2.50 gives -3.
      if (var.sqlscale == 0) return RawInteger(var);
      return std::llround(AsDouble(index));
    case Stored::Character:
    // Text and blob columns must hold an integer once blanks are trimmed. A text such as "2.5"
    // throws rather than rounds.
    case Stored::Blob: {
      const std::string text = AsText(index);
      std::string_view digits(text);
      while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
      while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
      int64_t value = 0;
      if (!TryParseInt(digits, value))
        throw EDatabaseError("'" + text + "' is not a valid integer value (field " +
                             fieldNames[static_cast<size_t>(index)] + ")");
      return value;
    }
    default:
      return std::llround(AsDouble(index));
  }
}

// Only date-typed and character columns can be read as dates. Character text is parsed with the
// format settings and today's date; every other group throws after the switch.
DateTime TIBRQuery::Impl::AsDateTime(int index) {
  if (IsNull(index)) return DateTime{};
  const XSQLVAR& var = Column(index);
  switch (StoredOf(var)) {
    case Stored::DateTime:
      return RawDateTime(var);
    case Stored::Character: {
      const std::string text = AsText(index);
      DateTime value;
      if (detail::TryParseDateTimeText(text, Settings(), DateTime::Now(), value)) return value;
      throw EDatabaseError("'" + text + "' is not a valid date and time (field " +
                           fieldNames[static_cast<size_t>(index)] + ")");
    }
    default:
      break;
  }
  throw EDatabaseError("Field " + fieldNames[static_cast<size_t>(index)] + " cannot be read as a date and time");
}

// Returns 0 when nothing is prepared, where the per-column accessors would throw.
int TIBRQuery::FieldCount() const { return impl_->prepared ? impl_->output->sqld : 0; }

const std::string& TIBRQuery::FieldName(int index) const {
  // Called only for its range check, so the vector index below stays in bounds.
  impl_->Column(index);
  return impl_->fieldNames[static_cast<size_t>(index)];
}

// Case-insensitive lookup. The first match wins when names repeat, and -1 means there is no such
// column.
int TIBRQuery::FieldIndex(std::string_view name) const {
  const std::string key = AsciiUpper(name);
  for (size_t i = 0; i < impl_->fieldNames.size(); ++i)
    if (AsciiUpper(impl_->fieldNames[i]) == key) return static_cast<int>(i);
  return -1;
}

FieldKind TIBRQuery::Kind(int index) const {
  const XSQLVAR& var = impl_->Column(index);
  switch (StoredOf(var)) {
    case Stored::DateTime:
      return FieldKind::DateTime;
    case Stored::Float:
      // A nonzero scale marks a NUMERIC or DECIMAL stored as an integer or a float.
      return var.sqlscale ? FieldKind::ScaledNumeric : FieldKind::Float;
    case Stored::Integer:
      return var.sqlscale ? FieldKind::ScaledNumeric : FieldKind::Integer;
    case Stored::Character:
      return FieldKind::Character;
    case Stored::Blob:
      // Subtype 1 is a text blob. Every other subtype counts as binary.
      return var.sqlsubtype == 1 ? FieldKind::TextBlob : FieldKind::BinaryBlob;
    default:
      return FieldKind::Other;
  }
}

int TIBRQuery::SqlType(int index) const { return impl_->Type(index); }

// Reports the scale only for numeric storage. For other types sqlscale holds things such as a
// blob's character set.
int TIBRQuery::Scale(int index) const {
  const XSQLVAR& var = impl_->Column(index);
  const Stored stored = StoredOf(var);
  return stored == Stored::Integer || stored == Stored::Float ? var.sqlscale : 0;
}

bool TIBRQuery::IsNull(int index) const { return impl_->IsNull(index); }
std::string TIBRQuery::AsText(int index) const { return impl_->AsText(index); }
DateTime TIBRQuery::AsDateTime(int index) const { return impl_->AsDateTime(index); }
double TIBRQuery::AsDouble(int index) const { return impl_->AsDouble(index); }
int64_t TIBRQuery::AsInteger(int index) const { return impl_->AsInteger(index); }
std::string TIBRQuery::AsBytes(int index) const { return impl_->AsBytes(index); }

}  // namespace tarvo::db
