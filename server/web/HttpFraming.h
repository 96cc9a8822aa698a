// The HTTP/1.x framing the listener reads: the request head (request line
// and header fields) and the body's delimitation (Content-Length or chunked
// transfer coding). Pure: bytes in, parsed values or typed refusals out; no
// sockets and no clocks, so the listener's head phase and its workers drive
// it with whatever arrives, split wherever the network split it.
//
// What is accepted:
// - a request line "METHOD SP TARGET SP HTTP/1.0|HTTP/1.1"; lines end in
//   CR LF or a bare LF; the head ends with the first empty line;
// - header fields "name: value" with no white space before the colon and
//   no folded (continued) lines; the value is trimmed of blanks and tabs;
// - at most one Content-Length (digits only, at most 18 of them), or one
//   "Transfer-Encoding: chunked" (HTTP/1.1 only), never both; neither means
//   no body;
// - chunk-size lines of hex digits with optional extensions after ";",
//   trailer fields up to an empty line.
// Refusals (WebError.h): EBadFraming (400) for anything else; EHeadTooLarge
// (the module's 500 "Bad Request" answer) for a header field line above
// MaxFieldBytes or a head above MaxHeadBytes, raised as soon as the limit
// is passed, before the head is complete.
//
// Threads: a parser or decoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::server {

struct THttpLimits {
  // Longest header field line, and longest request head in all.
  size_t MaxFieldBytes = size_t(128) << 10;
  size_t MaxHeadBytes = size_t(512) << 10;
  // Longest chunk-size line and trailer field line, and all trailer
  // fields together.
  size_t MaxChunkLineBytes = 4096;
  size_t MaxTrailerBytes = size_t(64) << 10;
};

struct TRequestHead {
  std::string Method;    // as sent
  std::string PathInfo;  // the target's path ("/" when empty)
  std::string Query;     // after "?", without it, still encoded
  bool Http10 = false;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body's delimitation.
  bool Chunked = false;
  int64_t ContentLength = 0;  // 0 with Chunked

  bool HasBody() const { return Chunked || ContentLength > 0; }
  // The first field of that name (case-blind); empty when absent.
  std::string Header(std::string_view name) const;
};

// Reads one request head from bytes fed in any pieces.
class THeadParser {
 public:
  explicit THeadParser(THttpLimits limits = {}) : limits_(limits) {}

  // Takes bytes up to the end of the head and returns how many it took;
  // fewer than `size` only when the head ended within them (the rest is
  // the body's). Raises EBadFraming or EHeadTooLarge; after a refusal or
  // the end of the head it must not be fed again.
  size_t Feed(const char* data, size_t size);
  size_t Feed(std::string_view bytes) { return Feed(bytes.data(), bytes.size()); }

  bool Done() const { return done_; }
  // Whether any byte arrived (a connection closed before its first byte
  // is not an error worth a line in the log).
  bool Started() const { return received_ > 0; }
  // The head; complete once Done().
  const TRequestHead& Head() const { return head_; }
  TRequestHead TakeHead() { return std::move(head_); }

 private:
  void Line(std::string_view line);
  void RequestLine(std::string_view line);
  void FieldLine(std::string_view line);
  void Finish();

  THttpLimits limits_;
  TRequestHead head_;
  std::string line_;  // the line being received, without its LF
  size_t received_ = 0;
  bool sawRequestLine_ = false;
  bool done_ = false;
};

// Decodes a chunked body fed in any pieces.
class TChunkedDecoder {
 public:
  explicit TChunkedDecoder(THttpLimits limits = {}) : limits_(limits) {}

  // Decodes from `in` (advancing it past what was taken) into `out` (up to
  // `capacity` bytes) and returns the body bytes written. Stops at the end
  // of the body, when `out` is full or when `in` is used up. Raises
  // EBadFraming.
  size_t Decode(std::string_view& in, char* out, size_t capacity);
  bool Ended() const { return state_ == State::Ended; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Ended };
  // Collects one framing line; true when `line_` holds a whole one.
  bool TakeLine(std::string_view& in);

  THttpLimits limits_;
  State state_ = State::Size;
  std::string line_;
  bool lineDone_ = false;
  int64_t chunkLeft_ = 0;
  size_t trailerBytes_ = 0;
};

}  // namespace tarvo::server
