#include "server/protocol/EnvelopeReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "server/protocol/Envelope.h"

namespace tarvo::server::envelope {
namespace {

// Reads `text` through a TEnvelopeReader whose source hands out at most
// `pull` characters at a time and whose reader asks for `read` bytes.
std::string ReadInPieces(const std::string& key, const std::string& text, size_t pull, size_t read) {
  size_t at = 0;
  TEnvelopeReader reader(key, [&](char* buffer, size_t capacity) {
    const size_t n = std::min({capacity, pull, text.size() - at});
    std::copy_n(text.data() + at, n, buffer);
    at += n;
    return n;
  });
  std::string out;
  std::string buffer(read, '\0');
  while (const size_t n = reader.Read(buffer.data(), buffer.size())) out.append(buffer.data(), n);
  return out;
}

// Every way of cutting the text gives the bytes the whole-text decoder
// gives: groups split across pulls, line breaks and stray characters
// inside groups, unfinished final groups, empty text.
TEST(EnvelopeReaderTest, PiecesGiveTheSameBytesAsTheWholeText) {
  const std::string key =
      "Schl\xC3\xBC"
      "ssel";
  std::mt19937 rng(7);
  struct Case {
    size_t size;
    size_t pull;
    size_t read;
    const char* strayText;  // inserted at random places
    int trim;               // characters cut from the end
  };
  const Case cases[] = {
      {0, 1, 1, "", 0},       {1, 1, 1, "", 0},        {57, 5, 3, "\r\n", 0},       {1000, 1, 7, " =\t", 0},
      {1000, 3, 1000, "", 1}, {1000, 6, 4096, "*", 2}, {300000, 65536, 100, "", 0}, {300000, 4093, 65536, "\r\n", 3},
  };
  for (const Case& c : cases) {
    std::string plain(c.size, '\0');
    for (char& ch : plain) ch = static_cast<char>(rng());
    std::string text = EncryptToBase64(key, plain);
    text.resize(text.size() - std::min<size_t>(c.trim, text.size()));
    const std::string stray = c.strayText;
    if (!stray.empty())
      for (int i = 0; i < 50 && !text.empty(); ++i) text.insert(rng() % text.size(), stray);
    SCOPED_TRACE("size " + std::to_string(c.size) + " pull " + std::to_string(c.pull));
    EXPECT_EQ(ReadInPieces(key, text, c.pull, c.read), DecryptFromBase64(key, text));
  }
}

TEST(EnvelopeReaderTest, SourceErrorsPassThrough) {
  TEnvelopeReader reader("k", [](char*, size_t) -> size_t { throw std::runtime_error("client gone"); });
  char buffer[16];
  EXPECT_THROW(reader.Read(buffer, sizeof buffer), std::runtime_error);
}

}  // namespace
}  // namespace tarvo::server::envelope
