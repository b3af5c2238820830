// printf-style formatting into a std::string for every layer: measured first,
// then written, so that no output is ever cut short. The result is the text;
// an invalid format gives the empty string.
#pragma once

#include <cstdarg>
#include <string>

namespace platform {

// The text `format` makes of `args`, whole however long, zero bytes that a
// "%c" writes included; empty when the format is invalid. `args` is used
// up: the caller ends it with va_end and does not read it again.
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace platform
