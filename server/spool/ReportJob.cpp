/*
 * Builds a report job's file text and a hash over it. The cache flag is taken out of the
 * parameters first, so it touches neither the text nor the hash.
 */
#include "server/spool/ReportJob.h"

#include <openssl/sha.h>

#include "common/JobFile.h"

namespace tarvo::server {

namespace {

// Only ASCII letters are raised; other bytes are kept.
std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

std::string JobHash(const std::string& utf8Text) {
  std::string ascii;
  ascii.reserve(utf8Text.size());
  for (size_t i = 0; i < utf8Text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8Text[i]);
    if (c < 0x80) {
      ascii.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {
      ascii.push_back('?');  // the lead byte stands for the character
    }
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(ascii.data()), ascii.size(), digest);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : digest) {
    // Twenty digest bytes give 40 upper-case hex digits.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

void TReportJob::BuildJobText() {
  JobFileEntries entries{Bereich, Art, Name, Format, {}};
  // Reset first, so a repeated call does not keep an earlier true.
  Cache = false;
  for (const auto& [name, value] : Params) {
    // Jobs differing only in this member yield the same text and hash.
    if (Upper(name) == "X-QX-REPORT-CACHE") {
      if (Upper(value) == "JA") Cache = true;
      continue;
    }
    entries.params.emplace_back(name, value);
  }
  Text = JobFileText(entries, Nr);
  Hash = JobHash(Text);
}

}  // namespace tarvo::server
