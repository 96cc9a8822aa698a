/*
 * Computes the MD5 digest of a byte string with OpenSSL's one-shot EVP_Digest, then writes each
 * digest byte as two lower-case hex digits.
 */
#include "server/protocol/StatementTokens.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarvo::server {

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");  // OpenSSL without memory: nobody tells this apart
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: a byte 0x3a becomes "3a".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace tarvo::server
