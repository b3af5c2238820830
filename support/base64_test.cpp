/*
 * Checks CBase64 against fixed inputs: the standard vectors both ways, Decode's lenient handling
 * of bad lengths, foreign characters, pads and zero bytes, Encode's cut at the first zero byte
 * against EncodeBytes, IndexOf, and replacing the alphabet.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64Test, EncodeAndDecodeTable) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // RFC 4648's test vectors plus bytes with the high bit set.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xe4\xb8\xad", "5Lit"},
  };
  CBase64 codec;
  for (const Case& c : cases) {
    // Encode takes the std::string through c_str, so every plain text here must hold no zero byte;
    // "\xff\xfe\xfd" starts with "/" because 0xff >> 2 is 63, the last index of the alphabet.
    EXPECT_EQ(c.encoded, codec.Encode(c.plain)) << "encode " << c.plain;
    EXPECT_EQ(c.plain, codec.Decode(c.encoded)) << "decode " << c.encoded;
  }
}

TEST(Base64Test, DecodeLenientRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Traced through Decode: "=A==" reads four zeros, gives three zero bytes, and its two trailing
  // pads drop two, leaving one; "Zm9\0v" ends at its zero byte after three characters, not a
  // multiple of 4, so it gives empty.
  const Case cases[] = {
      {"two pads give one byte", "eHg=", "xx"},
      {"group ending in two pads", "eA==", "x"},
      {"length 3", "eHg", ""},
      {"length 5", "eHg=x", ""},
      {"empty", "", ""},
      {"outside alphabet counts 0", "****", std::string(3, '\0')},
      {"pad inside counts 0", "=A==", std::string(1, '\0')},
      {"only pads", "====", std::string(1, '\0')},
      {"ends at first zero byte", std::string("Zm9v\0Zm9v", 9), "foo"},
      {"cut at zero to bad length", std::string("Zm9\0v", 5), ""},
      {"bytes above 127", "\xff\x80\xc0\xfe", std::string(3, '\0')},
  };
  CBase64 codec;
  for (const Case& c : cases) EXPECT_EQ(c.expected, codec.Decode(c.input)) << c.name;
  // Decode returns empty for a null pointer before it would call strlen.
  EXPECT_EQ("", codec.Decode(static_cast<const char*>(nullptr)));
}

TEST(Base64Test, EncodeStopsAtFirstZeroByte) {
  CBase64 codec;
  // The std::string overload passes c_str, so only "fo" is encoded and the bytes after the zero
  // are lost; EncodeBytes below keeps them.
  EXPECT_EQ("Zm8=", codec.Encode(std::string("fo\0obar", 7)));
  EXPECT_EQ("", codec.Encode(std::string("\0abc", 4)));
}

TEST(Base64Test, EncodeBytesTakesZeroBytes) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"\xFB\xFF", "+/8="},
                        {std::string("\0", 1), "AA=="},
                        {std::string("fo\0obar", 7), "Zm8Ab2Jhcg=="},
                        {std::string("\0\0\0\0", 4), "AAAAAA=="}};
  CBase64 codec;
  for (const Case& c : cases) EXPECT_EQ(c.text, codec.EncodeBytes(c.bytes)) << c.text;
}

TEST(Base64Test, IndexOfKnowsOnlyTheAlphabet) {
  CBase64 codec;
  EXPECT_EQ(0, codec.IndexOf('A'));
  EXPECT_EQ(26, codec.IndexOf('a'));
  EXPECT_EQ(63, codec.IndexOf('/'));
  for (char c : {'=', '-', '\0', ' ', '\xff'}) EXPECT_EQ(-1, codec.IndexOf(c)) << int(c);
}

TEST(Base64Test, SetAlphabetNeeds64Characters) {
  const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A 63-character and a 65-character alphabet are both ignored, so the standard one still encodes
  // and decodes.
  for (const std::string& wrong : {urlSafe.substr(0, 63), urlSafe + "!"}) {
    CBase64 codec;
    codec.SetAlphabet(wrong.c_str());
    EXPECT_EQ("//79", codec.Encode("\xff\xfe\xfd")) << wrong.size() << " characters";
    EXPECT_EQ("\xff\xfe\xfd", codec.Decode("//79")) << wrong.size() << " characters";
  }
  CBase64 codec;
  codec.SetAlphabet(urlSafe.c_str());
  EXPECT_EQ("__79", codec.Encode("\xff\xfe\xfd"));
  EXPECT_EQ("\xff\xfe\xfd", codec.Decode("__79"));
  // The old characters are now outside the alphabet and count as 0.
  EXPECT_EQ(std::string("\x00\x0e\xfd", 3), codec.Decode("//79"));
  codec.SetAlphabet(standard.c_str());
  EXPECT_EQ("//79", codec.Encode("\xff\xfe\xfd"));
}

}  // namespace
