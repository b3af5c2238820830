// The process's ANSI code page and conversions between it and Unicode.
//
// The programs keep all text as byte strings in one double-byte code page
// (the "ANSI code page"), chosen once per process: CP936 (GBK) unless the
// environment variable OMBREL_ACP names another iconv code page such as
// CP950, CP932 or CP949. The conversions are table driven; the tables are
// filled through iconv on first use and then shared by all threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The iconv name of the ANSI code page. An OMBREL_ACP that iconv does not
// know falls back to CP936.
const std::string& AnsiCodePage();

// Stands for "no character": a byte or sequence that starts no character.
inline constexpr char32_t kNoChar = 0xFFFFFFFFu;

// Decodes the ANSI character at the start of `bytes` (`size` bytes
// available) and returns the number of bytes it takes, 0 only when `size` is
// 0. A byte below 0x80 is itself. A byte with the high bit set forms a
// double-byte character with the next byte when the code page has that pair;
// otherwise it stands alone when the code page has it as a single-byte
// character (0x80 is the euro sign in CP936), or else it is one byte of
// kNoChar. Never reads more than two bytes or past `size`.
size_t DecodeAnsiChar(const char* bytes, size_t size, char32_t* codePoint);

// Appends the ANSI form of `codePoint` (one or two bytes) to `out`. Returns
// false and appends nothing when the code page has no such character
// (kNoChar, surrogates and code points above U+10FFFF included).
bool EncodeAnsiChar(char32_t codePoint, std::string* out);

// Decodes the UTF-8 sequence at the start of `bytes` and returns the number
// of bytes it takes, 0 only when `size` is 0. Accepted: ASCII, well-formed
// two- and four-byte sequences, and any lead E0..EF with two continuation
// bytes (an overlong or surrogate three-byte form decodes to its value, as
// the programs' files have always been read). Anything else is kNoChar and
// takes the lead together with the continuation bytes that follow it, up to
// the length the lead announces (a sequence cut short is one kNoChar).
size_t DecodeUtf8Char(const char* bytes, size_t size, char32_t* codePoint);

// Appends the UTF-8 form of `codePoint` (1 to 4 bytes; "?" for kNoChar,
// surrogates and values above U+10FFFF).
void AppendUtf8(char32_t codePoint, std::string* out);

// Whole-text conversions. Never fail: a byte or sequence that starts no
// character, and a character that the target lacks, each become one "?";
// nothing is read past the end of the input.
std::string AnsiToUtf8String(std::string_view ansi);
std::string Utf8ToAnsiString(std::string_view utf8);

}  // namespace platform
