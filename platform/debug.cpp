#include "platform/debug.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <sstream>

#include "platform/ansi.h"
#include "platform/format.h"
#include "platform/process.h"

namespace platform {

namespace {

void WriteWhole(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool HasZenity() {
  const char* pathEnv = std::getenv("PATH");
  std::stringstream path(pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    if (!folder.empty() && access((folder + "/zenity").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Quotes an argument so that SplitCommandLine gives it back unchanged.
std::string QuoteArgument(const std::string& arg) {
  std::string quoted = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      quoted.append(slashes * 2 + 1, '\\');
    } else {
      quoted.append(slashes, '\\');
    }
    slashes = 0;
    quoted.push_back(c);
  }
  quoted.append(slashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

bool ShowWithZenity(const std::string& text, const std::string& caption, unsigned style) {
  const unsigned icon = style & 0xF0;
  const char* kind = icon == kMessageBoxIconError         ? "--error"
                     : icon == kMessageBoxIconExclamation ? "--warning"
                                                          : "--info";
  std::string commandLine =
      std::string("zenity ") + kind + " --no-markup --text=" + QuoteArgument(text);
  if (!caption.empty()) commandLine += " --title=" + QuoteArgument(caption);
  const int pid = StartProcess(commandLine, StartOptions());
  if (pid < 0) return false;
  WaitProcess(pid, kInfinite);
  return true;
}

}  // namespace

void WriteDebugLine(const std::string& text) {
  std::string line = AnsiToUtf8String(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteWhole(STDERR_FILENO, line);
}

int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) {
  if (HasDesktop() && HasZenity() && ShowWithZenity(text, caption, style)) return kMessageBoxOk;
  WriteDebugLine(caption.empty() ? text : caption + ": " + text);
  return kMessageBoxOk;
}

}  // namespace platform

void DebugTrace(const char* format, ...) {
  const std::string lineFormat = std::string(format) + "\n";
  va_list args;
  va_start(args, format);
  const std::string line = platform::FormatV(lineFormat.c_str(), args);
  va_end(args);
  // A good format gives at least the line feed; nothing is an invalid one.
  if (!line.empty()) platform::WriteDebugLine(line);
}
