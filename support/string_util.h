// String functions on narrow byte strings (ANSI text or raw bytes, NUL bytes
// allowed). None of them fails or keeps a reference to its arguments; all are
// safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits `text` at every occurrence of `separator`, keeping empty pieces; the
// rest after the last separator is always a piece, even when empty. An empty
// separator gives the whole text as the only piece. *pieces is cleared first.
// Returns the number of pieces.
int SplitString(const std::string& text, const std::string& separator,
                std::vector<std::string>* pieces);

// The pieces in order with `separator` between neighbours.
std::string JoinStrings(const std::vector<std::string>& pieces, const std::string& separator);

// `text` without the leading and trailing bytes that occur in `chars`.
std::string TrimString(const std::string& text, const std::string& chars);

// `text` without leading and trailing blanks and tabs, as a view of it.
std::string_view TrimBlanks(std::string_view text);

// The value of the hex digit `c` (either case), -1 for any other byte.
int HexDigitValue(char c);

// TrimString of every element with blank and tab, in place; returns the count.
int TrimAll(std::vector<std::string>* items);

// Decimal text, as "%d" and "%u" write it.
std::string IntToString(int value);
std::string UIntToString(unsigned int value);

// atoi as the Windows runtime has it: leading white space skipped, an optional
// sign, the digits up to the first other byte; 0 when there are none. A value
// beyond the int range gives INT_MAX or INT_MIN.
int StringToInt(const std::string& text);

// A copy with A to Z lowered; every other byte as it was.
std::string ToLowerAscii(const std::string& text);

// Replaces every occurrence of `search` in *text by `replacement`, left to
// right, going on after each inserted replacement (so a replacement that
// contains `search` is not replaced again). An empty `search` changes nothing.
void ReplaceAll(std::string* text, const std::string& search, const std::string& replacement);

// printf-style formatting. The whole output is returned however long it is;
// an invalid format gives the empty string.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A new random (version 4) GUID as 36 lowercase characters, 8-4-4-4-12, no braces.
std::string NewGuidString();
