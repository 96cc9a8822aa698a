#include "report/engine/PdfExport.h"

#include <QBuffer>
#include <QByteArray>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "report/engine/PagePainter.h"

namespace tarvo::report {

namespace {

// The format this file adds (Export.h).
const ExporterRegistration kRegisterPdf("PDF", [] { return std::make_unique<PdfExporter>(); });

}  // namespace

namespace {

using Bytes = std::string;

[[noreturn]] void Fail(const std::string& why) { throw EExportError("PDF kann nicht fertiggestellt werden: " + why); }

// The worker needs only AES, SHA-2 and random bytes from OpenSSL; the
// system's OpenSSL configuration (TLS defaults) would cost more to read
// than the whole encryption. Without effect when OpenSSL was started
// before. Called before every use of OpenSSL here.
void StartOpenSsl() {
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)started;
}

Bytes Random(size_t n) {
  StartOpenSsl();
  Bytes b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) Fail("kein Zufall verfügbar");
  return b;
}

Bytes Digest(const EVP_MD* md, const Bytes& in) {
  StartOpenSsl();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), out, &n, md, nullptr) != 1) Fail("Hashfunktion");
  return Bytes(reinterpret_cast<char*>(out), n);
}

// A cipher fetched once per process: OpenSSL's implicit fetch on every
// use costs more than encrypting a page.
const EVP_CIPHER* Cipher(const char* name) {
  struct Free {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  };
  static std::map<std::string, std::unique_ptr<EVP_CIPHER, Free>> fetched;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  StartOpenSsl();
  auto& c = fetched[name];
  if (!c) c.reset(EVP_CIPHER_fetch(nullptr, name, nullptr));
  if (!c) Fail(std::string("AES nicht verfügbar: ") + name);
  return c.get();
}

// AES over `in` with `key` (16 or 32 bytes); `iv` empty for ECB; PKCS#7
// padding only when `pad`.
Bytes Aes(const Bytes& key, const Bytes& iv, const Bytes& in, bool pad) {
  const EVP_CIPHER* cipher = key.size() == 16 ? Cipher("AES-128-CBC")
                             : iv.empty()     ? Cipher("AES-256-ECB")
                                              : Cipher("AES-256-CBC");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) Fail("AES");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, v) != 1) Fail("AES");
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  Bytes out(in.size() + 16, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &m) != 1)
    Fail("AES");
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace

// SHA-256 of password, salt and user data, then at least 64 rounds of
// AES-128 and SHA-2.
std::string PdfPasswordHashR6(const std::string& password, const std::string& salt, const std::string& udata) {
  Bytes k = Digest(EVP_sha256(), password + salt + udata);
  for (int round = 0;; ++round) {
    Bytes k1;
    const Bytes unit = password + k + udata;
    k1.reserve(unit.size() * 64);
    for (int i = 0; i < 64; ++i) k1 += unit;
    const Bytes e = Aes(k.substr(0, 16), k.substr(16, 16), k1, false);
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>(e[static_cast<size_t>(i)]);
    const EVP_MD* md = sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512();
    k = Digest(md, e);
    if (round >= 63 && static_cast<unsigned char>(e.back()) <= static_cast<unsigned>(round + 1 - 32)) break;
  }
  return k.substr(0, 32);
}

namespace {

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

// Without a password there is no secret for the password hashes to guard,
// and they are slow by design (four of at least 64 rounds each): they are
// computed once over fixed salts (PdfPasswordHashR6 of "", the salt and,
// for the owner, /U) and kept here. Readers recompute them when they open
// the file. Every document still gets its own random file key.
constexpr std::string_view kUser =  // /U: hash ‖ validation salt "TarvoUv1" ‖ key salt "TarvoUk1"
    "5768c14e491e9ae57dd6c133e557f6a262624ec276238b89d35a02b7216ea386546172766f557631546172766f556b31";
constexpr std::string_view kUserKey =  // the hash over the user key salt: encrypts the file key into /UE
    "dc8834daeff3ae6940384eac60910694101ec697f4e3768c17db58a269c8ef39";
constexpr std::string_view kOwner =  // /O: hash ‖ validation salt "TarvoOv1" ‖ key salt "TarvoOk1"
    "245d5cb17f623dd6372196b26c804e14a6c558b43bdc4f110a881cc831e0a31e546172766f4f7631546172766f4f6b31";
constexpr std::string_view kOwnerKey =  // the hash over the owner key salt and /U: encrypts it into /OE
    "0127250e6f54b34fae5968c231a1b0d47ffee1a7c30cf188d8c7cfe90c65657f";

std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "<";
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + ">";
}

// Printing (also in high quality), changing, copying, annotating, filling
// forms and accessibility allowed; assembling the document not.
constexpr int32_t kPermissions = -1028;

struct Protection {
  Bytes key = Random(32);  // the file key
  std::string dictionary;  // the encryption dictionary, with no password to open
  Protection() {
    const Bytes u = FromHex(kUser), o = FromHex(kOwner);
    const Bytes ue = Aes(FromHex(kUserKey), Bytes(16, '\0'), key, false);
    const Bytes oe = Aes(FromHex(kOwnerKey), Bytes(16, '\0'), key, false);
    Bytes perms(16, '\0');
    for (int i = 0; i < 4; ++i)
      perms[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(kPermissions) >> (8 * i)) & 0xFF);
    for (int i = 4; i < 8; ++i) perms[static_cast<size_t>(i)] = '\xFF';
    perms.replace(8, 4, "Tadb");
    perms.replace(12, 4, Random(4));
    dictionary = "<< /Filter /Standard /V 5 /R 6 /Length 256 /P " + std::to_string(kPermissions) +
                 " /EncryptMetadata true /CF << /StdCF << /AuthEvent /DocOpen /CFM /AESV3 /Length 32 >> >>"
                 " /StmF /StdCF /StrF /StdCF /O " +
                 Hex(o) + " /U " + Hex(u) + " /OE " + Hex(oe) + " /UE " + Hex(ue) + " /Perms " +
                 Hex(Aes(key, {}, perms, false)) + " >>";
  }
  // A string or stream: a random IV, then AES-256-CBC with padding.
  Bytes Encrypt(const Bytes& plain) const {
    const Bytes iv = Random(16);
    return iv + Aes(key, iv, plain, true);
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool IsDelimiter(char c) { return IsSpace(c) || std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One object of the PDF being finished.
struct Object {
  int number = 0;
  size_t begin = 0, end = 0;  // its bytes in the input, from "N G obj"
};

// Reads the objects of a PDF as Qt's writer lays it out (one cross-reference
// table, no object streams) and writes them again encrypted.
class Finisher {
 public:
  Finisher(const std::string& in, const std::string& author, const std::string& subject)
      : in_(in), author_(author), subject_(subject) {}

  std::string Run() {
    if (in_.rfind("%PDF-", 0) != 0) Fail("keine PDF-Datei");
    ReadCrossReference();
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, size_t> offsets;
    for (const Object& o : objects_) {
      offsets[o.number] = out.size();
      out += std::to_string(o.number) + " 0 obj\n" + Rewrite(o) + "\nendobj\n";
    }
    const int encrypt = size_;
    offsets[encrypt] = out.size();
    out += std::to_string(encrypt) + " 0 obj\n" + protection_.dictionary + "\nendobj\n";
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(encrypt + 1) + "\n0000000000 65535 f \n";
    char line[24];
    for (int n = 1; n <= encrypt; ++n) {
      auto it = offsets.find(n);
      if (it == offsets.end())
        std::snprintf(line, sizeof line, "%010d %05d f \n", 0, 1);
      else
        std::snprintf(line, sizeof line, "%010zu %05d n \n", it->second, 0);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(encrypt + 1) + " /Root " + root_ + " /Info " + std::to_string(info_) +
           " 0 R /Encrypt " + std::to_string(encrypt) + " 0 R /ID [" + Hex(Random(16)) + Hex(Random(16)) +
           "] >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  void ReadCrossReference() {
    const size_t sx = in_.rfind("startxref");
    if (sx == std::string::npos) Fail("kein Querverweis");
    size_t pos = sx + 9;
    const size_t xref = static_cast<size_t>(Number(pos));
    if (in_.compare(xref, 4, "xref") != 0) Fail("Querverweis unlesbar");
    pos = xref + 4;
    std::vector<std::pair<size_t, int>> byOffset;
    while (true) {
      SkipSpace(pos);
      if (in_.compare(pos, 7, "trailer") == 0) break;
      const long first = Number(pos);
      const long count = Number(pos);
      if (first < 0 || count < 0 || count > 10000000) Fail("Querverweis unlesbar");
      for (long k = 0; k < count; ++k) {
        const long offset = Number(pos);
        Number(pos);  // generation
        SkipSpace(pos);
        if (pos >= in_.size()) Fail("Querverweis unlesbar");
        const char kind = in_[pos++];
        if (kind == 'n') {
          if (offset <= 0 || static_cast<size_t>(offset) >= xref) Fail("Querverweis unlesbar");
          byOffset.emplace_back(static_cast<size_t>(offset), static_cast<int>(first + k));
        }
      }
    }
    pos += 7;
    const size_t trailerEnd = in_.find(">>", pos);
    if (trailerEnd == std::string::npos) Fail("Trailer unlesbar");
    const std::string trailer = in_.substr(pos, trailerEnd - pos);
    root_ = Reference(trailer, "/Root");
    if (root_.empty()) Fail("kein Katalog");
    const std::string info = Reference(trailer, "/Info");
    std::sort(byOffset.begin(), byOffset.end());
    int highest = 0;
    for (size_t i = 0; i < byOffset.size(); ++i) {
      Object o;
      o.number = byOffset[i].second;
      o.begin = byOffset[i].first;
      o.end = i + 1 < byOffset.size() ? byOffset[i + 1].first : xref;
      objects_.push_back(o);
      highest = std::max(highest, o.number);
    }
    std::sort(objects_.begin(), objects_.end(), [](const Object& a, const Object& b) { return a.number < b.number; });
    info_ = info.empty() ? 0 : std::stoi(info);
    if (info_ == 0) {
      // No document information yet: one for the author and subject.
      info_ = highest + 1;
      Object o;
      o.number = info_;
      objects_.push_back(o);
      ++highest;
    }
    size_ = highest + 1;
  }

  // "N G R" after `key` in a dictionary's text; empty without.
  static std::string Reference(const std::string& dict, const std::string& key) {
    const size_t at = dict.find(key + " ");
    if (at == std::string::npos) return {};
    const size_t r = dict.find('R', at);
    if (r == std::string::npos) return {};
    std::string ref = dict.substr(at + key.size() + 1, r - at - key.size());
    return ref;
  }

  void SkipSpace(size_t& pos) const {
    while (pos < in_.size() && IsSpace(in_[pos])) ++pos;
  }

  long Number(size_t& pos) const {
    SkipSpace(pos);
    size_t start = pos;
    while (pos < in_.size() && in_[pos] >= '0' && in_[pos] <= '9') ++pos;
    if (pos == start || pos - start > 12) Fail("Zahl erwartet");
    return std::stol(in_.substr(start, pos - start));
  }

  // The value of a direct integer object (a stream's length kept apart).
  long IntegerObject(int number) const {
    for (const Object& o : objects_)
      if (o.number == number && o.end > o.begin) {
        size_t pos = in_.find("obj", o.begin);
        if (pos == std::string::npos || pos >= o.end) break;
        pos += 3;
        return Number(pos);
      }
    Fail("Länge eines Datenstroms fehlt");
  }

  // The object's body with every string encrypted; a stream's data
  // encrypted and its length given directly.
  std::string Rewrite(const Object& o) {
    if (o.end == o.begin) return "<< " + InfoEntries() + ">>";  // the added document information
    size_t pos = in_.find("obj", o.begin);
    if (pos == std::string::npos || pos >= o.end) Fail("Objekt " + std::to_string(o.number) + " unlesbar");
    pos += 3;
    const bool info = o.number == info_;
    std::string out;
    size_t lengthAt = std::string::npos;  // where the stream's length goes in `out`
    long length = -1;
    int depth = 0;
    while (pos < o.end) {
      const char c = in_[pos];
      if (c == '(' || (c == '<' && pos + 1 < o.end && in_[pos + 1] != '<')) {
        out += Hex(protection_.Encrypt(c == '(' ? LiteralString(pos, o.end) : HexString(pos, o.end)));
        continue;
      }
      if (c == '<' || c == '>') {
        if (pos + 1 >= o.end || in_[pos + 1] != c) Fail("Objekt " + std::to_string(o.number) + " unlesbar");
        if (c == '>' && --depth == 0 && info) out += InfoEntries();
        if (c == '<') ++depth;
        out.append(2, c);
        pos += 2;
        continue;
      }
      if (c == '/') {
        size_t e = pos + 1;
        while (e < o.end && !IsDelimiter(in_[e])) ++e;
        const std::string name = in_.substr(pos, e - pos);
        pos = e;
        if (depth == 1 && info && (name == "/Author" || name == "/Subject")) {
          SkipValue(pos, o.end);  // replaced by ours
          continue;
        }
        out += name;
        if (depth == 1 && name == "/Length") {
          // A number, or a reference to the object holding it.
          const long first = Number(pos);
          size_t look = pos;
          SkipSpace(look);
          if (look < o.end && in_[look] >= '0' && in_[look] <= '9') {
            size_t afterGen = look;
            Number(afterGen);
            SkipSpace(afterGen);
            if (afterGen < o.end && in_[afterGen] == 'R') {
              length = IntegerObject(static_cast<int>(first));
              pos = afterGen + 1;
            } else {
              length = first;
            }
          } else {
            length = first;
          }
          lengthAt = out.size();
        }
        continue;
      }
      if (depth == 0 && in_.compare(pos, 6, "stream") == 0) {
        size_t data = pos + 6;
        if (data < o.end && in_[data] == '\r') ++data;
        if (data < o.end && in_[data] == '\n') ++data;
        if (length < 0 || lengthAt == std::string::npos || data + static_cast<size_t>(length) > o.end)
          Fail("Datenstrom in Objekt " + std::to_string(o.number) + " unlesbar");
        const Bytes enc = protection_.Encrypt(in_.substr(data, static_cast<size_t>(length)));
        out.insert(lengthAt, " " + std::to_string(enc.size()));
        while (!out.empty() && IsSpace(out.back())) out.pop_back();
        return out + "\nstream\n" + enc + "\nendstream";
      }
      if (depth == 0 && in_.compare(pos, 6, "endobj") == 0) break;
      out += c;
      ++pos;
    }
    while (!out.empty() && IsSpace(out.back())) out.pop_back();
    return out;
  }

  std::string InfoEntries() const {
    return "/Author " + Hex(protection_.Encrypt(TextString(author_))) + " /Subject " +
           Hex(protection_.Encrypt(TextString(subject_))) + " ";
  }

  // A text string: UTF-16BE with its byte order mark.
  static Bytes TextString(const std::string& utf8) {
    const std::u16string u = QString::fromStdString(utf8).toStdU16String();
    Bytes out = "\xFE\xFF";
    for (char16_t ch : u) {
      out += static_cast<char>(ch >> 8);
      out += static_cast<char>(ch & 0xFF);
    }
    return out;
  }

  // Skips one value: a string, a name, a number or a reference.
  void SkipValue(size_t& pos, size_t end) const {
    SkipSpace(pos);
    if (pos >= end) return;
    if (in_[pos] == '(') {
      LiteralString(pos, end);
    } else if (in_[pos] == '<') {
      HexString(pos, end);
    } else {
      while (pos < end && !IsDelimiter(in_[pos])) ++pos;
    }
  }

  Bytes LiteralString(size_t& pos, size_t end) const {
    Bytes s;
    int nest = 0;
    ++pos;
    while (pos < end) {
      const char c = in_[pos++];
      if (c == '\\') {
        if (pos >= end) break;
        const char e = in_[pos++];
        switch (e) {
          case 'n':
            s += '\n';
            break;
          case 'r':
            s += '\r';
            break;
          case 't':
            s += '\t';
            break;
          case 'b':
            s += '\b';
            break;
          case 'f':
            s += '\f';
            break;
          case '\r':
            if (pos < end && in_[pos] == '\n') ++pos;
            break;
          case '\n':
            break;
          default:
            if (e >= '0' && e <= '7') {
              int v = e - '0';
              for (int k = 0; k < 2 && pos < end && in_[pos] >= '0' && in_[pos] <= '7'; ++k)
                v = v * 8 + (in_[pos++] - '0');
              s += static_cast<char>(v & 0xFF);
            } else {
              s += e;  // \( \) \\ and anything else stand for themselves
            }
        }
        continue;
      }
      if (c == '(') ++nest;
      if (c == ')' && nest-- == 0) return s;
      s += c;
    }
    Fail("Zeichenkette ohne Ende");
  }

  Bytes HexString(size_t& pos, size_t end) const {
    Bytes s;
    int high = -1;
    ++pos;
    while (pos < end) {
      const char c = in_[pos++];
      if (c == '>') {
        if (high >= 0) s += static_cast<char>(high << 4);
        return s;
      }
      const int d = HexDigit(c);
      if (d < 0) continue;
      if (high < 0) {
        high = d;
      } else {
        s += static_cast<char>((high << 4) | d);
        high = -1;
      }
    }
    Fail("Zeichenkette ohne Ende");
  }

  const std::string& in_;
  const std::string& author_;
  const std::string& subject_;
  Protection protection_;
  std::vector<Object> objects_;
  std::string root_;
  int info_ = 0;
  int size_ = 0;
};

}  // namespace

std::string FinishPdf(const std::string& pdf, const std::string& author, const std::string& subject) {
  try {
    return Finisher(pdf, author, subject).Run();
  } catch (const EExportError&) {
    throw;
  } catch (const std::exception& e) {
    throw EExportError(std::string("PDF kann nicht fertiggestellt werden: ") + e.what());
  }
}

std::string PaintPdf(const PreparedReport& report, const DocumentInfo& info, PdfFlavour flavour,
                     const std::string& xmp) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setPdfVersion(flavour == PdfFlavour::A1b ? QPagedPaintDevice::PdfVersion_A1b
                                                    : QPagedPaintDevice::PdfVersion_1_6);
    writer.setResolution(static_cast<int>(kPaintDpi));
    writer.setCreator(QString::fromStdString(info.creator));
    writer.setTitle(QString::fromStdString(info.title));
    if (!xmp.empty()) writer.setDocumentXmpMetadata(QByteArray::fromStdString(xmp));
    auto layoutFor = [](const PreparedPage& pg) {
      return QPageLayout(QPageSize(QSizeF(pg.width, pg.height), QPageSize::Millimeter), QPageLayout::Portrait,
                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    };
    std::vector<PreparedPage> empty(1);
    const auto& pages = report.pages.empty() ? empty : report.pages;
    writer.setPageLayout(layoutFor(pages.front()));
    QPainter painter;
    if (!painter.begin(&writer)) throw EExportError("PDF-Ausgabe kann nicht begonnen werden");
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) {
        writer.setPageLayout(layoutFor(pages[i]));
        writer.newPage();
      }
      PaintPage(painter, pages[i]);
    }
    painter.end();
  }
  return buffer.data().toStdString();
}

std::string PdfExporter::Render(const PreparedReport& report, const DocumentInfo& info) {
  return FinishPdf(PaintPdf(report, info, PdfFlavour::Pdf16), info.author, info.subject);
}

void PdfExporter::Export(const PreparedReport& report, const std::string& path, const DocumentInfo& info) {
  WriteFileAtomically(path, Render(report, info));
}

}  // namespace tarvo::report
