// Base64 with a replaceable 64-character alphabet and "=" padding. The proxy
// decodes its encoded list files with the standard alphabet, the updater
// encodes signatures. Not shared between threads: each user makes its own
// object. Nothing here fails: every function returns its text, empty for
// empty or unusable input as each declaration says.
#pragma once

#include <string>
#include <string_view>

class CBase64 {
 public:
  // The standard alphabet A-Z a-z 0-9 + /.
  CBase64();
  virtual ~CBase64();

  // Takes `alphabet` when it is exactly 64 characters long (the text ends at
  // its first zero byte); any other text, null included, changes nothing.
  void SetAlphabet(const char* alphabet);

  // Encodes every byte of `bytes`, zero bytes included: 4 characters per 3
  // bytes, the last group padded with "=", no line breaks.
  std::string EncodeBytes(std::string_view bytes) const;

  // EncodeBytes of the input up to its first zero byte; null gives "".
  std::string Encode(const char* text) const;
  std::string Encode(const std::string& text) const { return Encode(text.c_str()); }

  // Decodes the input up to its first zero byte. A length of 0 or one that is
  // not a multiple of 4 gives an empty result. Nothing is rejected: a
  // character outside the alphabet (the pad included) counts as 0, so blanks
  // or line breaks shift the groups; one "=" at the end drops one byte of the
  // last group, two drop two.
  std::string Decode(const char* text) const;
  std::string Decode(const std::string& text) const { return Decode(text.c_str()); }

  // The place of `c` in the alphabet, 0 to 63, or -1 when it is not in it
  // (the pad included): for callers that must refuse what Decode lets pass.
  int IndexOf(char c) const;

 private:
  void BuildReverseMap();

  char m_szAlphabet[65];
  char m_chPad;
  unsigned char m_arrReverse[256];  // byte value -> its index in the alphabet, 0 when absent
};
