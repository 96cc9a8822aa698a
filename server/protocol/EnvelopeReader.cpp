/*
 * Decrypts an envelope as it streams in. Refill pulls up to 64 KiB of text from the source, keeps
 * only alphabet characters, decodes whole four-character groups and carries the rest to the next
 * pull. The decoded bytes then go through one AES-256-CTR context set up in the constructor.
 * Because that context lives across pulls, the counter continues exactly as in a whole-text
 * decryption. Read hands out the decrypted bytes and calls Refill when they are used up.
 */
#include "server/protocol/EnvelopeReader.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "server/protocol/Envelope.h"

namespace tarvo::server::envelope {
namespace {

constexpr size_t kPull = 64 * 1024;

bool IsAlphabet(unsigned char c) {
  // This is the Base64 alphabet without '='. Every other character is dropped before grouping,
  // just as the whole-text decoder skips it.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

[[noreturn]] void Fail() {
  const unsigned long code = ERR_get_error();
  char buf[256] = "OpenSSL error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  throw EEnvelopeError(std::string("Entschl\xC3\xBCsselung fehlgeschlagen [") + buf + "]");
}

}  // namespace

struct TEnvelopeReader::Cipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
  void Apply(std::string& data, size_t from) {
    size_t done = from;
    while (done < data.size()) {
      const size_t n = std::min(kChunkSize, data.size() - done);
      int outLen = 0;
      auto* p = reinterpret_cast<unsigned char*>(data.data() + done);
      if (EVP_CipherUpdate(ctx, p, &outLen, p, static_cast<int>(n)) != 1 || static_cast<size_t>(outLen) != n) Fail();
      done += n;
    }
  }
};

TEnvelopeReader::TEnvelopeReader(std::string_view key, Source source)
    : cipher_(std::make_unique<Cipher>()), source_(std::move(source)) {
  if (!cipher_->ctx) Fail();
  Key k = Make256BitKey(key);
  unsigned char iv[16];
  std::memcpy(iv, kInitialCounter.data(), 16);
  // The key and IV copies are wiped right after init, whether or not it succeeded.
  const bool ok = EVP_CipherInit_ex(cipher_->ctx, EVP_aes_256_ctr(), nullptr, k.data(), iv, 0) == 1;
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(iv, sizeof iv);
  if (!ok) Fail();
}

TEnvelopeReader::~TEnvelopeReader() {
  if (!decoded_.empty()) OPENSSL_cleanse(decoded_.data(), decoded_.size());
}

void TEnvelopeReader::Refill() {
  decoded_.clear();
  pos_ = 0;
  // A pull may leave no complete group, such as "SGF" with three alphabet characters, so the loop
  // runs until bytes come out or the source ends.
  while (decoded_.empty() && !ended_) {
    text_.resize(kPull);
    const size_t n = source_(text_.data(), text_.size());
    text_.resize(n);
    if (n == 0) {
      // The end: an unfinished final group gives its whole bytes.
      ended_ = true;
      decoded_.resize(Base64DecodedCapacity(carry_.size()));
      decoded_.resize(Base64DecodeLenientTo(carry_, decoded_.data()));
      carry_.clear();
    } else {
      // Only complete groups of four alphabet characters are decoded now;
      // the rest waits for the next pull.
      std::string groups;
      groups.reserve(carry_.size() + n);
      groups += carry_;
      for (char c : text_)
        if (IsAlphabet(static_cast<unsigned char>(c))) groups.push_back(c);
      // For example, 2 carried characters plus 11 new ones make 13: 12 are decoded and 1 is
      // carried.
      const size_t whole = groups.size() / 4 * 4;
      carry_.assign(groups, whole, std::string::npos);
      groups.resize(whole);
      decoded_.resize(Base64DecodedCapacity(groups.size()));
      decoded_.resize(Base64DecodeLenientTo(groups, decoded_.data()));
    }
    cipher_->Apply(decoded_, 0);
  }
}

size_t TEnvelopeReader::Read(char* out, size_t capacity) {
  // Read returns 0 only once Refill has found that the source ended with nothing left to decode.
  if (pos_ >= decoded_.size()) Refill();
  const size_t n = std::min(capacity, decoded_.size() - pos_);
  std::memcpy(out, decoded_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tarvo::server::envelope
