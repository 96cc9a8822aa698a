/*
 * Turns a short UTF-8 text into a URL-safe token and back again. EncryptValue narrows the input
 * through the code page and scrambles the low byte of each character. It writes each value as a
 * "$hh$00" group, then applies MIME Base64 and percent encoding. DecryptValue removes the same
 * layers in reverse order. Scramble and Unscramble both start from the start key and advance it on
 * the scrambled value, which keeps their key sequences in step. Any exception or malformed layer
 * yields an empty text.
 */
#include "server/protocol/Token.h"

#include "common/Codepage.h"
#include "server/protocol/Envelope.h"
#include "server/protocol/HexText.h"

namespace tarvo::server {
namespace {

using K = TokenScramblerConstants;

// UTF-8 -> UTF-16 code units, '?' for what cannot be read. The input went
// through Cp1252ToUtf8, so it is valid and below U+10000.
std::u16string Utf8ToUnits(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    // A zero length marks an unreadable byte; stepping one byte then guarantees the loop advances.
    const size_t len = DecodeUtf8(s, i, cp);
    out.push_back(len && cp < 0x10000 ? static_cast<char16_t>(cp) : u'?');
    i += len ? len : 1;
  }
  return out;
}

}  // namespace

namespace token {

std::u16string Scramble(const std::u16string& chars) {
  uint16_t key = K::StartKey;
  std::u16string out;
  out.reserve(chars.size());
  for (char16_t c : chars) {
    // Only the low byte of c takes part, and key >> 8 is below 256, so r always fits in one byte;
    // e.g. 'A' 0x41 XOR 0x4A (high byte of the start key) gives 0x0B.
    const uint16_t r = static_cast<uint16_t>((c & 0xFF) ^ (key >> 8));
    // The key advances on the output r, not on c, so Unscramble can rebuild the same sequence from
    // the values alone; the inner cast wraps the sum to 16 bits before multiplying.
    key = static_cast<uint16_t>(static_cast<uint16_t>(r + key) * K::Multiplier + K::Addend);
    out.push_back(static_cast<char16_t>(r));
  }
  return out;
}

std::u16string Unscramble(const std::u16string& values) {
  uint16_t key = K::StartKey;
  std::u16string out;
  out.reserve(values.size());
  for (char16_t s : values) {
    const uint16_t p = static_cast<uint16_t>((s & 0xFF) ^ (key >> 8));
    // Advancing on the received value s reproduces Scramble's key sequence; for a value above 0xFF
    // the full s feeds the key while only its low byte is unscrambled.
    key = static_cast<uint16_t>(static_cast<uint16_t>(s + key) * K::Multiplier + K::Addend);
    out.push_back(static_cast<char16_t>(p));
  }
  return out;
}

std::string UrlEncode(std::string_view bytes) { return PercentEncode(bytes, "!$'()*-.@_"); }

bool UrlDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out.push_back('%');
      ++i;
    } else {
      // Two characters must follow '%': for "ab%4" (size 4, i = 2), i + 2 = 4 fails.
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return true;
}

}  // namespace token

std::string EncryptValue(std::string_view text) {
  try {
    // Through the system's code page to characters.
    const std::u16string chars = Utf8ToUnits(Cp1252ToUtf8(Utf8ToCp1252(text)));
    // The limit counts UTF-16 units after narrowing, so it applies to what the code page kept.
    if (chars.size() > kMaxTokenChars) return {};
    const std::u16string scrambled = token::Scramble(chars);
    std::string hex;
    hex.reserve(scrambled.size() * 6);
    for (char16_t v : scrambled) {
      hex.push_back('$');
      // Scrambled values are below 256, so two digits carry each one and the high byte is always
      // "$00".
      hex.push_back(kHexDigits[(v >> 4) & 15]);
      hex.push_back(kHexDigits[v & 15]);
      hex.append("$00");
    }
    return token::UrlEncode(envelope::Base64EncodeMime(hex));
  } catch (...) {
    return {};
  }
}

std::string DecryptValue(std::string_view tokenText) {
  try {
    std::string base64;
    if (!token::UrlDecode(tokenText, base64)) return {};
    // Characters outside the Base64 alphabet (line breaks, and the bytes of
    // any non-ASCII character) are skipped by the decoder.
    const std::string hex = envelope::Base64DecodeLenient(base64);
    // Each group is exactly three bytes, '$' and two hex digits.
    if (hex.size() % 3 != 0) return {};
    const size_t groups = hex.size() / 3;
    // Two groups make one character, so the limit matches kMaxTokenChars on the writing side.
    if (groups / 2 > kMaxTokenChars) return {};
    std::u16string values;
    values.reserve(groups / 2);
    // low holds the pending first byte of a pair, or -1; an odd last group stays pending and is
    // dropped.
    int low = -1;
    for (size_t g = 0; g < groups; ++g) {
      const char* p = hex.data() + g * 3;
      const int hi = HexValue(p[1]);
      const int lo = HexValue(p[2]);
      if (p[0] != '$' || hi < 0 || lo < 0) return {};
      const int byte = hi * 16 + lo;
      if (low < 0) {
        low = byte;
      } else {
        // Little-endian: the first group is the low byte.
        values.push_back(static_cast<char16_t>(low | (byte << 8)));
        low = -1;
      }
    }
    const std::u16string chars = token::Unscramble(values);
    // Latin-1 characters back to the system's code page.
    std::string utf8;
    utf8.reserve(chars.size() * 2);
    for (char16_t c : chars) {
      // Unscrambled units are below 256, so two UTF-8 bytes suffice; e.g. 0xFC becomes C3 BC.
      if (c < 0x80) {
        utf8.push_back(static_cast<char>(c));
      } else {
        utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
        utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    // The round trip through the code page maps each Latin-1 byte to the code page's character.
    return Cp1252ToUtf8(Utf8ToCp1252(utf8));
  } catch (...) {
    return {};
  }
}

}  // namespace tarvo::server
