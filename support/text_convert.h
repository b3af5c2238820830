// Conversions between the ANSI code page (see platform/ansi.h) and UTF-8, and
// percent-encoding of URL query values. None of them fails or keeps a
// reference to its arguments; all are safe on any thread.
//
// Argument rules shared by the functions taking (text, length): a null text
// gives the empty string; a length of 0 means the text's own length up to its
// first NUL. The std::string forms take the whole string, NUL bytes included.
#pragma once

#include <cstddef>
#include <string>

// ANSI to UTF-8. A double-byte character becomes the UTF-8 form of its code
// point (three bytes for every CJK character); a byte that a character
// of the code page can't start, or a lead byte cut off by the end, becomes
// "?". Nothing past the given length is read.
std::string AnsiToUtf8(const char* text, size_t length = 0);
std::string AnsiToUtf8(const std::string& text);

// UTF-8 to ANSI. Two-, three- and four-byte sequences become the character's
// ANSI form; a character that the code page lacks, a malformed sequence and a
// sequence cut off by the end each become "?".
std::string Utf8ToAnsi(const char* text, size_t length = 0);
std::string Utf8ToAnsi(const std::string& text);

// Percent-encodes UTF-8 text for a URL query: ASCII letters and digits stay,
// a blank becomes "+", every other byte becomes "%XX" (uppercase hex), so
// "-", "_", "." and "~" are encoded too. A byte with the high bit set is
// encoded together with the two bytes after it, whatever they are, as far
// as the text reaches.
std::string UrlEncodeUtf8(const char* text, size_t length = 0);
std::string UrlEncodeUtf8(const std::string& text);

// AnsiToUtf8 followed by UrlEncodeUtf8.
std::string UrlEncode(const char* text, size_t length = 0);
std::string UrlEncode(const std::string& text);
