// Trace output and message boxes, the two ways the programs tell a person
// something. Texts are ANSI; what reaches the terminal or the desktop is UTF-8.
// Nothing here fails: a line that can't be written is lost, and a message
// box that can't be shown becomes a trace line.
#pragma once

#include <string>

namespace platform {

// Writes `text` to standard error in one write, whole, converted to UTF-8, so
// that lines of different threads never mix; a line feed is added when the
// text does not end in one.
void WriteDebugLine(const std::string& text);

// Icon styles of ShowMessageBox; the values of MB_ICONERROR,
// MB_ICONEXCLAMATION and MB_ICONINFORMATION. Other style bits (buttons,
// topmost) are accepted and have no effect.
inline constexpr unsigned kMessageBoxIconError = 0x10;
inline constexpr unsigned kMessageBoxIconExclamation = 0x30;
inline constexpr unsigned kMessageBoxIconInformation = 0x40;

// The result of a message box whose OK button was pressed (IDOK).
inline constexpr int kMessageBoxOk = 1;

// Shows `text` with `caption` (empty: none given) and waits until it is
// closed: a zenity dialog when a desktop is there (DISPLAY or WAYLAND_DISPLAY
// set) and zenity is installed, else one line on standard error, the caption
// and the text separated by ": ". Always returns kMessageBoxOk.
int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style);

}  // namespace platform

// printf-style trace line: the formatted text and a line feed, whole however
// long, on standard error (UTF-8) as WriteDebugLine writes it; nothing for an
// invalid format. Outside the namespace, as every layer calls it by this name.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
