#include "app/machine_settings.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

constexpr char kWrittenBy[] =
    "# Written by `tarnwick --protect`; removed by the last `tarnwick --unprotect`.\n";

std::string LoopbackServer(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// ---- Lines ----------------------------------------------------------------

// Blanks as dconf and KDE skip them around a line; a CR is one of them, so a
// file with CR LF line ends reads as one with LF.
constexpr char kBlanks[] = " \t\r";

std::string_view Trim(std::string_view text) {
  const size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

struct TextLine {
  size_t start = 0;          // offset of the line's first byte
  size_t next = 0;           // offset just past its LF; the text's size for a last line without one
  std::string_view trimmed;  // the line without its LF and kBlanks at either end
};

std::vector<TextLine> SplitLines(std::string_view text) {
  std::vector<TextLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    lines.push_back({start, next, Trim(text.substr(start, end - start))});
    start = next;
  }
  return lines;
}

// ---- GNOME (dconf) --------------------------------------------------------

struct DconfKey {
  const char* group;  // the keyfile group, a dconf path without its slashes
  const char* key;
  const char* value;  // GVariant text; nullptr: the proxy's port
};

// org.gnome.system.proxy and its children. Every value is typed as the schema
// has it, since dconf stores what it is given and GSettings ignores a value
// of another type: an empty list must say "@as", a port is a bare int32.
constexpr DconfKey kDconfKeys[] = {
    {"system/proxy", "mode", "'manual'"},
    {"system/proxy", "ignore-hosts", "@as []"},  // nothing goes around the proxy
    {"system/proxy", "autoconfig-url", "''"},
    {"system/proxy", "use-same-proxy", "true"},
    {"system/proxy/http", "enabled", "true"},  // for programs that still read it
    {"system/proxy/http", "host", "'127.0.0.1'"},
    {"system/proxy/http", "port", nullptr},
    {"system/proxy/https", "host", "'127.0.0.1'"},
    {"system/proxy/https", "port", nullptr},
    // No proxy of these kinds, and the user may name none.
    {"system/proxy/ftp", "host", "''"},
    {"system/proxy/ftp", "port", "0"},
    {"system/proxy/socks", "host", "''"},
    {"system/proxy/socks", "port", "0"},
};

constexpr std::string_view kLocalDatabase = "system-db:local";

// ---- KDE (kioslaverc) -----------------------------------------------------

constexpr std::string_view kKdeGroupName = "[Proxy Settings]";
constexpr std::string_view kLockedHeader = "[Proxy Settings][$i]";

// "[Proxy Settings]" and nothing after it but flags such as "[$i]"; KDE reads
// any other "[...]" after the name as a subgroup.
bool IsProxySettingsHeader(std::string_view trimmed) {
  if (trimmed.substr(0, kKdeGroupName.size()) != kKdeGroupName) return false;
  std::string_view rest = trimmed.substr(kKdeGroupName.size());
  while (!rest.empty()) {
    if (rest.substr(0, 2) != "[$") return false;
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 2) return false;
    for (size_t i = 2; i < close; ++i) {
      const char c = rest[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    rest.remove_prefix(close + 1);
  }
  return true;
}

struct KdeGroup {
  size_t start = 0;         // offset of the header line
  size_t end = 0;           // offset of the next group's header, or the text's size
  std::string_view header;  // the header line, trimmed
};

// The "Proxy Settings" groups of a kioslaverc, in file order.
std::vector<KdeGroup> ProxySettingsGroups(std::string_view text) {
  std::vector<KdeGroup> groups;
  bool open = false;
  for (const TextLine& line : SplitLines(text)) {
    if (line.trimmed.empty() || line.trimmed.front() != '[') continue;
    if (open) groups.back().end = line.start;
    open = IsProxySettingsHeader(line.trimmed);
    if (open) groups.push_back({line.start, text.size(), line.trimmed});
  }
  return groups;
}

std::string LockedKdeGroup(uint16_t port) {
  const std::string server = "http://127.0.0.1 " + std::to_string(port);
  return std::string(kLockedHeader) +
         "\n"
         "ProxyType=1\n"
         "httpProxy=" +
         server +
         "\n"
         "httpsProxy=" +
         server +
         "\n"
         "ftpProxy=\n"
         "socksProxy=\n"
         "NoProxyFor=\n"
         "Proxy Config Script=\n";
}

// ---- Browser policies (JSON) ----------------------------------------------

// Deeper than any policy file goes, and shallow enough for the printer and
// the comparisons, which recurse, to stay far from the end of the stack.
constexpr int kMaxJsonDepth = 64;

// The library's message without its "[json.exception.<kind>] " tag, in
// printable ASCII and not too long: it quotes the bytes it stopped at, which
// may be anything.
std::string LibraryMessage(std::string_view what) {
  if (what.substr(0, 16) == "[json.exception.") {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string message;
  for (const char c : what) {
    if (message.size() == 200) {
      message += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    message += byte >= 0x20 && byte < 0x7f ? c : '?';
  }
  return message;
}

// The member `key` of the object `object`, or nullptr.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Parses a policies file into *doc: JSON (RFC 8259: no comments, no trailing
// commas, strings in UTF-8) after an optional UTF-8 BOM (which the library
// skips, once, at the very start), whose top level is an object; where they
// are present, "policies" an object, policies.Certificates an object and
// Certificates.Install an array. False with *error set otherwise; *doc is
// then undefined.
bool ParsePolicyFile(std::string_view text, Json* doc, std::string* error) {
  bool tooDeep = false;
  const Json::parser_callback_t shallow = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      // Dropped unread, so nothing deep is ever built.
      tooDeep = true;
      return false;
    }
    return true;
  };
  try {
    *doc = Json::parse(text.begin(), text.end(), shallow);
  } catch (const Json::exception& e) {
    *error = "not valid JSON: " + LibraryMessage(e.what());
    return false;
  }
  if (tooDeep) {
    *error = "nested more than " + std::to_string(kMaxJsonDepth) + " arrays and objects deep";
    return false;
  }
  if (!doc->is_object()) {
    *error = "the top level is not an object";
    return false;
  }
  const Json* policies = Member(*doc, "policies");
  if (policies == nullptr) return true;
  if (!policies->is_object()) {
    *error = "\"policies\" is not an object";
    return false;
  }
  const Json* certificates = Member(*policies, "Certificates");
  if (certificates == nullptr) return true;
  if (!certificates->is_object()) {
    *error = "\"Certificates\" is not an object";
    return false;
  }
  const Json* install = Member(*certificates, "Install");
  if (install != nullptr && !install->is_array()) {
    *error = "\"Install\" is not an array";
    return false;
  }
  return true;
}

CPolicyText Printed(const Json& doc) {
  CPolicyText result;
  try {
    result.m_strText = doc.dump(2) + "\n";
    result.m_bOk = true;
  } catch (const Json::exception& e) {
    // Only text given by the caller can get here: what was parsed is UTF-8.
    result.m_strText.clear();
    result.m_strError = "not printable as JSON: " + LibraryMessage(e.what());
  }
  return result;
}

Json FirefoxProxy(uint16_t port) {
  Json proxy = Json::object();
  proxy["Mode"] = "manual";
  proxy["Locked"] = true;
  proxy["HTTPProxy"] = LoopbackServer(port);
  proxy["SSLProxy"] = LoopbackServer(port);
  proxy["UseHTTPProxyForAllProtocols"] = true;
  proxy["Passthrough"] = "";
  proxy["AutoConfigURL"] = "";
  proxy["SOCKSProxy"] = "";
  return proxy;
}

bool Holds(const Json& array, const std::string& text) {
  return std::find(array.begin(), array.end(), Json(text)) != array.end();
}

}  // namespace

std::string DconfProxyKeyfile(uint16_t port) {
  std::string text = kWrittenBy;
  std::string_view group;
  for (const DconfKey& key : kDconfKeys) {
    if (key.group != group) {
      group = key.group;
      text += "\n[" + std::string(group) + "]\n";
    }
    text += std::string(key.key) + "=" +
            (key.value != nullptr ? std::string(key.value) : std::to_string(port)) + "\n";
  }
  return text;
}

std::string DconfProxyLocks() {
  std::string text = kWrittenBy;
  for (const DconfKey& key : kDconfKeys) {
    text += "/" + std::string(key.group) + "/" + key.key + "\n";
  }
  return text;
}

std::string DconfProfileWithLocal(const std::optional<std::string>& text) {
  if (!text) return "user-db:user\n" + std::string(kLocalDatabase) + "\n";
  const std::vector<TextLine> lines = SplitLines(*text);
  for (const TextLine& line : lines) {
    if (line.trimmed == kLocalDatabase) return *text;
  }
  const bool crlf = !lines.empty() && lines[0].next >= 2 && (*text)[lines[0].next - 1] == '\n' &&
                    (*text)[lines[0].next - 2] == '\r';
  const char* lineEnd = crlf ? "\r\n" : "\n";
  std::string out = *text;
  if (!out.empty() && out.back() != '\n') out += lineEnd;
  out += kLocalDatabase;
  out += lineEnd;
  return out;
}

std::string DconfProfileWithoutLocal(const std::string& text) {
  const std::vector<TextLine> lines = SplitLines(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->trimmed == kLocalDatabase) {
      return text.substr(0, line->start) + text.substr(line->next);
    }
  }
  return text;
}

std::string KioslavercWithLockedProxy(const std::optional<std::string>& text, uint16_t port) {
  std::string out;
  if (!text) {
    out = kWrittenBy;
  } else {
    size_t kept = 0;
    for (const KdeGroup& group : ProxySettingsGroups(*text)) {
      out.append(*text, kept, group.start - kept);
      kept = group.end;
    }
    out.append(*text, kept);
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  return out + LockedKdeGroup(port);
}

std::string KioslavercWithoutLockedProxy(const std::string& current,
                                         const std::optional<std::string>& original) {
  const std::vector<KdeGroup> groups = ProxySettingsGroups(current);
  if (groups.empty() || groups.back().header != kLockedHeader) return current;
  std::string out = current.substr(0, groups.back().start) + current.substr(groups.back().end);
  if (!original) {
    for (const TextLine& line : SplitLines(out)) {
      if (std::string_view(out).substr(line.start, line.next - line.start) == kWrittenBy) {
        out.erase(line.start, line.next - line.start);
        break;
      }
    }
    return out;
  }
  const std::vector<KdeGroup> originalGroups = ProxySettingsGroups(*original);
  if (!originalGroups.empty() && !out.empty() && out.back() != '\n') out += '\n';
  for (const KdeGroup& group : originalGroups) {
    out.append(*original, group.start, group.end - group.start);
  }
  return out;
}

CPolicyText FirefoxPoliciesWithProxy(const std::optional<std::string>& existing, uint16_t port,
                                     const std::string& caPath) {
  CPolicyText result;
  Json doc = Json::object();
  if (existing && !ParsePolicyFile(*existing, &doc, &result.m_strError)) return result;
  // Each reference is taken after the last insertion into the object that
  // holds it: an ordered object keeps its members in a vector.
  Json& policies = doc["policies"];
  if (policies.is_null()) policies = Json::object();
  policies["Proxy"] = FirefoxProxy(port);
  Json& certificates = policies["Certificates"];
  if (certificates.is_null()) certificates = Json::object();
  Json& install = certificates["Install"];
  if (install.is_null()) install = Json::array();
  if (!Holds(install, caPath)) install.push_back(caPath);
  return Printed(doc);
}

CPolicyText FirefoxPoliciesWithoutProxy(const std::string& current,
                                        const std::optional<std::string>& original,
                                        const std::string& caPath) {
  CPolicyText result;
  Json doc;
  if (!ParsePolicyFile(current, &doc, &result.m_strError)) return result;
  Json before = Json::object();
  std::string error;
  if (original && !ParsePolicyFile(*original, &before, &error)) {
    result.m_strError = "the original file: " + error;
    return result;
  }
  const Json* beforePolicies = Member(before, "policies");
  const Json* beforeProxy = beforePolicies ? Member(*beforePolicies, "Proxy") : nullptr;
  const Json* beforeCertificates =
      beforePolicies ? Member(*beforePolicies, "Certificates") : nullptr;
  const Json* beforeInstall = beforeCertificates ? Member(*beforeCertificates, "Install") : nullptr;

  if (!doc.contains("policies")) {
    if (beforeProxy == nullptr) return Printed(doc);
    doc["policies"] = Json::object();
  }
  Json& policies = doc["policies"];
  if (beforeProxy != nullptr) {
    policies["Proxy"] = *beforeProxy;
  } else {
    policies.erase("Proxy");
  }
  const auto certificates = policies.find("Certificates");
  if (certificates != policies.end()) {
    const auto install = certificates->find("Install");
    if (install != certificates->end()) {
      if (beforeInstall == nullptr || !Holds(*beforeInstall, caPath)) {
        auto& items = install->get_ref<Json::array_t&>();
        items.erase(std::remove(items.begin(), items.end(), Json(caPath)), items.end());
      }
      if (install->empty() && beforeInstall == nullptr) certificates->erase("Install");
    }
    if (certificates->empty() && beforeCertificates == nullptr) policies.erase("Certificates");
  }
  if (policies.empty() && beforePolicies == nullptr) doc.erase("policies");
  return Printed(doc);
}

std::string ChromiumPolicy(uint16_t port, const std::string& caDerBase64) {
  Json proxy = Json::object();
  proxy["ProxyMode"] = "fixed_servers";
  proxy["ProxyServer"] = LoopbackServer(port);
  proxy["ProxyBypassList"] = "";
  Json policy = Json::object();
  policy["ProxySettings"] = proxy;
  policy["CACertificates"] = Json::array({caDerBase64});
  // Base64 is ASCII; anything else is printed with U+FFFD rather than thrown.
  return policy.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
