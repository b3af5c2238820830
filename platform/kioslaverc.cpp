#include "platform/kioslaverc.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/ansi.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/sanitizer_hooks.h"
#include "platform/xdg.h"

namespace platform {

namespace {

constexpr char kKdeGroup[] = "[Proxy Settings]";

std::string_view TrimBlanks(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// One line of a kioslaverc, cut into what the edit needs.
struct KLine {
  size_t start = 0;     // offset of the line in the text
  size_t end = 0;       // offset of its LF, or the text's size
  bool isGroup = false;
  bool inProxyGroup = false;  // a key line of [Proxy Settings]
  std::string key;            // trimmed; empty when the line holds no key
  size_t valueStart = 0;      // offset just after the "="
};

std::vector<KLine> CutLines(const std::string& text) {
  std::vector<KLine> lines;
  bool inGroup = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    KLine line;
    line.start = start;
    line.end = end;
    std::string_view content(text.data() + start, end - start);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    const std::string_view trimmed = TrimBlanks(content);
    if (!trimmed.empty() && trimmed.front() == '[') {
      line.isGroup = true;
      inGroup = trimmed == kKdeGroup;
    } else if (!trimmed.empty() && trimmed.front() != '#') {
      const size_t equals = content.find('=');
      if (equals != std::string_view::npos) {
        line.key = std::string(TrimBlanks(content.substr(0, equals)));
        line.valueStart = start + equals + 1;
        line.inProxyGroup = inGroup;
      }
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string ReplaceLineEnds(const std::string& text, const char* lineEnd) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += lineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

// The value bytes of a key line: after the "=", up to a CR before the LF.
std::string LineValue(const std::string& text, const KLine& line) {
  size_t end = line.end;
  if (end > line.valueStart && text[end - 1] == '\r') --end;
  return text.substr(line.valueStart, end - line.valueStart);
}

bool IsKdeDesktop() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop != nullptr && std::strstr(desktop, "KDE") != nullptr;
}

// KIO's scheduler re-reads kioslaverc on this signal, and passes it on to
// the running KDE programs.
void NotifyKdeProxyChanged() {
  const std::string address = SessionBusAddress();
  if (address.empty()) return;
  GError* error = nullptr;
  // A connection of our own: the shared one would end the process (SIGTERM)
  // should the bus ever close it.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    WriteDebugLine(std::string("NotifyKdeProxyChanged() - no session bus: ") + error->message);
    g_error_free(error);
    return;
  }
  if (!g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                     "reparseSlaveConfiguration", g_variant_new("(s)", ""),
                                     &error) ||
      !g_dbus_connection_flush_sync(bus, nullptr, &error)) {
    WriteDebugLine(std::string("NotifyKdeProxyChanged() - signal not sent: ") + error->message);
    g_error_free(error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

std::string KioslavercPath() {
  const std::string base = XdgBaseDir("XDG_CONFIG_HOME", ".config");
  return base.empty() ? std::string() : Utf8ToAnsiString(base) + "kioslaverc";
}

bool KdeProxySettingsWanted() {
  const std::string path = KioslavercPath();
  if (path.empty()) return false;
  return IsKdeDesktop() || PathExists(path);
}

std::optional<std::string> KioslavercValue(const std::string& text, const std::string& key) {
  std::optional<std::string> value;
  for (const KLine& line : CutLines(text)) {
    if (line.inProxyGroup && line.key == key) value = LineValue(text, line);
  }
  return value;
}

std::string EditKioslavercText(const std::string& text, const DesktopProxyValues& requested) {
  // A value with a line end would add lines of its own: such a key is left
  // as it is.
  DesktopProxyValues values;
  for (const auto& [key, value] : requested) {
    if (!value || value->find_first_of("\r\n") == std::string::npos) values[key] = value;
  }
  const std::vector<KLine> lines = CutLines(text);
  std::string out;
  out.reserve(text.size() + 128);
  // Where keys that have no line yet go: after the group's last key line (or
  // its header), as offsets into the lines.
  int insertAfter = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].inProxyGroup) insertAfter = static_cast<int>(i);
    if (lines[i].isGroup && insertAfter < 0) {
      std::string_view content(text.data() + lines[i].start, lines[i].end - lines[i].start);
      if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
      if (TrimBlanks(content) == kKdeGroup) insertAfter = static_cast<int>(i);
    }
  }
  std::string added;
  for (const auto& [key, value] : values) {
    if (!value) continue;
    bool present = false;
    for (const KLine& line : lines) present = present || (line.inProxyGroup && line.key == key);
    if (!present) added += key + "=" + *value + "\n";
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const KLine& line = lines[i];
    const bool hasEnd = line.end < text.size();
    const auto found = line.inProxyGroup ? values.find(line.key) : values.end();
    if (found == values.end()) {
      out.append(text, line.start, line.end - line.start + (hasEnd ? 1 : 0));
    } else if (found->second) {
      size_t end = line.end;
      if (end > line.valueStart && text[end - 1] == '\r') --end;
      out.append(text, line.start, line.valueStart - line.start);
      out += *found->second;
      out.append(text, end, line.end - end + (hasEnd ? 1 : 0));
    }
    // A key to remove drops its whole line.
    if (static_cast<int>(i) == insertAfter && !added.empty()) {
      if (!hasEnd) out += '\n';
      // New lines end as the line before them does.
      const bool crlf = line.end > line.start && text[line.end - 1] == '\r';
      out += crlf ? ReplaceLineEnds(added, "\r\n") : added;
    }
  }
  if (insertAfter < 0 && !added.empty()) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += std::string(kKdeGroup) + "\n" + added;
  }
  return out;
}

namespace {

// The kioslaverc file's path and text (empty when there is no file yet): 0,
// or the errno of a path that can't be had or read.
int ReadKioslaverc(std::string* path, std::string* text) {
  *path = KioslavercPath();
  if (path->empty()) return ENOENT;
  if (!ReadFileBytes(*path, text)) {
    if (errno != ENOENT) return errno;
    text->clear();
  }
  return 0;
}

}  // namespace

int ReadKdeProxy(DesktopProxyValues* values) {
  std::string path, text;
  if (const int error = ReadKioslaverc(&path, &text); error != 0) return error;
  DesktopProxyValues read;
  for (const char* key : {kKdeProxyType, kKdeHttpProxy, kKdeNoProxyFor, kKdeHttpsProxy}) {
    read[key] = KioslavercValue(text, key);
  }
  *values = std::move(read);
  return 0;
}

int WriteKdeProxy(const DesktopProxyValues& values) {
  std::string path, text;
  if (const int error = ReadKioslaverc(&path, &text); error != 0) return error;
  const std::string edited = EditKioslavercText(text, values);
  if (edited != text || !PathExists(path)) {
    if (!MakeFoldersOf(path)) return errno != 0 ? errno : EIO;
    // A rename, not a write in place: Chromium watches the file with inotify
    // and reads it again when a new one takes its place.
    if (!ReplaceFileAtomically(path, edited)) return errno != 0 ? errno : EIO;
  }
  NotifyKdeProxyChanged();
  return 0;
}

}  // namespace platform
