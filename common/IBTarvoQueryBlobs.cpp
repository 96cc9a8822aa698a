// The query's blobs: written in segments for blob parameters, read in
// segments for blob columns.
#include <algorithm>
#include <functional>

#include "common/Codepage.h"
#include "common/IBTarvoQueryImpl.h"

namespace tarvo::db {

using detail::kBlobSegment;

namespace {

// A blob handle; cancels an unfinished new blob and closes an open one.
class Blob {
 public:
  // Wraps a handle and its cleanup; the constructor itself opens nothing.
  Blob() = default;
  // A blob that was created but never closed is cancelled, so a failed write leaves no orphan
  // blob. Errors are ignored here because this runs during unwinding.
  ~Blob() {
    if (!handle_) return;
    ISC_STATUS_ARRAY status{};
    if (creating_)
      isc_cancel_blob(status, &handle_);
    else
      isc_close_blob(status, &handle_);
  }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;

  void Create(isc_db_handle* db, isc_tr_handle* tr, ISC_QUAD& id) {
    ISC_STATUS_ARRAY status{};
    // On success the server writes the new blob's id into `id`, which the caller then binds as the
    // parameter.
    if (isc_create_blob2(status, db, tr, &handle_, &id, 0, nullptr)) {
      handle_ = 0;
      detail::Throw(status, "Create blob");
    }
    creating_ = true;
  }
  void Open(isc_db_handle* db, isc_tr_handle* tr, ISC_QUAD& id) {
    ISC_STATUS_ARRAY status{};
    if (isc_open_blob2(status, db, tr, &handle_, &id, 0, nullptr)) {
      handle_ = 0;
      detail::Throw(status, "Open blob");
    }
  }
  // Writes in pieces of at most kBlobSegment bytes, which fit the unsigned short length. For
  // example, 70000 bytes go as 32768, 32768 and 4464.
  void Write(std::string_view bytes) {
    ISC_STATUS_ARRAY status{};
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kBlobSegment);
      if (isc_put_segment(status, &handle_, static_cast<unsigned short>(n), bytes.data()))
        detail::Throw(status, "Write blob");
      bytes.remove_prefix(n);
    }
  }
  // Total length as the server reports it; 0 when unknown.
  size_t Length() {
    ISC_STATUS_ARRAY status{};
    const char items[] = {isc_info_blob_total_length};
    char result[32] = {};
    // Uses the same reply layout as the statement info: item byte, two-byte length, value. Any
    // failure gives 0, which only means no reservation.
    if (isc_blob_info(status, &handle_, sizeof items, items, sizeof result, result)) return 0;
    if (result[0] != isc_info_blob_total_length) return 0;
    const short len = static_cast<short>(isc_vax_integer(result + 1, 2));
    return static_cast<size_t>(isc_vax_integer(result + 3, len));
  }
  // Calls `sink` for each piece until the end of the blob.
  void ReadAll(const std::function<void(std::string_view)>& sink) {
    std::string buffer(kBlobSegment, '\0');
    for (;;) {
      ISC_STATUS_ARRAY status{};
      unsigned short got = 0;
      const ISC_STATUS rc =
          isc_get_segment(status, &handle_, &got, static_cast<unsigned short>(buffer.size()), buffer.data());
      // isc_segment means the buffer was filled by part of a longer segment, so reading continues;
      // an empty piece is not passed on.
      if (rc == 0 || rc == isc_segment) {
        if (got) sink(std::string_view(buffer.data(), got));
        continue;
      }
      if (rc == isc_segstr_eof) break;
      detail::Throw(status, "Read blob");
    }
  }
  void Close() {
    ISC_STATUS_ARRAY status{};
    // Clearing the handle only after a successful close keeps the destructor from cancelling a
    // blob that was committed.
    if (isc_close_blob(status, &handle_)) detail::Throw(status, "Close blob");
    handle_ = 0;
    creating_ = false;
  }

 private:
  isc_blob_handle handle_ = 0;
  bool creating_ = false;
};

}  // namespace

// inputBlobIds[i] receives the id and the descriptor points at it, so that vector must keep its
// size until the statement has executed.
void TIBRQuery::Impl::WriteBlobParam(XSQLVAR& var, size_t i, std::string_view bytes) {
  Blob blob;
  blob.Create(Db(), Tr(), inputBlobIds[i]);
  blob.Write(bytes);
  blob.Close();
  var.sqltype = SQL_BLOB + 1;
  var.sqllen = sizeof(ISC_QUAD);
  var.sqldata = reinterpret_cast<char*>(&inputBlobIds[i]);
}

void TIBRQuery::Impl::WriteBlobParamFrom(XSQLVAR& var, size_t i, const TIBRQuery::BlobSource& source) {
  Blob blob;
  blob.Create(Db(), Tr(), inputBlobIds[i]);
  std::string buffer(kBlobSegment, '\0');
  while (const size_t n = source(buffer.data(), buffer.size())) blob.Write(std::string_view(buffer.data(), n));
  blob.Close();
  var.sqltype = SQL_BLOB + 1;
  var.sqllen = sizeof(ISC_QUAD);
  var.sqldata = reinterpret_cast<char*>(&inputBlobIds[i]);
}

std::string TIBRQuery::Impl::PullAll(const TIBRQuery::BlobSource& source) {
  std::string all;
  char buffer[4096];
  while (const size_t n = source(buffer, sizeof buffer)) {
    all.append(buffer, n);
    // The size is checked after each append, so 65536 bytes pass and a total of 65537 raises
    // EDatabaseError.
    if (all.size() > 65536) throw EDatabaseError("Wert zu lang f\xC3\xBCr den Parameter");
  }
  return all;
}

ISC_QUAD TIBRQuery::Impl::BlobId(const XSQLVAR& var) const {
  ISC_QUAD id;
  // The id is copied byte by byte from the column buffer, which is a char array with no alignment
  // guarantee for ISC_QUAD.
  std::memcpy(&id, var.sqldata, sizeof id);
  return id;
}

void TIBRQuery::Impl::ReadBlobRaw(const XSQLVAR& var, const std::function<void(std::string_view)>& sink) {
  ISC_QUAD id = BlobId(var);
  Blob blob;
  blob.Open(Db(), Tr(), id);
  blob.ReadAll(sink);
  blob.Close();
}

std::string TIBRQuery::Impl::BlobBytes(const XSQLVAR& var) {
  std::string bytes;
  size_t total = 0;
  ISC_QUAD id = BlobId(var);
  Blob blob;
  blob.Open(Db(), Tr(), id);
  total = blob.Length();
  // The reported length only reserves memory; a length of 0 still reads the whole blob.
  if (total) bytes.reserve(total);
  blob.ReadAll([&bytes](std::string_view chunk) { bytes.append(chunk); });
  blob.Close();
  return bytes;
}

void TIBRQuery::Impl::ReadBlob(int index, const std::function<void(std::string_view)>& sink) {
  const XSQLVAR& var = Column(index);
  if ((var.sqltype & ~1) != SQL_BLOB)
    throw EDatabaseError("Field " + fieldNames[static_cast<size_t>(index)] + " is not a blob");
  if (IsNull(index)) return;
  // Conversion works chunk by chunk, which is safe because Windows-1252 encodes every character in
  // a single byte.
  if (TextBlobNeedsConversion(var)) {
    ReadBlobRaw(var, [&sink](std::string_view chunk) {
      const std::string utf8 = Cp1252ToUtf8(chunk);
      sink(utf8);
    });
  } else {
    ReadBlobRaw(var, sink);
  }
}

void TIBRQuery::ReadBlob(int index, const std::function<void(std::string_view chunk)>& sink) const {
  impl_->ReadBlob(index, sink);
}

}  // namespace tarvo::db
