// Reads an envelope (Base64 text of AES-256-CTR encrypted bytes) piece by
// piece from a source, so that a large body never has to be held whole:
// the bytes come out exactly as envelope::DecryptFromBase64 would give them
// for the whole text.
//
// Threads: one instance per reader; not shared.
// Errors: what the source throws passes through; cipher failures raise
// EEnvelopeError "Entschlüsselung fehlgeschlagen [...]".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/protocol/ProtocolError.h"

namespace tarvo::server::envelope {

class TEnvelopeReader {
 public:
  // Fills up to `capacity` bytes of envelope text; 0 at its end.
  using Source = std::function<size_t(char* buffer, size_t capacity)>;

  // `key` is the security key (as for DecryptFromBase64).
  TEnvelopeReader(std::string_view key, Source source);
  ~TEnvelopeReader();  // wipes the cipher state
  TEnvelopeReader(const TEnvelopeReader&) = delete;
  TEnvelopeReader& operator=(const TEnvelopeReader&) = delete;

  // Up to `capacity` decrypted bytes; 0 once the text has ended.
  size_t Read(char* out, size_t capacity);

 private:
  void Refill();

  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  Source source_;
  std::string text_;     // raw text of one pull
  std::string carry_;    // alphabet characters of an unfinished group
  std::string decoded_;  // decrypted bytes not yet handed out
  size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace tarvo::server::envelope
