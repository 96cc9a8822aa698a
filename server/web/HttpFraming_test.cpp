/*
 * Drives THeadParser and TChunkedDecoder the way the listener does. The same bytes are split into
 * many piece sizes, and for the decoder into many output sizes, and the tests check that the
 * parsed values, the refusal status and the bytes left after the head or body never depend on the
 * split. Refusals arrive as ERefused, whose Status() the helpers record: 400 for bad framing, 500
 * for a head over its limits. The helpers stop feeding once the parser is done or the decoder has
 * ended.
 */
#include "server/web/HttpFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/web/WebError.h"

namespace tarvo::server {
namespace {

// Feeds `bytes` in pieces of `piece` bytes; returns the refusal's status
// (0: none) and what followed the head.
struct Outcome {
  // Status of the refusal, 0 when the head was read without one.
  int status = 0;
  bool done = false;
  std::string rest;
  TRequestHead head;
};
Outcome ParseInPieces(const std::string& bytes, size_t piece, THttpLimits limits = {}) {
  Outcome o;
  THeadParser parser(limits);
  try {
    // Stops at Done() because the parser must not be fed after the end of the head.
    for (size_t at = 0; at < bytes.size() && !parser.Done(); at += piece) {
      const std::string_view part = std::string_view(bytes).substr(at, piece);
      const size_t taken = parser.Feed(part);
      // The rest is the untaken tail of this piece plus every piece not yet fed. With piece 7, if
      // the head ends 3 bytes into the piece at offset 14, rest is part.substr(3) followed by
      // bytes from offset 21 on.
      if (parser.Done()) o.rest = std::string(part.substr(taken)) + bytes.substr(std::min(bytes.size(), at + piece));
    }
  } catch (const ERefused& e) {
    // A refusal leaves done false and the head untaken, so callers check only the status.
    o.status = e.Status();
    return o;
  }
  o.done = parser.Done();
  o.head = parser.TakeHead();
  return o;
}

// Six fields, among them an empty value and a value with blanks, tabs and an inner colon, to check
// trimming and that only the first colon splits name from value.
const std::string kQueryHead =
    "POST /v2/query?x=%41 HTTP/1.1\r\n"
    "Host: 127.0.0.1:50600\r\n"
    "Authorization: Basic a2V5OmtleQ==\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 12\r\n"
    "X-Empty:\r\n"
    "X-Padded: \t value with : colon \t\r\n"
    "\r\n";

// A head is read the same however the network splits it, and what follows
// the empty line is left for the body.
TEST(HttpFraming, HeadReadsAlikeInEveryPieceSize) {
  // Piece 1 splits every CR from its LF, and the last size holds the whole input, head and body,
  // in one piece.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), kQueryHead.size() + 12}) {
    const Outcome o = ParseInPieces(kQueryHead + "body-bytes..", piece);
    ASSERT_TRUE(o.done) << piece;
    EXPECT_EQ(o.rest, "body-bytes..") << piece;
    EXPECT_EQ(o.head.Method, "POST");
    EXPECT_EQ(o.head.PathInfo, "/v2/query");
    EXPECT_EQ(o.head.Query, "x=%41");
    EXPECT_FALSE(o.head.Http10);
    EXPECT_EQ(o.head.ContentLength, 12);
    EXPECT_FALSE(o.head.Chunked);
    // Header() matches names case-blind, so a lower-case lookup finds the field as sent.
    EXPECT_EQ(o.head.Header("authorization"), "Basic a2V5OmtleQ==");
    EXPECT_EQ(o.head.Header("X-Empty"), "");
    EXPECT_EQ(o.head.Header("x-padded"), "value with : colon");
    // Content-Length stays among Headers even though it is also read into ContentLength.
    EXPECT_EQ(o.head.Headers.size(), 6u);
  }
}

// Every refusal of the head and of its framing, and the framings read.
TEST(HttpFraming, HeadCases) {
  // Adds a Host field, then the given fields, then the empty line that ends the head.
  auto post = [](const std::string& fields) { return "POST /v2/query HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; };
  struct Case {
    std::string head;
    int status;  // 0: read
    int64_t length = 0;
    bool chunked = false;
  };
  // Status 0 cases give the expected ContentLength and Chunked. The 18-digit length
  // 999999999999999999 is read, while the 19-digit one is refused. The last field is "X-Long: " (8
  // bytes) plus 131072, above the default MaxFieldBytes of 131072, so it gets 500.
  const Case cases[] = {
      {"GET / HTTP/1.0\n\n", 0},
      {"GET /%7E/a%20b HTTP/1.1\nHost: x\n\n", 0},
      {"GET http://host:1/abs?q HTTP/1.1\r\n\r\n", 0},
      {post("Content-Length: 0\r\n"), 0},
      {post("content-length: 000123\r\n"), 0, 123},
      {post("Content-Length: 999999999999999999\r\n"), 0, 999999999999999999},
      {post("Transfer-Encoding: CHUNKED\r\n"), 0, 0, true},
      {"\r\n\r\n", 400},
      {"\nGET / HTTP/1.1\n\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {" GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 \r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"GET / http/1.1\r\n\r\n", 400},
      {"G\x01T / HTTP/1.1\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {post("Content-Length: -5\r\n"), 400},
      {post("Content-Length: +5\r\n"), 400},
      {post("Content-Length: 5, 5\r\n"), 400},
      {post("Content-Length: \r\n"), 400},
      {post("Content-Length: 0x10\r\n"), 400},
      {post("Content-Length: 9999999999999999999\r\n"), 400},
      {post("Content-Length: 5\r\nContent-Length: 5\r\n"), 400},
      {post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {post("Transfer-Encoding: gzip\r\n"), 400},
      {post("Transfer-Encoding: gzip, chunked\r\n"), 400},
      {post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {post(" Folded: x\r\n"), 400},
      {post("\tFolded: x\r\n"), 400},
      {post("Name : x\r\n"), 400},
      {post("Na me: x\r\n"), 400},
      {post(": no name\r\n"), 400},
      {post("NoColon\r\n"), 400},
      {post("X-Nul: a" + std::string(1, '\0') + "b\r\n"), 400},
      {post("X-Cr: a\rb\r\n"), 400},
      {post("X-Long: " + std::string(128 << 10, 'a') + "\r\n"), 500},
  };
  for (const Case& c : cases) {
    // Pieces of 5 bytes split request lines, field names and CR LF pairs across feeds.
    const Outcome o = ParseInPieces(c.head, 5);
    EXPECT_EQ(o.status, c.status) << c.head.substr(0, 80);
    // A refused head has no framing worth checking.
    if (c.status != 0) continue;
    EXPECT_TRUE(o.done) << c.head.substr(0, 80);
    EXPECT_EQ(o.head.ContentLength, c.length) << c.head.substr(0, 80);
    EXPECT_EQ(o.head.Chunked, c.chunked) << c.head.substr(0, 80);
  }
}

// The limits refuse a head as soon as it passes them, before its end has
// arrived, so that no client makes the server hold more than the limit.
TEST(HttpFraming, LimitsRefuseBeforeTheHeadEnds) {
  THttpLimits limits;
  limits.MaxFieldBytes = 100;
  limits.MaxHeadBytes = 1000;
  // With these limits, a field line of "X: " plus 97 bytes is exactly 100 bytes before its CR LF
  // and is still read.
  const std::string start = "GET / HTTP/1.1\r\n";
  // A field of exactly the limit is read.
  EXPECT_EQ(ParseInPieces(start + "X: " + std::string(97, 'a') + "\r\n\r\n", 1, limits).status, 0);

  struct Case {
    std::string bytes;  // never ends its head
  };
  // None of these ever sends the empty line: an overlong field, a short field followed by an
  // endless line, and a request line that never ends. Each must be refused on the limit alone.
  const Case cases[] = {
      {start + "X: " + std::string(200, 'a')},
      {start + std::string(20, 'X') + ": " + std::string(60, 'a') + "\r\n" + std::string(2000, 'Y')},
      {"GET /" + std::string(2000, 'a')},
  };
  for (const Case& c : cases) {
    THeadParser parser(limits);
    int status = 0;
    size_t fed = 0;
    try {
      // One byte per feed, so `fed` records how far the input got before the refusal.
      for (; fed < c.bytes.size(); ++fed) parser.Feed(c.bytes.data() + fed, 1);
    } catch (const ERefused& e) {
      status = e.Status();
    }
    EXPECT_EQ(status, 500) << c.bytes.substr(0, 60);
    // Fewer bytes fed than sent proves the refusal came before the input ran out.
    EXPECT_LT(fed, c.bytes.size()) << c.bytes.substr(0, 60);
  }
  // Many short fields add up to the head's limit.
  std::string many = start;
  while (many.size() < 1100) many += "X-F: 0123456789\r\n";
  // Each "X-F: 0123456789" line is 17 bytes with its CR LF, far under the field limit, but
  // together they pass the 1000-byte head limit and get 500.
  EXPECT_EQ(ParseInPieces(many + "\r\n", 64, limits).status, 500);
}

// Decodes `body` in pieces of `piece` input bytes into an output of
// `capacity` bytes at a time; the status of a refusal, or 0.
struct Decoded {
  int status = 0;
  bool ended = false;
  std::string data;
  std::string rest;
};
// Small capacities make Decode stop because the output is full, not only at the end of the input
// or the body.
Decoded DecodeInPieces(const std::string& body, size_t piece, size_t capacity) {
  Decoded d;
  TChunkedDecoder decoder;
  std::vector<char> out(capacity);
  try {
    for (size_t at = 0; at < body.size() && !decoder.Ended(); at += piece) {
      std::string_view in = std::string_view(body).substr(at, piece);
      // Decode returns early when `out` fills, so it is called again until this piece is used up
      // or the body ends.
      do {
        d.data.append(out.data(), decoder.Decode(in, out.data(), out.size()));
      } while (!in.empty() && !decoder.Ended());
      // Bytes after the body: what Decode left in `in` plus the pieces not yet fed.
      if (decoder.Ended()) d.rest = std::string(in) + body.substr(std::min(body.size(), at + piece));
    }
  } catch (const ERefused& e) {
    d.status = e.Status();
  }
  d.ended = decoder.Ended();
  return d;
}

TEST(HttpFraming, ChunkedCases) {
  struct Case {
    std::string body;
    int status;
    std::string data;
  };
  // The third case has blanks and a tab before ";", bare LF line ends and two trailer fields.
  // Fifteen hex digits ("...f", 15) are read, while sixteen digits are refused although their
  // value is only 16. The 5000-byte size line, extension and trailer field each pass
  // MaxChunkLineBytes (4096) and get 400.
  const Case cases[] = {
      {"0\r\n\r\n", 0, ""},
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", 0, "hello world"},
      {"A \t;x\nabcdefghij\n0\nTrailer: y\nOther: z\n\n", 0, "abcdefghij"},
      {"00000000000000f\r\n" + std::string(15, 'q') + "\r\n0\r\n\r\n", 0, std::string(15, 'q')},
      {"zz\r\n", 400, ""},
      {"-5\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"+5\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"\r\n", 400, ""},
      {"0000000000000010\r\n", 400, ""},
      {"5\r\nhelloX\r\n0\r\n\r\n", 400, ""},
      {std::string(5000, '0') + "\r\n", 400, ""},
      {"1;" + std::string(5000, 'e') + "\r\n", 400, ""},
      {"0\r\nX: " + std::string(5000, 't') + "\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    // Input pieces of 1 byte, 4 bytes, and 1 MiB (the whole body at once), each crossed with
    // output capacities of 1, 3 and 4096.
    for (size_t piece : {size_t(1), size_t(4), size_t(1) << 20}) {
      for (size_t capacity : {size_t(1), size_t(3), size_t(4096)}) {
        // "NEXT" follows each body to check that the decoder stops at its end and takes none of
        // what comes after.
        const Decoded d = DecodeInPieces(c.body + "NEXT", piece, capacity);
        EXPECT_EQ(d.status, c.status) << c.body.substr(0, 40) << " piece " << piece << " capacity " << capacity;
        if (c.status != 0) continue;
        EXPECT_TRUE(d.ended) << c.body.substr(0, 40);
        EXPECT_EQ(d.data, c.data) << c.body.substr(0, 40);
        EXPECT_EQ(d.rest, "NEXT") << c.body.substr(0, 40);
      }
    }
  }
  // Trailer fields in all are bounded.
  std::string trailers = "0\r\n";
  // Each line is "X-Trailer: " plus 1000 bytes, 1013 with CR LF, under the 4096-byte line limit.
  // The 100 lines make 101300 bytes, above MaxTrailerBytes (65536), so the total bound refuses
  // them with 400.
  for (int i = 0; i < 100; ++i) trailers += "X-Trailer: " + std::string(1000, 't') + "\r\n";
  EXPECT_EQ(DecodeInPieces(trailers + "\r\n", 4096, 4096).status, 400);
}

}  // namespace
}  // namespace tarvo::server
