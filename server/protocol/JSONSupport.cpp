#include "server/protocol/JSONSupport.h"

namespace tarvo::server {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(buf, 6);
}

// Length of a valid UTF-8 sequence at p (at most n bytes), 0 when invalid.
size_t ValidSequence(const unsigned char* p, size_t n) {
  const unsigned b = p[0];
  if (b < 0x80) return 1;
  size_t len;
  unsigned cp;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // The minimum code point per length rejects overlong forms: C0 80 computes 0, which is below
  // 0x80 for length 2. Surrogates and values above 0x10FFFF are rejected too.
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that need no escape, as one lookup.
struct PlainTable {
  bool plain[256];
  PlainTable() {
    // 0x7F counts as plain and is copied unescaped.
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
};
const PlainTable& Plain() {
  static const PlainTable table;
  return table;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  const auto& plain = Plain().plain;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p < end) {
    const auto* run = p;
    while (p < end && plain[*p]) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), p - run);
    if (p >= end) break;
    const unsigned c = *p;
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (const char letter = JsonEscapeLetter(static_cast<unsigned char>(c))) {
        out.push_back('\\');
        out.push_back(letter);
      } else {
        AppendUnicodeEscape(out, c);
      }
      ++p;
      continue;
    }
    const size_t len = ValidSequence(p, end - p);
    // Only the lead byte is consumed, so the next byte is examined again as a possible start.
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++p;
      continue;
    }
    if (len == 2 && c == 0xC2 && p[1] == 0x85) {
      AppendUnicodeEscape(out, 0x85);
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      AppendUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
  out.push_back('"');
}

}  // namespace tarvo::server
