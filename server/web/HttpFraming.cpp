/*
 * Frames HTTP/1.x requests. THeadParser takes the bytes of a head in pieces of any size and keeps
 * a partial line across calls. It checks the request line, then each field line, then the framing
 * fields on the empty line, and throws EBadFraming or EHeadTooLarge as soon as a check fails.
 * TChunkedDecoder is a state machine over a chunked body. It goes from a size line to the data,
 * then to the CRLF that ends the data, and back again. It finishes with the trailer. It consumes
 * its input view as it goes and may stop at any byte.
 */
#include "server/web/HttpFraming.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>

#include "server/web/WebError.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

// The characters of a method or a field name (RFC 9110 "tchar").
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the string's terminating NUL, so a zero byte is excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A chunk size: hex digits, then optional blanks and extensions after ";".
int64_t ChunkSize(std::string_view line) {
  // The size ends at the first ';' or at the end of the line. For example, "1a;name=x" gives
  // digits "1a" and a size of 26.
  std::string_view digits = TrimBlanks(line.substr(0, std::min(line.find(';'), line.size())));
  // Fifteen hex digits stay far below the largest int64_t.
  if (digits.empty() || digits.size() > 15) throw EBadFraming();
  int64_t size = 0;
  for (char c : digits) {
    const int v = HexValue(c);
    if (v < 0) throw EBadFraming();
    size = size * 16 + v;
  }
  return size;
}

}  // namespace

std::string TRequestHead::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (EqualsNoCase(k, name)) return v;
  return {};
}

size_t THeadParser::Feed(const char* data, size_t size) {
  size_t taken = 0;
  while (taken < size && !done_) {
    const char* from = data + taken;
    const void* nl = std::memchr(from, '\n', size - taken);
    // Without a newline, all the rest is appended to line_, and the line is finished by a later
    // call.
    const size_t piece = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) : size - taken;
    line_.append(from, piece);
    taken += piece;
    received_ += piece;
    // Refused as soon as a limit is passed, not when the line ends.
    if (received_ > limits_.MaxHeadBytes + 2) throw EHeadTooLarge();
    // The +1 leaves room for the CR that WithoutCr strips; FieldLine then checks the bare line.
    if (sawRequestLine_ && line_.size() > limits_.MaxFieldBytes + 1) throw EHeadTooLarge();
    if (!nl) break;
    ++taken;
    ++received_;
    Line(WithoutCr(line_));
    line_.clear();
  }
  // After the empty line, the loop stops. Bytes past the returned count are body bytes that
  // arrived with the head.
  return taken;
}

void THeadParser::Line(std::string_view line) {
  if (!sawRequestLine_) {
    sawRequestLine_ = true;
    RequestLine(line);
    return;
  }
  if (line.empty()) {
    Finish();
    return;
  }
  // The head up to here, the empty line that ends it not counted.
  if (received_ > limits_.MaxHeadBytes) throw EHeadTooLarge();
  FieldLine(line);
}

void THeadParser::RequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10. A target containing a space leaves the
  // space in the version, which then fails the version check.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Rejects an empty method, a missing second space and an empty target.
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) throw EBadFraming();
  const std::string_view method = line.substr(0, sp1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) throw EBadFraming();
  if (version == "HTTP/1.0")
    head_.Http10 = true;
  else if (version != "HTTP/1.1")
    throw EBadFraming();
  head_.Method = std::string(method);
  try {
    Poco::URI uri{std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))};
    head_.PathInfo = uri.getPath();
    head_.Query = uri.getRawQuery();
  } catch (const Poco::Exception&) {
    throw EBadFraming();
  }
  // An empty path is stored as "/" so that route lookup always sees a path.
  if (head_.PathInfo.empty()) head_.PathInfo.push_back('/');
}

void THeadParser::FieldLine(std::string_view line) {
  if (line.size() > limits_.MaxFieldBytes) throw EHeadTooLarge();
  const size_t colon = line.find(':');
  // No name, white space before the colon (or anywhere in the name), or a
  // folded line: none of them can be read safely.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) throw EBadFraming();
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  // A NUL or a bare CR would cut or split the value where other readers
  // of the text (the log, a proxy) see something else.
  if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos) throw EBadFraming();
  head_.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

void THeadParser::Finish() {
  std::vector<const std::string*> lengths, codings;
  for (const auto& [name, value] : head_.Headers) {
    if (EqualsNoCase(name, "Content-Length")) lengths.push_back(&value);
    if (EqualsNoCase(name, "Transfer-Encoding")) codings.push_back(&value);
  }
  if (!codings.empty()) {
    // Transfer-Encoding is accepted only as a single field whose whole value is "chunked", with no
    // Content-Length, and only on HTTP/1.1. Any other mix is refused, not resolved.
    if (!lengths.empty() || head_.Http10 || codings.size() != 1 || !EqualsNoCase(*codings[0], "chunked"))
      throw EBadFraming();
    head_.Chunked = true;
  } else if (!lengths.empty()) {
    const std::string& text = *lengths[0];
    // A single field of 1 to 18 decimal digits stays below 10^18 and fits in int64_t. Leading
    // zeros are allowed: "0042" gives 42.
    if (lengths.size() != 1 || text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw EBadFraming();
    int64_t length = 0;
    for (char c : text) length = length * 10 + (c - '0');
    head_.ContentLength = length;
  }
  done_ = true;
}

bool TChunkedDecoder::TakeLine(std::string_view& in) {
  // line_ is cleared only on the next call, so the caller can read the finished line after true is
  // returned.
  if (lineDone_) {
    line_.clear();
    lineDone_ = false;
  }
  const size_t nl = in.find('\n');
  const size_t piece = nl == std::string_view::npos ? in.size() : nl;
  line_.append(in.data(), piece);
  in.remove_prefix(nl == std::string_view::npos ? piece : piece + 1);
  // The +1 makes room for a CR. A line without a newline yet is checked here, so a long line is
  // refused before its end arrives.
  if (line_.size() > limits_.MaxChunkLineBytes + 1) throw EBadFraming();
  if (nl == std::string_view::npos) return false;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.size() > limits_.MaxChunkLineBytes) throw EBadFraming();
  lineDone_ = true;
  return true;
}

size_t TChunkedDecoder::Decode(std::string_view& in, char* out, size_t capacity) {
  size_t produced = 0;
  for (;;) {
    switch (state_) {
      case State::Size:
        if (!TakeLine(in)) return produced;
        chunkLeft_ = ChunkSize(line_);
        // A zero size starts the trailer; any other size starts the data.
        state_ = chunkLeft_ == 0 ? State::Trailer : State::Data;
        break;
      case State::Data: {
        // Returns with what was produced when out is full or the input is used up. The state is
        // kept, so the next call resumes within the chunk.
        if (produced == capacity || in.empty()) return produced;
        // Copies as much as fits all three limits. For example, with 10 bytes left in the chunk, 4
        // bytes of input and room for 100, it copies 4.
        const size_t n = std::min({capacity - produced, in.size(), static_cast<size_t>(chunkLeft_)});
        std::memcpy(out + produced, in.data(), n);
        in.remove_prefix(n);
        produced += n;
        chunkLeft_ -= static_cast<int64_t>(n);
        if (chunkLeft_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::DataEnd:
        if (!TakeLine(in)) return produced;
        // The data must be followed directly by an empty line, CRLF or a bare LF.
        if (!line_.empty()) throw EBadFraming();
        state_ = State::Size;
        break;
      case State::Trailer:
        // Trailer fields carry nothing the server uses; they are bounded
        // and dropped.
        if (!TakeLine(in)) return produced;
        if (line_.empty()) {
          state_ = State::Ended;
          return produced;
        }
        // Each trailer line counts as if it ended with CRLF, even when only LF was sent.
        trailerBytes_ += line_.size() + 2;
        if (trailerBytes_ > limits_.MaxTrailerBytes) throw EBadFraming();
        break;
      case State::Ended:
        // Once the body has ended, further calls produce nothing and leave the input untouched.
        return produced;
    }
  }
}

}  // namespace tarvo::server
