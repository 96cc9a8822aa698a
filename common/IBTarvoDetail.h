// Internal pieces shared by the database layer's source files: status
// vector handling and the RAII owners of the client library's handles.
// Not part of the layer's interface; include only from the layer's own
// source files (common/IBTarvo*.cpp and their neighbours) and the test
// support.
#pragma once

#include <ibase.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/DatabaseError.h"
#include "common/DateTime.h"
#include "common/FormatFloat.h"
#include "common/FormatSettings.h"
#include "common/Validator.h"

namespace tarvo::db::detail {

// The server's message lines (fb_interpret), joined with '\n', as UTF-8.
std::string StatusText(const ISC_STATUS* status);
// Raises EDatabaseError with StatusText when the status vector holds an
// error; `context` is used only when the library gives no text at all.
void Check(const ISC_STATUS* status, std::string_view context);
[[noreturn]] void Throw(const ISC_STATUS* status, std::string_view context);

// The parameter block of every attachment: user, password, dialect 1 and
// the WIN1252 connection character set; a connect timeout in seconds when
// `connectTimeout` is above 0 (else the client library's default).
std::string AttachParameters(std::string_view user = "sysdba", std::string_view password = "quillfern",
                             int connectTimeout = 0);

// An attachment; detaches on destruction (errors ignored).
class Attachment {
 public:
  Attachment() = default;
  ~Attachment() { Detach(); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  // Raises EDatabaseError with the server's text.
  void Attach(const std::string& connection);
  // With other credentials than the system's (for tests of the failure).
  void Attach(const std::string& connection, std::string_view user, std::string_view password);
  void Detach() noexcept;
  bool Attached() const { return handle_ != 0; }
  isc_db_handle* Handle() { return &handle_; }
  // Exchanges the attachments (not the connect timeouts) of the two.
  void Swap(Attachment& other) noexcept { std::swap(handle_, other.handle_); }
  // One round trip to the server; false when the connection is gone.
  bool Ping() noexcept;
  // When the database file was created (isc_info_creation_date, date in
  // the high and time in the low 32 bits); raises EDatabaseError.
  int64_t CreationStamp();
  // Seconds the next Attach may wait for the server's host; 0: the
  // library's default.
  void SetConnectTimeout(int seconds) { connectTimeout_ = seconds; }
  // The server's id of this attachment, one round trip; raises
  // EDatabaseError when the connection is gone.
  int64_t AttachmentId();

 private:
  isc_db_handle handle_ = 0;
  int connectTimeout_ = 0;
};

// Reads a date text with an optional time the way the locale's date and
// time conversion does (numbers in the short date format's order, the
// date separator, two-digit years through the century window, an optional
// time with the time separator); false when it is no valid date-time.
bool TryParseDateTimeText(const std::string& text, const FormatSettings& settings, const DateTime& today,
                          DateTime& value);

// Windows-1252 character set id of the server, used for text parameters.
constexpr short kCharsetWin1252 = 53;
constexpr short kCharsetOctets = 1;

// The scaled integer of a NUMERIC/DECIMAL column and a FLOAT column as
// text (FormatFloat.cpp).
std::string FormatScaled(int64_t value, int scale, char decimalSeparator);
std::string FormatSingle(float value, char decimalSeparator);

// The validator installed with SetValidator, or null (Validator.cpp).
std::shared_ptr<IValidator> CurrentValidator();

}  // namespace tarvo::db::detail
