#include "support/base64.h"

#include <cstring>

namespace {
constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

CBase64::CBase64() : m_chPad('=') {
  std::memcpy(m_szAlphabet, kStandardAlphabet, sizeof(m_szAlphabet));
  BuildReverseMap();
}

CBase64::~CBase64() = default;

void CBase64::SetAlphabet(const char* alphabet) {
  if (alphabet == nullptr || std::strlen(alphabet) != 64) return;
  std::memcpy(m_szAlphabet, alphabet, 64);
  m_szAlphabet[64] = '\0';
  BuildReverseMap();
}

void CBase64::BuildReverseMap() {
  std::memset(m_arrReverse, 0, sizeof(m_arrReverse));
  for (int i = 0; i < 64; ++i) {
    m_arrReverse[static_cast<unsigned char>(m_szAlphabet[i])] = static_cast<unsigned char>(i);
  }
}

std::string CBase64::EncodeBytes(std::string_view bytes) const {
  const size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t p = 0; p < n; p += 3) {
    // Bytes past the end count as zero, as in a copy padded to a multiple of 3.
    const unsigned b0 = static_cast<unsigned char>(bytes[p]);
    const unsigned b1 = p + 1 < n ? static_cast<unsigned char>(bytes[p + 1]) : 0;
    const unsigned b2 = p + 2 < n ? static_cast<unsigned char>(bytes[p + 2]) : 0;
    out += m_szAlphabet[b0 >> 2];
    out += m_szAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += p + 1 < n ? m_szAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : m_chPad;
    out += p + 2 < n ? m_szAlphabet[b2 & 63] : m_chPad;
  }
  return out;
}

std::string CBase64::Encode(const char* text) const {
  if (text == nullptr) return std::string();
  return EncodeBytes(std::string_view(text, std::strlen(text)));
}

int CBase64::IndexOf(char c) const {
  // The reverse map holds 0 for a character outside the alphabet as well as
  // for the alphabet's first one; only the latter maps back to itself.
  const unsigned index = m_arrReverse[static_cast<unsigned char>(c)];
  return m_szAlphabet[index] == c ? static_cast<int>(index) : -1;
}

std::string CBase64::Decode(const char* text) const {
  if (text == nullptr) return std::string();
  const size_t m = std::strlen(text);
  if (m == 0 || m % 4 != 0) return std::string();
  std::string out;
  out.reserve(m / 4 * 3);
  for (size_t p = 0; p < m; p += 4) {
    const unsigned a = m_arrReverse[static_cast<unsigned char>(text[p])];
    const unsigned b = m_arrReverse[static_cast<unsigned char>(text[p + 1])];
    const unsigned c = m_arrReverse[static_cast<unsigned char>(text[p + 2])];
    const unsigned d = m_arrReverse[static_cast<unsigned char>(text[p + 3])];
    out += static_cast<char>((a << 2) | (b >> 4));
    out += static_cast<char>(((b & 15) << 4) | (c >> 2));
    out += static_cast<char>(((c & 3) << 6) | d);
  }
  // At most the last two characters are padding; the output has at least 3 bytes.
  if (text[m - 1] == m_chPad) {
    out.pop_back();
    if (text[m - 2] == m_chPad) out.pop_back();
  }
  return out;
}
