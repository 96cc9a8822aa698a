// Writing the listener's answers: the head every answer carries, the
// listener's own plain-text refusals, and, for the workers, a writer bound
// by the write deadline with the chunked body of a streamed answer. One
// request per connection: every answer says "Connection: close".
//
// Threads: a writer is used by the one thread that serves its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

#include "server/web/ConnectionIo.h"

namespace tarvo::server {

struct TWebResponse;
class ERefused;

// Status line and the fields every answer carries, up to and including
// Content-Type (and Retry-After), without the empty line.
std::string AnswerHead(int status, const std::string& reason, const std::string& contentType, bool retryAfter);
// The whole answer to a refusal of the listener (text/plain).
std::string RefusalAnswer(const ERefused& refusal);
// The whole answer of a module or the listener's pages, body held in
// Content (not streamed); `headOnly`: without the body (a HEAD).
std::string WholeAnswer(const TWebResponse& response, bool headOnly);

// Writes within WriteTimeout plus one second for every `minRate` bytes.
class TAnswerWriter {
 public:
  TAnswerWriter(TConnectionIo& io, std::chrono::milliseconds timeout, int64_t minRate)
      : io_(io), timeout_(timeout), minRate_(minRate), start_(std::chrono::steady_clock::now()) {}
  // Raises std::runtime_error when the client does not take the bytes in
  // time or the connection failed.
  void Write(const char* data, size_t size);
  void Write(const std::string& text) { Write(text.data(), text.size()); }

 private:
  TConnectionIo& io_;
  std::chrono::milliseconds timeout_;
  int64_t minRate_;
  std::chrono::steady_clock::time_point start_;
  int64_t written_ = 0;
};

// The body of a streamed answer: chunked encoding (or, to an HTTP/1.0
// client, the bytes up to the end of the connection).
class TStreamedBody : public std::streambuf {
 public:
  TStreamedBody(TAnswerWriter& writer, bool chunked);
  void Finish();

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  void Flush();
  TAnswerWriter& writer_;
  bool chunked_;
  std::vector<char> buffer_;
};

// Stops sending, then reads and drops what the client still sends for up
// to two seconds (or 16 MiB), so that closing does not reset the connection
// before the client read the answer.
void LingerAndDrop(TConnectionIo& io);

}  // namespace tarvo::server
