/*
 * Builds the text of the listener's answers and writes answers to a connection under deadlines.
 * AnswerHead is the shared start that RefusalAnswer and WholeAnswer each finish with
 * Content-Length, the empty line and the body. TAnswerWriter moves bytes through TTimedIo in
 * chunks of at most 64 KiB, against a deadline that grows with the bytes already written.
 * TStreamedBody buffers stream output and passes each full buffer to its writer, framed as one
 * chunk when chunked. LingerAndDrop is the worker-side counterpart of the head phase's own linger.
 */
#include "server/web/HttpAnswer.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "server/web/WebRequest.h"
#include "server/web/WebError.h"

namespace tarvo::server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kIoChunk = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr size_t kLingerBytes = size_t(16) << 20;

std::string ReasonFor(int status, const std::string& reason) {
  // A reason set by the caller wins; an empty one falls back to Poco's standard phrase for the
  // status.
  if (!reason.empty()) return reason;
  return Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
}

}  // namespace

std::string AnswerHead(int status, const std::string& reason, const std::string& contentType, bool retryAfter) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonFor(status, reason) + "\r\n";
  head += "Date: " + Poco::DateTimeFormatter::format(Poco::DateTime(), Poco::DateTimeFormat::HTTP_FORMAT) + "\r\n";
  head += "Server: tarvoserver\r\nConnection: close\r\n";
  head += "Content-Type: " + contentType + "\r\n";
  // Asks the client to retry after one second.
  if (retryAfter) head += "Retry-After: 1\r\n";
  return head;
}

std::string RefusalAnswer(const ERefused& refusal) {
  const std::string text = refusal.AnswerText();
  return AnswerHead(refusal.Status(), refusal.Reason(), "text/plain; charset=utf-8", refusal.RetryAfter()) +
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

std::string WholeAnswer(const TWebResponse& response, bool headOnly) {
  std::string out = AnswerHead(response.StatusCode, response.ReasonPhrase,
                               response.ContentType.empty() ? kDefaultContentType : response.ContentType, false);
  for (const auto& [name, value] : response.CustomHeaders) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(response.Content.size()) + "\r\n\r\n";
  if (!headOnly) out += response.Content;
  return out;
}

void TAnswerWriter::Write(const char* data, size_t size) {
  TTimedIo timed(io_);
  while (size > 0) {
    // Each byte already written extends the time allowed. For example, with a 5000 ms timeout,
    // minRate 1000 and 3000 bytes written, the next write must finish within 8000 ms of
    // construction. A minRate of zero or less is treated as 1.
    const Clock::time_point deadline =
        start_ + timeout_ + std::chrono::milliseconds(written_ * 1000 / std::max<int64_t>(minRate_, 1));
    const size_t n = timed.WriteSome(data, std::min(size, kIoChunk), deadline);
    // Nobody tells this apart from a failed socket: the exchange ends either way.
    if (n == 0) throw std::runtime_error("answer not taken by the client in time");
    data += n;
    size -= n;
    written_ += static_cast<int64_t>(n);
  }
}

TStreamedBody::TStreamedBody(TAnswerWriter& writer, bool chunked)
    : writer_(writer), chunked_(chunked), buffer_(kIoChunk) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

void TStreamedBody::Finish() {
  Flush();
  // The zero-size chunk ends a chunked body; an unchunked body ends only when the connection
  // closes.
  if (chunked_) writer_.Write("0\r\n\r\n", 5);
}

TStreamedBody::int_type TStreamedBody::overflow(int_type c) {
  // Called when the buffer is full: the buffer is emptied first, so the one character always fits.
  // Returning not_eof tells the stream that the write succeeded, even when c was eof.
  Flush();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int TStreamedBody::sync() {
  Flush();
  return 0;
}

void TStreamedBody::Flush() {
  const size_t n = static_cast<size_t>(pptr() - pbase());
  if (n == 0) return;
  if (chunked_) {
    char size[24];
    // The chunk size is written in hex, so a full 65536-byte buffer goes out as "10000\r\n", then
    // the data, then "\r\n".
    const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
    writer_.Write(size, static_cast<size_t>(len));
  }
  writer_.Write(pbase(), n);
  if (chunked_) writer_.Write("\r\n", 2);
  // Resets the put area so the whole buffer is free again.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

void LingerAndDrop(TConnectionIo& io) {
  try {
    io.ShutdownSend();
    TTimedIo timed(io);
    const Clock::time_point deadline = Clock::now() + kLingerTime;
    std::vector<char> sink(kIoChunk);
    size_t dropped = 0;
    // Stops after 16 MiB have been dropped, after a read of zero bytes, or when the two-second
    // deadline makes the read throw.
    while (dropped < kLingerBytes) {
      const size_t n = timed.ReadSome(sink.data(), sink.size(), deadline);
      if (n == 0) break;
      dropped += n;
    }
  } catch (...) {
    // Time-out, reset: the connection closes either way.
  }
}

}  // namespace tarvo::server
