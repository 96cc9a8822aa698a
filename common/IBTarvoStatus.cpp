// Status vectors of the client library and the attachment handle.
#include "common/IBTarvoDetail.h"

#include <cstring>

#include "common/Codepage.h"
#include "common/TextUtil.h"

namespace tarvo::db {

// ---------------------------------------------------------------------------
// Status vectors, attachments

namespace detail {

// fb_interpret moves cursor through the status vector one message per call. The messages are
// joined with newlines and converted from WIN1252, the character set the attachment asks for. A
// vector with no messages gives an empty string.
std::string StatusText(const ISC_STATUS* status) {
  std::string text;
  const ISC_STATUS* cursor = status;
  char line[1024];
  while (fb_interpret(line, sizeof line, &cursor) > 0) {
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return Cp1252ToUtf8(text);
}

// Falls back to "<context> failed" when the vector gives no text. The exception also carries the
// SQL code and status[1], the first error code.
void Throw(const ISC_STATUS* status, std::string_view context) {
  std::string text = StatusText(status);
  if (text.empty()) text = std::string(context) + " failed";
  throw EDatabaseError(text, isc_sqlcode(status), status[1]);
}

void Check(const ISC_STATUS* status, std::string_view context) {
  // A status vector reports an error when element 0 is 1 and element 1 is nonzero. Anything else
  // passes silently.
  if (status[0] == 1 && status[1] != 0) Throw(status, context);
}

// Builds the attach parameter buffer: a version byte, then for each item a tag, a one-byte length
// and the value. It also sets dialect 1. A positive timeout is added as 4 little-endian bytes, so
// 5 seconds is 05 00 00 00. Zero or a negative timeout adds nothing.
std::string AttachParameters(std::string_view user, std::string_view password, int connectTimeout) {
  std::string dpb;
  dpb.push_back(static_cast<char>(isc_dpb_version1));
  auto add = [&dpb](int tag, std::string_view value) {
    dpb.push_back(static_cast<char>(tag));
    dpb.push_back(static_cast<char>(value.size()));
    dpb.append(value);
  };
  add(isc_dpb_user_name, user);
  add(isc_dpb_password, password);
  add(isc_dpb_lc_ctype, "WIN1252");
  dpb.push_back(static_cast<char>(isc_dpb_sql_dialect));
  dpb.push_back(1);
  dpb.push_back(1);
  if (connectTimeout > 0) {
    dpb.push_back(static_cast<char>(isc_dpb_connect_timeout));
    dpb.push_back(4);
    for (int shift = 0; shift < 32; shift += 8) dpb.push_back(static_cast<char>((connectTimeout >> shift) & 0xFF));
  }
  return dpb;
}

// Attaches with the built-in default user and password.
void Attachment::Attach(const std::string& connection) { Attach(connection, "sysdba", "quillfern"); }

// Does nothing if already attached. The name is sent in the code page. On failure the handle is
// zeroed before throwing, so the attachment reports itself not attached.
void Attachment::Attach(const std::string& connection, std::string_view user, std::string_view password) {
  if (handle_) return;
  ISC_STATUS_ARRAY status{};
  const std::string name = Utf8ToCp1252(connection);
  const std::string dpb = AttachParameters(user, password, connectTimeout_);
  if (isc_attach_database(status, static_cast<short>(name.size()), name.c_str(), &handle_,
                          static_cast<short>(dpb.size()), dpb.data())) {
    handle_ = 0;
    Throw(status, "Attach to " + connection);
  }
}

// The reply is a tag, a 2-byte little-endian length and the value. A missing tag, a length outside
// 1 to 8, or a value running past the 32-byte buffer throws instead of reading it.
int64_t Attachment::AttachmentId() {
  if (!handle_) throw EDatabaseError("The database connection is not open");
  ISC_STATUS_ARRAY status{};
  const char items[] = {isc_info_attachment_id, isc_info_end};
  char buffer[32] = {};
  if (isc_database_info(status, &handle_, sizeof items, items, sizeof buffer, buffer)) Throw(status, "Database info");
  if (buffer[0] != isc_info_attachment_id) throw EDatabaseError("Database info: no attachment id");
  const short length = static_cast<short>(isc_vax_integer(buffer + 1, 2));
  if (length < 1 || length > 8 || 3 + length > static_cast<int>(sizeof buffer))
    throw EDatabaseError("Database info: bad attachment id");
  return isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(buffer + 3), length);
}

void Attachment::Detach() noexcept {
  if (!handle_) return;
  ISC_STATUS_ARRAY status{};
  // On success the client library itself zeroes the handle. No status is reported, and nothing is
  // thrown.
  if (isc_detach_database(status, &handle_)) handle_ = 0;  // the handle is gone either way
}

// The creation date arrives as 8 bytes: a 4-byte date then a 4-byte time. Packing the date into
// the high 32 bits and the time into the low 32 makes stamps order by date, then by time.
int64_t Attachment::CreationStamp() {
  if (!handle_) throw EDatabaseError("The database connection is not open");
  ISC_STATUS_ARRAY status{};
  const char items[] = {isc_info_creation_date, isc_info_end};
  char buffer[32] = {};
  if (isc_database_info(status, &handle_, sizeof items, items, sizeof buffer, buffer)) Throw(status, "Database info");
  if (buffer[0] != isc_info_creation_date || isc_vax_integer(buffer + 1, 2) != 8)
    throw EDatabaseError("Database info: no creation date");
  const auto date = static_cast<uint32_t>(isc_vax_integer(buffer + 3, 4));
  const auto time = static_cast<uint32_t>(isc_vax_integer(buffer + 7, 4));
  return static_cast<int64_t>((static_cast<uint64_t>(date) << 32) | time);
}

bool Attachment::Ping() noexcept {
  if (!handle_) return false;
  ISC_STATUS_ARRAY status{};
  // fb_ping returns 0 when the server answers. A lost connection gives false rather than throwing.
  return fb_ping(status, &handle_) == 0;
}

}  // namespace detail

}  // namespace tarvo::db
