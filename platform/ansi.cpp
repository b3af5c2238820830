/*
 * Converts text between UTF-8 and the ANSI code page, taken from OMBREL_ACP when iconv knows it
 * and a default otherwise. Tables() fills lookup tables from iconv once per process: each single
 * byte and each lead/trail pair to a code point, and each BMP code point to its one- or two-byte
 * form. Only code points above the BMP go through iconv at run time, under a mutex. The Decode and
 * Encode functions handle one character at a time; the string functions loop over them, and
 * Utf8ToAnsiString writes '?' for any character that doesn't convert.
 */
#include "platform/ansi.h"

#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

constexpr const char* kDefaultCodePage = "CP936";
constexpr const char* kUtf32 = "UTF-32LE";

// One iconv descriptor, closed with its owner.
class Converter {
 public:
  // iconv_open returns (iconv_t)-1 on failure. ok() tests for that, and the destructor closes only
  // a valid descriptor.
  Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; false unless every byte was converted. The output
  // is cut to what was written.
  bool Convert(const char* in, size_t inSize, std::string* out) {
    // Resets the shift state so a previous conversion's state doesn't leak into this one.
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    // Room for four output bytes per input byte plus 8. Two input bytes give 16 bytes, enough for
    // their UTF-32 form.
    out->resize(inSize * 4 + 8);
    char* src = const_cast<char*>(in);
    char* dst = out->data();
    size_t srcLeft = inSize;
    size_t dstLeft = out->size();
    size_t rc = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
    // The flush call writes any closing shift sequence. It runs only when the main call succeeded.
    if (rc != static_cast<size_t>(-1)) rc = iconv(m_cd, nullptr, nullptr, &dst, &dstLeft);
    out->resize(out->size() - dstLeft);
    return rc != static_cast<size_t>(-1) && srcLeft == 0;
  }

 private:
  iconv_t m_cd;
};

// Little-endian read of the first four bytes. Callers pass only results of exactly four bytes.
char32_t ReadUtf32Le(const std::string& bytes) {
  return static_cast<char32_t>(static_cast<uint8_t>(bytes[0])) |
         static_cast<char32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
         static_cast<char32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
         static_cast<char32_t>(static_cast<uint8_t>(bytes[3])) << 24;
}

std::string Utf32Le(char32_t codePoint) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((codePoint >> (8 * i)) & 0xFF);
  return bytes;
}

// The code page as lookup tables. A double-byte code page has at most
// 128 x 256 two-byte forms, so decoding every pair once up front is cheaper
// than an iconv call per character, and the filled tables need no lock.
struct CodePageTables {
  std::string name;
  char32_t single[128];         // bytes 0x80..0xFF alone, kNoChar if none
  std::vector<char32_t> pairs;  // [(lead - 0x80) * 256 + trail]
  std::vector<uint16_t> bmp;    // ANSI form of U+0000..U+FFFF: 0 none,
                                // below 0x100 one byte, else lead << 8 | trail
  std::mutex wideLock;          // guards `toAnsi` for code points above the BMP
  std::unique_ptr<Converter> toAnsi;
};

std::string ChooseCodePage() {
  const char* env = std::getenv("OMBREL_ACP");
  if (env != nullptr && *env != '\0') {
    Converter probe(kUtf32, env);
    // A code page from the environment is used only if iconv can convert from it to UTF-32.
    if (probe.ok()) return env;
  }
  return kDefaultCodePage;
}

void FillTables(CodePageTables* t) {
  t->name = ChooseCodePage();
  Converter toUnicode(kUtf32, t->name.c_str());
  t->toAnsi = std::make_unique<Converter>(t->name.c_str(), kUtf32);
  std::string out;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char in = static_cast<char>(b);
    t->single[b - 0x80] =
        toUnicode.Convert(&in, 1, &out) && out.size() == 4 ? ReadUtf32Le(out) : kNoChar;
  }
  // 128 leads x 256 trails = 32768 entries. Lead 0x81 with trail 0x40 lands at 1 * 256 + 64 = 320.
  t->pairs.assign(128 * 256, kNoChar);
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0; trail <= 0xFF; ++trail) {
      const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      // Exactly one code point from both bytes: a single-byte character
      // followed by another character is not a pair.
      if (toUnicode.Convert(in, 2, &out) && out.size() == 4) {
        t->pairs[(lead - 0x80) * 256 + trail] = ReadUtf32Le(out);
      }
    }
  }
  t->bmp.assign(0x10000, 0);
  for (char32_t u = 0x80; u <= 0xFFFF; ++u) {
    // Surrogates are not characters on their own, so they get no ANSI form.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    const std::string in = Utf32Le(u);
    if (!t->toAnsi->Convert(in.data(), in.size(), &out)) continue;
    if (out.size() == 1) {
      t->bmp[u] = static_cast<uint8_t>(out[0]);
    } else if (out.size() == 2 && static_cast<uint8_t>(out[0]) >= 0x80) {
      t->bmp[u] =
          static_cast<uint16_t>(static_cast<uint8_t>(out[0]) << 8 | static_cast<uint8_t>(out[1]));
    }
  }
}

CodePageTables& Tables() {
  // Initialised once, even when several threads call first, as a function-local static.
  static CodePageTables* tables = [] {
    auto* t = new CodePageTables();  // lives for the process; used until the end
    FillTables(t);
    return t;
  }();
  return *tables;
}

bool IsContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

const std::string& AnsiCodePage() {
  return Tables().name;
}

size_t DecodeAnsiChar(const char* bytes, size_t size, char32_t* codePoint) {
  if (size == 0) return 0;
  const uint8_t lead = static_cast<uint8_t>(bytes[0]);
  // ASCII maps to itself without the tables, so pure ASCII never builds them.
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  const CodePageTables& t = Tables();
  // The pair is tried first. If the two bytes form no pair, the lead decodes alone from the
  // single-byte table and only one byte is consumed.
  if (size >= 2) {
    const char32_t pair = t.pairs[(lead - 0x80) * 256 + static_cast<uint8_t>(bytes[1])];
    if (pair != kNoChar) {
      *codePoint = pair;
      return 2;
    }
  }
  *codePoint = t.single[lead - 0x80];
  return 1;
}

bool EncodeAnsiChar(char32_t codePoint, std::string* out) {
  if (codePoint < 0x80) {
    out->push_back(static_cast<char>(codePoint));
    return true;
  }
  CodePageTables& t = Tables();
  if (codePoint <= 0xFFFF) {
    const uint16_t ansi = t.bmp[codePoint];
    // Zero marks no ANSI form. U+0000 never reaches here because it is handled as ASCII above.
    if (ansi == 0) return false;
    // A value of 0x100 or more is two bytes, lead first.
    if (ansi >= 0x100) out->push_back(static_cast<char>(ansi >> 8));
    out->push_back(static_cast<char>(ansi & 0xFF));
    return true;
  }
  if (codePoint > 0x10FFFF) return false;
  const std::string in = Utf32Le(codePoint);
  std::string ansi;
  {
    // The shared converter keeps state between calls, so the lock lets only one thread use it at a
    // time.
    std::lock_guard<std::mutex> guard(t.wideLock);
    if (!t.toAnsi->Convert(in.data(), in.size(), &ansi)) return false;
  }
  out->append(ansi);
  return true;
}

size_t DecodeUtf8Char(const char* bytes, size_t size, char32_t* codePoint) {
  if (size == 0) return 0;
  const uint8_t lead = static_cast<uint8_t>(bytes[0]);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  // C0..DF start two bytes, E0..EF three, F0..F4 four. 80..BF and F5..FF start nothing.
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    *codePoint = kNoChar;  // a stray continuation byte or a lead no sequence has
    return 1;
  }
  size_t n = 1;
  // Stops at the end of input or at the first non-continuation byte. Returning the count consumed
  // lets the caller resume there: E4 41 yields one bad character, then 'A'.
  while (n < length && n < size && IsContinuation(static_cast<uint8_t>(bytes[n]))) {
    value = value << 6 | (static_cast<uint8_t>(bytes[n]) & 0x3F);
    ++n;
  }
  if (n < length) {
    *codePoint = kNoChar;
  } else if (length == 2 && value < 0x80) {
    *codePoint = kNoChar;  // overlong C0/C1 forms
  } else if (length == 4 && (value < 0x10000 || value > 0x10FFFF)) {
    *codePoint = kNoChar;
  } else {
    *codePoint = value;
  }
  return n;
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000 && !(c >= 0xD800 && c <= 0xDFFF)) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c >= 0x10000 && c <= 0x10FFFF) {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back('?');
  }
}

std::string AnsiToUtf8String(std::string_view ansi) {
  std::string out;
  // An estimate of 1.5 output bytes per input byte, to spare most regrowth.
  out.reserve(ansi.size() * 3 / 2 + 1);
  size_t pos = 0;
  while (pos < ansi.size()) {
    char32_t c;
    pos += DecodeAnsiChar(ansi.data() + pos, ansi.size() - pos, &c);
    AppendUtf8(c, &out);
  }
  return out;
}

std::string Utf8ToAnsiString(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c;
    pos += DecodeUtf8Char(utf8.data() + pos, utf8.size() - pos, &c);
    // A bad sequence or a character the code page lacks becomes one '?'.
    if (c == kNoChar || !EncodeAnsiChar(c, &out)) out.push_back('?');
  }
  return out;
}

}  // namespace platform
