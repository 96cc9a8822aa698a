// libFuzzer target: the listener's HTTP framing takes any byte stream,
// split anywhere, without crashing: the head parser either refuses with its
// typed error or reads a head that does not depend on the split, and the
// chunked decoder does the same with what follows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/HttpFraming.h"
#include "server/web/WebError.h"

using namespace tarvo::server;

namespace {

// The outcome of one run: the refusal's status (0: none), whether the head
// ended, what was read, and the decoded body.
struct Outcome {
  int headStatus = 0;
  bool done = false;
  std::string head;
  int bodyStatus = 0;
  bool ended = false;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const TRequestHead& h) {
  std::string out = h.Method + '\n' + h.PathInfo + '\n' + h.Query + '\n' + (h.Http10 ? "1.0" : "1.1") + '\n';
  for (const auto& [name, value] : h.Headers) out += name + ':' + value + '\n';
  out += std::to_string(h.ContentLength) + (h.Chunked ? "c" : "");
  return out;
}

// Feeds `bytes` in the pieces `cuts` says (each byte of `cuts` a piece
// length, 0 read as 1; the last piece takes the rest).
Outcome Run(std::string_view bytes, std::string_view cuts, size_t capacity) {
  THttpLimits limits;
  limits.MaxFieldBytes = 256;
  limits.MaxHeadBytes = 1024;
  limits.MaxChunkLineBytes = 64;
  limits.MaxTrailerBytes = 256;
  Outcome o;
  THeadParser parser(limits);
  TChunkedDecoder decoder(limits);
  std::vector<char> out(capacity);
  size_t at = 0, cut = 0;
  bool inBody = false;
  while (at < bytes.size()) {
    size_t piece = cut < cuts.size() ? std::max<size_t>(1, static_cast<unsigned char>(cuts[cut++])) : bytes.size();
    std::string_view part = bytes.substr(at, piece);
    at += part.size();
    if (!inBody) {
      try {
        const size_t taken = parser.Feed(part);
        if (taken > part.size()) std::abort();
        if (!parser.Done()) {
          if (taken != part.size()) std::abort();
          continue;
        }
        part.remove_prefix(taken);
      } catch (const ERefused& e) {
        o.headStatus = e.Status();
        return o;
      }
      o.done = true;
      o.head = Describe(parser.Head());
      inBody = true;
      if (!parser.Head().Chunked) return o;
    }
    try {
      while (!part.empty() && !decoder.Ended()) {
        const size_t before = part.size();
        const size_t n = decoder.Decode(part, out.data(), out.size());
        if (n > out.size()) std::abort();
        // Progress: it takes input or gives output every time.
        if (n == 0 && part.size() == before && !decoder.Ended()) std::abort();
        o.body.append(out.data(), n);
      }
    } catch (const ERefused& e) {
      o.bodyStatus = e.Status();
      return o;
    }
    if (decoder.Ended()) break;
  }
  o.ended = decoder.Ended();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: how many cut bytes follow, then the output capacity.
  const size_t cutCount = std::min<size_t>(data[0] % 32, size - 1);
  const std::string_view cuts(reinterpret_cast<const char*>(data) + 1, cutCount);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + cutCount, size - 1 - cutCount);
  const size_t capacity = 1 + data[0] / 32;
  const Outcome split = Run(bytes, cuts, capacity);
  const Outcome whole = Run(bytes, {}, 4096);
  // Where the network split the bytes changes nothing.
  if (!(split == whole)) std::abort();
  return 0;
}
