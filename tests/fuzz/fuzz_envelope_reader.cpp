// libFuzzer target: the piecewise envelope reader gives exactly the bytes
// the whole-text decoder gives (or fails where it fails), however the text
// arrives in pieces and however small the reads are.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/Envelope.h"
#include "server/protocol/EnvelopeReader.h"

using namespace tarvo::server::envelope;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the read size; second: the source's piece size; the rest
  // is the text.
  const size_t readSize = 1 + data[0] % 97;
  const size_t pieceSize = 1 + data[1] % 131;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const char* key = "Fuzz-Schl\xC3\xBCssel";

  std::string whole;
  bool wholeFailed = false;
  try {
    whole = DecryptFromBase64(key, text);
  } catch (const std::runtime_error&) {
    wholeFailed = true;
  }

  size_t at = 0;
  TEnvelopeReader reader(key, [&](char* buffer, size_t capacity) {
    const size_t n = std::min({capacity, pieceSize, text.size() - at});
    std::copy_n(text.data() + at, n, buffer);
    at += n;
    return n;
  });
  std::string pieces;
  bool piecesFailed = false;
  try {
    std::vector<char> out(readSize);
    while (const size_t n = reader.Read(out.data(), out.size())) {
      if (n > out.size()) std::abort();
      pieces.append(out.data(), n);
    }
  } catch (const std::runtime_error&) {
    piecesFailed = true;
  }
  if (wholeFailed != piecesFailed) std::abort();
  if (!wholeFailed && whole != pieces) std::abort();
  return 0;
}
